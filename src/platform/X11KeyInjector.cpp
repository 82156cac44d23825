#include "platform/X11KeyInjector.h"

#include "platform/X11Connection.h"
#include "platform/X11GlobalKeyMonitor.h"

#include "base/Log.h"

#include <QApplication>
#include <QRandomGenerator>
#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace parlen {

namespace {

struct KeyName {
    xcb_keysym_t keysym;
    xcb_keycode_t evdevFallback; // the key's place on a PC keyboard, for layouts without the symbol
};

constexpr KeyName controlKey { 0xffe3, 37 };  // Control_L
constexpr KeyName shiftKey { 0xffe1, 50 };    // Shift_L
constexpr KeyName backspaceKey { 0xff08, 22 }; // BackSpace
constexpr KeyName vKey { 0x0076, 55 };
constexpr KeyName cKey { 0x0063, 54 };
constexpr KeyName leftKey { 0xff51, 113 }; // Left
constexpr KeyName insertKey { 0xff63, 118 }; // Insert

KeyName nameOf(SyntheticKey key)
{
    switch (key) {
    case SyntheticKey::v:
        return vKey;
    case SyntheticKey::c:
        return cKey;
    case SyntheticKey::backspace:
        return backspaceKey;
    case SyntheticKey::left:
        return leftKey;
    case SyntheticKey::insert:
        return insertKey;
    }
    return backspaceKey;
}

xcb_keycode_t keycodeOf(xcb_key_symbols_t* symbols, const KeyName& name, xcb_keycode_t minKeycode)
{
    xcb_keycode_t result = 0;
    if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, name.keysym)) {
        result = codes[0] == XCB_NO_SYMBOL ? 0 : codes[0];
        free(codes);
    }
    // Layouts without Latin letters (a Cyrillic-only map) still have the key;
    // programs match their shortcuts on it.
    if (!result && minKeycode == 8)
        result = name.evdevFallback;
    return result;
}

// The keysym that types `character` (X11 maps Unicode to keysyms as Latin-1
// below 0x100 and as 0x01000000 + code point above it).
xcb_keysym_t keysymOf(uint character)
{
    switch (character) {
    case '\n':
    case '\r':
        return 0xff0d; // Return
    case '\t':
        return 0xff09; // Tab
    case '\b':
        return 0xff08;
    default:
        break;
    }
    if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff))
        return xcb_keysym_t(character);
    return xcb_keysym_t(0x01000000u | character);
}

// The keyboard mapping of every keycode, as the core protocol tells it.
struct KeyboardMapping {
    int minKeycode = 0;
    int maxKeycode = 0;
    int perKeycode = 0;
    std::vector<xcb_keysym_t> table;

    xcb_keysym_t* row(int code) { return table.data() + (code - minKeycode) * perKeycode; }
    bool covers(int code) const { return code >= minKeycode && code <= maxKeycode; }
};

std::optional<KeyboardMapping> readMapping(xcb_connection_t* c)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    KeyboardMapping mapping;
    mapping.minKeycode = setup->min_keycode;
    mapping.maxKeycode = setup->max_keycode;
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, xcb_keycode_t(mapping.minKeycode), uint8_t(mapping.maxKeycode - mapping.minKeycode + 1)),
        nullptr);
    if (!reply)
        return std::nullopt;
    mapping.perKeycode = reply->keysyms_per_keycode;
    mapping.table.assign(xcb_get_keyboard_mapping_keysyms(reply),
                         xcb_get_keyboard_mapping_keysyms(reply) + xcb_get_keyboard_mapping_keysyms_length(reply));
    free(reply);
    if (mapping.table.size() < size_t(mapping.maxKeycode - mapping.minKeycode + 1) * size_t(mapping.perKeycode))
        return std::nullopt;
    return mapping;
}

// Whether `code` still holds what this program gave it: `keysym`, and
// nothing else.
bool stillHolds(KeyboardMapping& mapping, int code, xcb_keysym_t keysym)
{
    if (!mapping.covers(code) || mapping.perKeycode == 0 || mapping.row(code)[0] != keysym)
        return false;
    for (int i = 1; i < mapping.perKeycode; ++i) {
        if (mapping.row(code)[i] != keysym && mapping.row(code)[i] != XCB_NO_SYMBOL)
            return false;
    }
    return true;
}

// Empties those of `keys` (keycode and the keysym this program gave it)
// that still hold their keysym. A key that holds something else was mapped
// anew by another program since: it is that program's now. Returns how many
// were emptied.
int emptyKeys(xcb_connection_t* c, const std::map<quint8, quint32>& keys)
{
    std::optional<KeyboardMapping> mapping = readMapping(c);
    if (!mapping)
        return 0;
    const std::vector<xcb_keysym_t> empty(size_t(std::max(mapping->perKeycode, 2)), XCB_NO_SYMBOL);
    int emptied = 0;
    for (const auto& [code, keysym] : keys) {
        if (!stillHolds(*mapping, code, keysym))
            continue;
        xcb_change_keyboard_mapping(c, 1, code, uint8_t(empty.size()), empty.data());
        ++emptied;
    }
    return emptied;
}

// Lists `keys` in the root window's property of borrowed keys; with none,
// the property goes.
void markBorrowed(x11::Connection& connection, const std::map<quint8, quint32>& keys)
{
    const xcb_atom_t property = connection.atom(X11KeyInjector::borrowedKeysProperty);
    if (!property || !connection.root())
        return;
    if (keys.empty()) {
        xcb_delete_property(connection.raw(), connection.root(), property);
        return;
    }
    std::vector<uint32_t> pairs;
    for (const auto& [code, keysym] : keys) {
        pairs.push_back(code);
        pairs.push_back(keysym);
    }
    xcb_change_property(connection.raw(), XCB_PROP_MODE_REPLACE, connection.root(), property, XCB_ATOM_CARDINAL, 32,
                        uint32_t(pairs.size()), pairs.data());
}

// The keys the root window's property lists (from this run or an earlier one).
std::map<quint8, quint32> markedBorrowed(x11::Connection& connection)
{
    std::map<quint8, quint32> keys;
    int format = 0;
    const std::optional<QByteArray> value = connection.property(
        connection.root(), connection.atom(X11KeyInjector::borrowedKeysProperty), &format, 8 * 256);
    if (!value || format != 32)
        return keys;
    const qsizetype values = value->size() / qsizetype(sizeof(uint32_t));
    for (qsizetype i = 0; i + 1 < values; i += 2) {
        uint32_t code = 0;
        uint32_t keysym = 0;
        memcpy(&code, value->constData() + i * sizeof(uint32_t), sizeof code);
        memcpy(&keysym, value->constData() + (i + 1) * sizeof(uint32_t), sizeof keysym);
        if (code >= 8 && code <= 255 && keysym != XCB_NO_SYMBOL)
            keys[quint8(code)] = keysym;
    }
    return keys;
}

// Adds `keys` to the property of borrowed keys, or takes them out of it
// (where it lists them with the same keysym).
void updateBorrowed(x11::Connection& connection, const std::map<quint8, quint32>& keys, bool borrowed)
{
    std::map<quint8, quint32> marked = markedBorrowed(connection);
    for (const auto& [code, keysym] : keys) {
        if (borrowed)
            marked[code] = keysym;
        else if (const auto found = marked.find(code); found != marked.end() && found->second == keysym)
            marked.erase(found);
    }
    markBorrowed(connection, marked);
}

// The window that reads the keys typed now: the top-level window (the one
// the window manager manages) that holds the keyboard focus or has it on one
// of its own windows. 0 when the focus is on no such window (on a window
// that took the focus itself past the window manager, such as a popup that
// is not managed, on the root window, or nowhere): the keys would go where
// the typing did not begin.
quint32 readerOfKeys(x11::Connection& connection)
{
    xcb_connection_t* c = connection.raw();
    xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    xcb_window_t window = focus ? focus->focus : xcb_window_t(XCB_NONE);
    free(focus);
    const xcb_atom_t wmState = connection.atom("WM_STATE");
    for (int depth = 0; depth < 64 && window != XCB_NONE && window != XCB_INPUT_FOCUS_POINTER_ROOT && window != connection.root();
         ++depth) {
        if (connection.property(window, wmState, nullptr, 4))
            return window;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        window = tree ? tree->parent : xcb_window_t(XCB_NONE);
        free(tree);
    }
    return 0;
}

// Whether another program holds the keyboard (a launcher, a menu, a window
// that grabbed it): the keys would go to it, whatever the focus says. The
// only way to tell is to try a grab: it is refused while another program
// holds one, and one that was given is let go at once. It freezes the
// keyboard for its moment, so the user's keys meanwhile are held back, not
// taken.
bool keyboardHeldByOther(x11::Connection& connection)
{
    xcb_connection_t* c = connection.raw();
    xcb_grab_keyboard_reply_t* grab = xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 0, connection.root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC), nullptr);
    const bool given = grab && grab->status == XCB_GRAB_STATUS_SUCCESS;
    free(grab);
    if (given) {
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        connection.sync();
    }
    return !given;
}

// Whether `window` is still there (not destroyed).
bool windowExists(xcb_connection_t* c, quint32 window)
{
    xcb_get_window_attributes_reply_t* attributes
        = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    free(attributes);
    return attributes != nullptr;
}

// Whether `window` says it answers _NET_WM_PING.
bool answersPings(x11::Connection& connection, quint32 window)
{
    int format = 0;
    const std::optional<QByteArray> protocols = connection.property(window, connection.atom("WM_PROTOCOLS"), &format, 4 * 64);
    const quint32 ping = connection.atom("_NET_WM_PING");
    if (!protocols || format != 32 || !ping)
        return false;
    for (qsizetype i = 0; i + qsizetype(sizeof(quint32)) <= protocols->size(); i += qsizetype(sizeof(quint32))) {
        quint32 atom = 0;
        memcpy(&atom, protocols->constData() + i, sizeof atom);
        if (atom == ping)
            return true;
    }
    return false;
}

} // namespace

X11KeyInjector::X11KeyInjector() : m_nextPingId(QRandomGenerator::global()->generate())
{
    x11::Connection* connection = x11::Connection::shared();
    if (!connection)
        return;
    const std::map<quint8, quint32> leftovers = markedBorrowed(*connection);
    if (leftovers.empty())
        return;
    const int emptied = emptyKeys(connection->raw(), leftovers);
    // Those mapped anew since belong to whoever mapped them.
    updateBorrowed(*connection, leftovers, false);
    connection->sync();
    log(QStringLiteral("[KeyInjector] Took back %1 of %2 scratch keys an earlier run left with characters")
            .arg(emptied)
            .arg(leftovers.size()));
}

X11KeyInjector::~X11KeyInjector()
{
    stopListening(false);
}

void X11KeyInjector::giveBackBorrowedKeys()
{
    m_clearScratch.cancel();
    std::vector<quint8> codes;
    for (const auto& [code, key] : m_scratchKeys)
        codes.push_back(code);
    giveBack(codes);
}

void X11KeyInjector::giveBack(const std::vector<quint8>& codes)
{
    std::map<quint8, quint32> keys;
    for (const quint8 code : codes) {
        if (const auto found = m_scratchKeys.find(code); found != m_scratchKeys.end()) {
            keys[code] = found->second.keysym;
            m_scratchKeys.erase(found);
        }
    }
    if (m_scratchKeys.empty())
        stopListening(false);
    x11::Connection* connection = x11::Connection::shared();
    if (keys.empty() || !connection)
        return;
    emptyKeys(connection->raw(), keys);
    updateBorrowed(*connection, keys, false);
    connection->sync();
}

bool X11KeyInjector::isAvailable()
{
    x11::Connection* connection = x11::Connection::shared();
    return connection && connection->hasXTest();
}

std::optional<bool> X11KeyInjector::modifiersHeld()
{
    x11::Connection* connection = x11::Connection::shared();
    if (!connection)
        return std::nullopt;
    xcb_connection_t* c = connection->raw();
    xcb_get_modifier_mapping_reply_t* mapping = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    xcb_query_keymap_reply_t* keymap = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    std::optional<bool> held;
    if (mapping && keymap) {
        held = false;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping);
        const int perModifier = mapping->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8; ++modifier) {
            // Lock (Caps Lock) and Mod2 (Num Lock) are switches, not chord modifiers.
            if (modifier == 1 || modifier == 4)
                continue;
            for (int i = 0; i < perModifier; ++i) {
                const xcb_keycode_t code = codes[modifier * perModifier + i];
                if (code && (keymap->keys[code / 8] & (1u << (code % 8))))
                    held = true;
            }
        }
    }
    free(mapping);
    free(keymap);
    return held;
}

QCoro::Task<TypedText> X11KeyInjector::typeText(QString text)
{
    const QList<uint> characters = text.toUcs4();
    const std::weak_ptr<int> alive = m_alive;
    // Two typings at once would hand each other's keys new characters.
    while (m_typing) {
        const CancelToken ended = m_typingEnded->token();
        co_await Clock::shared().sleep(answerLimit, ended);
        if (alive.expired())
            co_return TypedText { 0, int(characters.size()) };
    }
    // Keys an earlier typing still holds serve this one: giving them back in
    // the middle of it would lose the characters just mapped on them. The
    // give-back is planned again once this typing is done.
    m_clearScratch.cancel();
    m_typing = true;
    const TypedText result = co_await typeCharacters(characters);
    if (alive.expired())
        co_return result;
    m_typing = false;
    std::exchange(m_typingEnded, std::make_shared<CancelSource>())->cancel();
    // The connection opened to hear the active window change is not kept
    // when no key waits for an answer.
    if (!m_scratchKeys.empty())
        scheduleGiveBack();
    else
        stopListening(false);
    co_return result;
}

bool X11KeyInjector::keyboardHeldElsewhere()
{
    x11::Connection* connection = x11::Connection::shared();
    if (!connection || X11GlobalKeyMonitor::ownTakenKeyDown())
        return false;
    // One of this program's own menus is open (Qt holds the keyboard for it on
    // its own connection): the keyboard is this program's.
    if (QApplication::activePopupWidget())
        return false;
    return keyboardHeldByOther(*connection);
}

QCoro::Task<TypedText> X11KeyInjector::typeCharacters(QList<uint> characters)
{
    TypedText result { 0, int(characters.size()) };
    const std::weak_ptr<int> alive = m_alive;
    x11::Connection* connection = x11::Connection::shared();
    if (!connection || !connection->hasXTest())
        co_return result;
    xcb_connection_t* c = connection->raw();
    // The window the keys go to, and whether it can tell when it has read
    // them. The connection that hears answers also hears the active window
    // change, which wakes a wait between rounds.
    const quint32 reader = readerOfKeys(*connection);
    const bool listening = listenForAnswers();
    const bool asked = reader && answersPings(*connection, reader) && listening;
    // The window the keys went to closed, or the focus is no longer inside
    // it (also when it went to a window nobody manages).
    const auto focusMoved = [&] {
        x11::Connection* current = x11::Connection::shared();
        if (!current || current->raw() != c || !reader)
            return true;
        return readerOfKeys(*current) != reader || !windowExists(c, reader);
    };
    // The keys would go to another window now: the focus moved, or another
    // program holds the keyboard (asked only where a round is to go out or
    // has gone: each time, the window sees its focus go and come back).
    const auto focusLeft = [&] { return focusMoved() || keyboardHeldByOther(*x11::Connection::shared()); };
    // A modifier the user holds would turn the keys into shortcuts.
    const auto modifierDown = [&] { return modifiersHeld().value_or(false); };
    // The user holds one of this program's own shortcuts: the keyboard is
    // this program's until that key is let go (the shortcut does its job
    // meanwhile), and keys typed now would come back to it.
    const auto ownShortcutDown = [] { return X11GlobalKeyMonitor::ownTakenKeyDown(); };

    // The text goes out in rounds: each maps the characters the layout lacks
    // on scratch keys (all in one request, before its first key goes down),
    // then types as far as the free keys reach. A key pressed in a round
    // keeps its character until the window has read the presses; when no
    // key is free for the next character, typing waits for that.
    qsizetype next = 0;
    // The round before was just seen to reach the window, and nothing ran since.
    bool justChecked = false;
    while (next < characters.size()) {
        result.stoppedAt = int(next);
        // A key the user holds that the typing waits for, and what it is.
        std::function<bool()> keyHeld;
        QString heldKey;
        if (!std::exchange(justChecked, false) && focusLeft()) {
            // The keyboard held by this program's own shortcut is no other
            // program's: the typing waits as for a modifier, and the next
            // round looks again once the key is up.
            if (focusMoved() || !ownShortcutDown()) {
                log(QStringLiteral(
                        "[KeyInjector] The window the keys went to closed or lost the focus; the other %1 characters are not typed")
                        .arg(characters.size() - next));
                result.focusLost = true;
                break;
            }
            keyHeld = ownShortcutDown;
            heldKey = QStringLiteral("One of this program's own shortcut keys");
        } else if (modifierDown()) {
            keyHeld = modifierDown;
            heldKey = QStringLiteral("A modifier key");
        }
        if (keyHeld) {
            // The wait ends when the focus leaves the window (the next round sees it).
            const bool released = co_await waitForRelease(keyHeld, heldKey, focusMoved);
            if (alive.expired())
                break;
            connection = x11::Connection::shared();
            if (!connection || connection->raw() != c)
                break;
            if (!released && keyHeld() && !focusMoved()) {
                log(QStringLiteral("[KeyInjector] %1 stayed held; the other %2 characters are not typed")
                        .arg(heldKey)
                        .arg(characters.size() - next));
                result.focusLost = true;
                break;
            }
            continue;
        }
        std::optional<KeyboardMapping> mapping = readMapping(c);
        if (!mapping)
            break;
        const int minKeycode = mapping->minKeycode;
        const int maxKeycode = mapping->maxKeycode;
        const int perKeycode = mapping->perKeycode;
        const auto row = [&](int code) { return mapping->row(code); };

        // A scratch key another program has mapped anew since is that program's now.
        std::map<quint8, quint32> taken;
        for (auto it = m_scratchKeys.begin(); it != m_scratchKeys.end();) {
            if (stillHolds(*mapping, it->first, it->second.keysym)) {
                ++it;
                continue;
            }
            taken[it->first] = it->second.keysym;
            it = m_scratchKeys.erase(it);
        }
        if (!taken.empty())
            updateBorrowed(*connection, taken, false);

        // Keycodes without symbols, and the scratch keys this program holds.
        std::vector<xcb_keycode_t> scratch;
        for (int code = maxKeycode; code >= minKeycode; --code) {
            bool empty = true;
            for (int i = 0; i < perKeycode; ++i)
                empty = empty && row(code)[i] == 0;
            if (empty || m_scratchKeys.count(xcb_keycode_t(code)))
                scratch.push_back(xcb_keycode_t(code));
        }
        // Where a keysym is: its keycode and whether it needs Shift.
        struct Place {
            xcb_keycode_t code = 0;
            bool shift = false;
        };
        const auto find = [&](xcb_keysym_t keysym) -> Place {
            for (int code = minKeycode; code <= maxKeycode; ++code) {
                if (m_scratchKeys.count(xcb_keycode_t(code)))
                    continue;
                if (perKeycode > 0 && row(code)[0] == keysym)
                    return { xcb_keycode_t(code), false };
                if (perKeycode > 1 && row(code)[1] == keysym)
                    return { xcb_keycode_t(code), true };
            }
            return {};
        };
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
        const xcb_keycode_t shift = symbols ? keycodeOf(symbols, shiftKey, xcb_keycode_t(minKeycode)) : 0;
        if (symbols)
            xcb_key_symbols_free(symbols);
        std::map<xcb_keysym_t, Place> onLayout; // looked up once
        const auto placeOnLayout = [&](xcb_keysym_t keysym) -> std::optional<Place> {
            auto known = onLayout.find(keysym);
            if (known == onLayout.end())
                known = onLayout.emplace(keysym, find(keysym)).first;
            const Place place = known->second;
            if (place.code && (!place.shift || shift))
                return place;
            return std::nullopt;
        };

        // Which scratch key holds which character.
        std::map<xcb_keysym_t, xcb_keycode_t> holders;
        for (const auto& [code, key] : m_scratchKeys)
            holders[key.keysym] = code;
        const Milliseconds now = Clock::shared().monotonic();
        std::map<xcb_keycode_t, xcb_keysym_t> remapped; // keys that take another character first
        std::set<xcb_keycode_t> pressed; // the scratch keys of this round
        bool guessed = false; // a key of this round took another character unread
        // A free key for another character: an empty one, else the scratch
        // key whose presses were read and which was pressed longest ago,
        // else one that may take another character unread.
        const auto freeKey = [&]() -> std::optional<xcb_keycode_t> {
            std::optional<xcb_keycode_t> best;
            bool bestRead = false;
            Milliseconds bestPressed { 0 };
            for (const xcb_keycode_t code : scratch) {
                if (pressed.count(code) || remapped.count(code))
                    continue;
                const auto held = m_scratchKeys.find(code);
                if (held == m_scratchKeys.end())
                    return code;
                const bool read = isRead(held->second);
                if (!read && !mayTakeOther(held->second, now))
                    continue;
                if (!best || (read && !bestRead) || (read == bestRead && held->second.lastPressed < bestPressed)) {
                    best = code;
                    bestRead = read;
                    bestPressed = held->second.lastPressed;
                }
            }
            guessed = guessed || (best && !bestRead);
            return best;
        };
        std::vector<Place> keys; // in order
        qsizetype end = next;
        for (; end < characters.size() && end - next < roundLimit; ++end) {
            const xcb_keysym_t keysym = keysymOf(characters[end]);
            if (const std::optional<Place> place = placeOnLayout(keysym)) {
                keys.push_back(*place);
                continue;
            }
            if (scratch.empty())
                continue; // no key can take it: left out
            auto holder = holders.find(keysym);
            if (holder == holders.end()) {
                const std::optional<xcb_keycode_t> code = freeKey();
                if (!code)
                    break;
                if (const auto held = m_scratchKeys.find(*code); held != m_scratchKeys.end())
                    holders.erase(held->second.keysym);
                remapped[*code] = keysym;
                holder = holders.emplace(keysym, *code).first;
            }
            pressed.insert(holder->second);
            keys.push_back({ holder->second, false });
        }

        if (end == next) {
            // No key is free for the next character yet. The wait ends when
            // the focus leaves the window (the next round sees it).
            const bool read = co_await waitForReaders(answerLimit, false, focusMoved);
            if (alive.expired())
                break;
            if (!read && !focusMoved()) {
                log(QStringLiteral(
                        "[KeyInjector] The window has not read the keys typed so far; the other %1 characters are not typed")
                        .arg(characters.size() - next));
                break;
            }
            connection = x11::Connection::shared();
            if (!connection || connection->raw() != c)
                break;
            continue;
        }

        // One request for all keys that change (the keys between keep what
        // they have): programs get one notice of the change, not one per key.
        if (!remapped.empty()) {
            xcb_keycode_t first = 255, last = 0;
            std::map<quint8, quint32> borrowed;
            for (const auto& [code, keysym] : remapped) {
                first = std::min(first, code);
                last = std::max(last, code);
                for (int i = 0; i < perKeycode; ++i)
                    row(code)[i] = keysym;
                // Its earlier presses were read: only this character's count now.
                ScratchKey& key = m_scratchKeys[code];
                key.keysym = keysym;
                key.unread.clear();
                borrowed[code] = keysym;
            }
            // Listed before they change: a run that ends before it gives
            // them back leaves them to the next one.
            updateBorrowed(*connection, borrowed, true);
            const int width = std::max(perKeycode, 2);
            std::vector<xcb_keysym_t> keysyms(size_t(last - first + 1) * size_t(width), 0);
            for (int code = first; code <= last; ++code) {
                for (int i = 0; i < perKeycode; ++i)
                    keysyms[size_t(code - first) * size_t(width) + size_t(i)] = row(code)[i];
            }
            for (const auto& [code, keysym] : remapped) {
                for (int i = 0; i < width; ++i)
                    keysyms[size_t(code - first) * size_t(width) + size_t(i)] = keysym;
            }
            xcb_change_keyboard_mapping(c, uint8_t(last - first + 1), first, uint8_t(width), keysyms.data());
            if (!connection->sync())
                break;
        }
        const quint64 ownPressesBefore = X11GlobalKeyMonitor::ownTakenPresses();
        std::vector<quint8> typedKeys;
        for (const Place& place : keys)
            typedKeys.push_back(quint8(place.code));
        X11GlobalKeyMonitor::expectOwnKeyPresses(typedKeys);
        for (const Place& place : keys) {
            if (place.shift)
                xcb_test_fake_input(c, XCB_KEY_PRESS, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            xcb_test_fake_input(c, XCB_KEY_PRESS, place.code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            xcb_test_fake_input(c, XCB_KEY_RELEASE, place.code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            if (place.shift)
                xcb_test_fake_input(c, XCB_KEY_RELEASE, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        }
        if (!connection->sync()) {
            X11GlobalKeyMonitor::forgetOwnKeyPresses(typedKeys);
            break;
        }
        if (guessed) {
            log(QStringLiteral("[KeyInjector] ⚠️ More characters outside the keyboard layout than free keys: some keys took "
                               "other characters before the window was seen to read them, so it may show a different text"));
            result.mayDiffer = true;
        }
        ++m_sendings;
        const Milliseconds sent = Clock::shared().monotonic();
        for (const xcb_keycode_t code : pressed) {
            ScratchKey& key = m_scratchKeys[code];
            key.lastPressed = sent;
            key.unread[reader] = Unread { m_sendings, sent, asked };
        }
        // The keys count once they are known to have reached the window:
        // what changed during the round may have taken some of them (the
        // focus, a grab, a modifier pressed between them, one of this
        // program's own shortcuts pressed meanwhile, even one let go again,
        // which took the keyboard for its while).
        if (focusLeft() || modifierDown() || X11GlobalKeyMonitor::ownTakenPresses() != ownPressesBefore) {
            log(QStringLiteral("[KeyInjector] The focus, the keyboard or its modifiers changed while keys went out; the other %1 "
                               "characters are not known to have reached the window")
                    .arg(characters.size() - next));
            result.focusLost = true;
            break;
        }
        result.typed += int(keys.size());
        next = end;
        justChecked = true;
    }
    if (next >= characters.size())
        result.stoppedAt = int(characters.size());
    co_return result;
}

QCoro::Task<bool> X11KeyInjector::waitForRelease(std::function<bool()> held, QString key, std::function<bool()> stop)
{
    const std::weak_ptr<int> alive = m_alive;
    Clock& clock = Clock::shared();
    const Milliseconds until = clock.monotonic() + modifierWaitLimit;
    log(QStringLiteral("[KeyInjector] %1 is held; the typing waits for its release").arg(key));
    while (held()) {
        if (stop() || clock.monotonic() >= until)
            co_return false;
        co_await clock.sleep(modifierPollInterval);
        if (alive.expired())
            co_return false;
    }
    co_return true;
}

bool X11KeyInjector::awaitsAnswer(const ScratchKey& key)
{
    return std::any_of(key.unread.begin(), key.unread.end(), [](const auto& entry) { return entry.second.asked; });
}

bool X11KeyInjector::mayTakeOther(const ScratchKey& key, Milliseconds now)
{
    return std::all_of(key.unread.begin(), key.unread.end(),
                       [&](const auto& entry) { return !entry.second.asked && now >= entry.second.at + unaskedReadTime; });
}

QCoro::Task<bool> X11KeyInjector::waitForReaders(Milliseconds limit, bool all, std::function<bool()> stop)
{
    const std::weak_ptr<int> alive = m_alive;
    const Milliseconds until = Clock::shared().monotonic() + limit;
    const auto ready = [this, all] {
        const Milliseconds now = Clock::shared().monotonic();
        if (all)
            return std::none_of(m_scratchKeys.begin(), m_scratchKeys.end(), [](const auto& entry) { return awaitsAnswer(entry.second); });
        return std::any_of(m_scratchKeys.begin(), m_scratchKeys.end(),
                           [&](const auto& entry) { return mayTakeOther(entry.second, now); });
    };
    for (;;) {
        if (ready())
            co_return true;
        if (stop && stop())
            co_return false;
        const Milliseconds now = Clock::shared().monotonic();
        if (now >= until)
            co_return false;
        // An answer ends the wait (also one to an earlier ping).
        auto answered = std::make_shared<CancelSource>();
        std::erase_if(m_answerWaits, [](const std::weak_ptr<CancelSource>& wait) { return wait.expired(); });
        m_answerWaits.push_back(answered);
        std::set<quint32> asking;
        for (const auto& [code, key] : m_scratchKeys) {
            for (const auto& [window, unread] : key.unread) {
                if (unread.asked)
                    asking.insert(window);
            }
        }
        for (const quint32 window : asking)
            ping(window);
        if (ready())
            co_return true;
        Milliseconds wake = until - now;
        for (const auto& [code, key] : m_scratchKeys) {
            for (const auto& [window, unread] : key.unread) {
                if (!unread.asked && unread.at + unaskedReadTime > now)
                    wake = std::min(wake, unread.at + unaskedReadTime - now);
            }
        }
        co_await Clock::shared().sleep(wake, answered->token());
        if (alive.expired())
            co_return false;
    }
}

void X11KeyInjector::scheduleGiveBack()
{
    m_clearScratch = Clock::shared().singleShot(scratchKeyLifetime, nullptr, [this] {
        giveBackOnceRead(); // runs on by itself
    });
}

QCoro::Task<void> X11KeyInjector::giveBackOnceRead()
{
    const std::weak_ptr<int> alive = m_alive;
    if (m_typing)
        co_return;
    co_await waitForReaders(answerLimit, true);
    // A typing that started meanwhile plans the give-back again at its end.
    if (alive.expired() || m_typing)
        co_return;
    std::vector<quint8> read;
    bool awaited = false;
    for (const auto& [code, key] : m_scratchKeys) {
        if (isRead(key))
            read.push_back(code);
        awaited = awaited || awaitsAnswer(key);
    }
    giveBack(read);
    // Keys a window that answers pings has not read yet (it stopped handling
    // its events) stay until it answers. Those pressed toward a window that
    // cannot be asked keep their characters until a typing needs the key or
    // the program ends: emptied before the window read them, they would
    // lose their characters. Nothing is then asked: the connection that
    // hears answers closes.
    if (awaited)
        scheduleGiveBack();
    else
        stopListening(false);
}

bool X11KeyInjector::listenForAnswers()
{
    if (m_answers && !xcb_connection_has_error(m_answers->raw()))
        return true;
    stopListening(false);
    std::unique_ptr<x11::Connection> connection = x11::Connection::openOwn();
    if (!connection)
        return false;
    xcb_connection_t* c = connection->raw();
    // A window answers a ping on the root window, to whoever hears of
    // changes among its children (GTK, Xlib) or of the root window's own
    // (Qt); the window manager hears both by its redirection. The root
    // window's properties tell when the active window changes.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    const xcb_void_cookie_t cookie = xcb_change_window_attributes_checked(c, connection->root(), XCB_CW_EVENT_MASK, &mask);
    if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
        free(error);
        return false;
    }
    if (!connection->atom("WM_PROTOCOLS") || !connection->atom("_NET_WM_PING") || !connection->atom("_NET_ACTIVE_WINDOW"))
        return false;
    m_answers = std::move(connection);
    m_answerNotifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    QObject::connect(m_answerNotifier.get(), &QSocketNotifier::activated, [this] { readAnswers(); });
    return true;
}

void X11KeyInjector::stopListening(bool later)
{
    if (m_answerNotifier) {
        m_answerNotifier->setEnabled(false);
        // It may be in its own signal now.
        if (later)
            m_answerNotifier.release()->deleteLater();
        m_answerNotifier.reset();
    }
    m_answers.reset();
    m_pings.clear();
    // Nothing answers any more: the time without an answer settles what was asked.
    for (auto& [code, key] : m_scratchKeys) {
        for (auto& [window, unread] : key.unread)
            unread.asked = false;
    }
    endAnswerWaits();
}

void X11KeyInjector::endAnswerWaits()
{
    for (const std::weak_ptr<CancelSource>& wait : std::exchange(m_answerWaits, {})) {
        if (const std::shared_ptr<CancelSource> source = wait.lock())
            source->cancel();
    }
}

void X11KeyInjector::readAnswers()
{
    if (!m_answers)
        return;
    xcb_connection_t* c = m_answers->raw();
    const quint32 protocols = m_answers->atom("WM_PROTOCOLS");
    const quint32 pingAtom = m_answers->atom("_NET_WM_PING");
    const quint32 activeAtom = m_answers->atom("_NET_ACTIVE_WINDOW");
    bool answered = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        const uint8_t type = event->response_type & 0x7f;
        // A typing waiting between rounds looks whether its window still has the focus.
        if ((type == XCB_PROPERTY_NOTIFY && reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom == activeAtom)
            || type == XCB_DESTROY_NOTIFY)
            answered = true;
        if (type == XCB_CLIENT_MESSAGE) {
            const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
            const quint32 window = message->data.data32[2];
            const auto ping = m_pings.find(window);
            if (message->type == protocols && message->format == 32 && message->data.data32[0] == pingAtom
                && ping != m_pings.end() && ping->second.id == message->data.data32[1]) {
                // The window has handled every event sent to it before the ping.
                const quint64 upTo = ping->second.upTo;
                m_pings.erase(ping);
                for (auto& [code, key] : m_scratchKeys) {
                    const auto unread = key.unread.find(window);
                    if (unread != key.unread.end() && unread->second.sending <= upTo)
                        key.unread.erase(unread);
                }
                answered = true;
            }
        }
        free(event);
    }
    if (xcb_connection_has_error(c)) {
        log(QStringLiteral("[KeyInjector] ⚠️ The connection that hears windows answer was lost"));
        stopListening(true);
        return;
    }
    if (!answered)
        return;
    endAnswerWaits();
}

void X11KeyInjector::ping(quint32 window)
{
    quint64 latest = 0;
    for (const auto& [code, key] : m_scratchKeys) {
        if (const auto unread = key.unread.find(window); unread != key.unread.end())
            latest = std::max(latest, unread->second.sending);
    }
    // Asked already (a window that has not answered for long is asked
    // again: one that went meanwhile shows then).
    const Milliseconds now = Clock::shared().monotonic();
    const auto pending = m_pings.find(window);
    if (pending != m_pings.end() && pending->second.upTo >= latest && now < pending->second.sentAt + answerLimit)
        return;
    x11::Connection* connection = x11::Connection::shared();
    if (!connection || !m_answers)
        return;
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = connection->atom("WM_PROTOCOLS");
    event.data.data32[0] = connection->atom("_NET_WM_PING");
    // In the place of a time stamp: the window sends it back as it came.
    const quint32 id = m_nextPingId++;
    event.data.data32[1] = id;
    event.data.data32[2] = window;
    const xcb_void_cookie_t cookie = xcb_send_event_checked(connection->raw(), 0, window, XCB_EVENT_MASK_NO_EVENT,
                                                            reinterpret_cast<const char*>(&event));
    if (xcb_generic_error_t* error = xcb_request_check(connection->raw(), cookie)) {
        const bool gone = error->error_code == XCB_WINDOW;
        free(error);
        for (auto& [code, key] : m_scratchKeys) {
            const auto unread = key.unread.find(window);
            if (unread == key.unread.end())
                continue;
            // A window that is gone reads nothing any more; one that cannot
            // be sent a ping gets the time instead.
            if (gone)
                key.unread.erase(unread);
            else
                unread->second.asked = false;
        }
        m_pings.erase(window);
        return;
    }
    m_pings[window] = Ping { id, latest, now };
}

bool X11KeyInjector::sendChord(SyntheticKey key, KeyModifiers modifiers)
{
    x11::Connection* connection = x11::Connection::shared();
    if (!connection || !connection->hasXTest())
        return false;
    xcb_connection_t* c = connection->raw();
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    if (!symbols)
        return false;
    const xcb_keycode_t minKeycode = xcb_get_setup(c)->min_keycode;
    std::vector<xcb_keycode_t> held;
    if (modifiers.testFlag(KeyModifier::control))
        held.push_back(keycodeOf(symbols, controlKey, minKeycode));
    if (modifiers.testFlag(KeyModifier::shift))
        held.push_back(keycodeOf(symbols, shiftKey, minKeycode));
    const xcb_keycode_t main = keycodeOf(symbols, nameOf(key), minKeycode);
    xcb_key_symbols_free(symbols);
    if (!main)
        return false;
    for (xcb_keycode_t code : held) {
        if (!code)
            return false;
    }

    std::vector<xcb_void_cookie_t> cookies;
    auto send = [&](uint8_t type, xcb_keycode_t code) {
        cookies.push_back(xcb_test_fake_input_checked(c, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
    };
    // The chord's key is this program's, not the user's typing.
    X11GlobalKeyMonitor::expectOwnKeyPresses({ quint8(main) });
    for (xcb_keycode_t code : held)
        send(XCB_KEY_PRESS, code);
    send(XCB_KEY_PRESS, main);
    send(XCB_KEY_RELEASE, main);
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        send(XCB_KEY_RELEASE, *it);
    bool ok = true;
    bool mainPressSent = true;
    for (size_t i = 0; i < cookies.size(); ++i) {
        if (xcb_generic_error_t* error = xcb_request_check(c, cookies[i])) {
            ok = false;
            mainPressSent = mainPressSent && i != held.size();
            free(error);
        }
    }
    if (!mainPressSent)
        X11GlobalKeyMonitor::forgetOwnKeyPresses({ quint8(main) });
    return ok && connection->sync();
}

} // namespace parlen
