#include "platform/X11GlobalKeyMonitor.h"

#include "base/Log.h"
#include "platform/X11Connection.h"

#include <QMetaObject>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>

namespace parlen {

namespace {

const QString tag = QStringLiteral("[GlobalKeyMonitor] ");

// Keysyms of the modifier keys.
constexpr quint32 xkShiftL = 0xffe1;
constexpr quint32 xkShiftR = 0xffe2;
constexpr quint32 xkControlL = 0xffe3;
constexpr quint32 xkControlR = 0xffe4;
constexpr quint32 xkCapsLock = 0xffe5;
constexpr quint32 xkMetaL = 0xffe7;
constexpr quint32 xkMetaR = 0xffe8;
constexpr quint32 xkAltL = 0xffe9;
constexpr quint32 xkAltR = 0xffea;
constexpr quint32 xkSuperL = 0xffeb;
constexpr quint32 xkSuperR = 0xffec;
constexpr quint32 xkIsoLevel3Shift = 0xfe03; // the right Alt key (AltGr) in many layouts
constexpr quint32 xkNumLock = 0xff7f;
constexpr quint32 xkFn = 0x100811d0; // XF86Fn

// The modifier bits a key with this (unshifted) keysym holds down.
quint64 modifierBitsOf(quint32 keysym)
{
    using namespace ModifierFlag;
    switch (keysym) {
    case xkShiftL:
        return shift | leftShiftKey;
    case xkShiftR:
        return shift | rightShiftKey;
    case xkControlL:
        return control | leftControlKey;
    case xkControlR:
        return control | rightControlKey;
    case xkAltL:
    case xkMetaL:
        return option | leftOptionKey;
    case xkAltR:
    case xkMetaR:
    case xkIsoLevel3Shift:
        return option | rightOptionKey;
    case xkSuperL:
        return command | leftCommandKey;
    case xkSuperR:
        return command | rightCommandKey;
    case xkFn:
        return function;
    default:
        return 0;
    }
}

template <typename Reply>
struct Freed {
    Reply* reply;
    explicit Freed(Reply* r) : reply(r) { }
    ~Freed() { free(reply); }
    Reply* operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};

// The monitors that exist now (main thread only).
std::vector<X11GlobalKeyMonitor*>& liveMonitors()
{
    // Never destroyed: a monitor that outlives the static objects (one owned
    // by another static) still takes itself off the list at its end.
    static auto* monitors = new std::vector<X11GlobalKeyMonitor*>;
    return *monitors;
}

} // namespace

QString KeyCombo::description() const
{
    QStringList parts;
    if (anyModifiers) {
        parts << QStringLiteral("any modifiers");
    } else {
        if (modifiers & ModifierFlag::control)
            parts << QStringLiteral("Ctrl");
        if (modifiers & ModifierFlag::option)
            parts << QStringLiteral("Alt");
        if (modifiers & ModifierFlag::command)
            parts << QStringLiteral("Super");
        if (modifiers & ModifierFlag::shift)
            parts << QStringLiteral("Shift");
    }
    const KeyInfo* key = keyInfo(keyCode);
    parts << (key ? QString::fromUtf8(key->name) : QStringLiteral("key %1").arg(keyCode));
    return parts.join(QLatin1Char('+'));
}

X11GlobalKeyMonitor::X11GlobalKeyMonitor()
{
    liveMonitors().push_back(this);
}

X11GlobalKeyMonitor::~X11GlobalKeyMonitor()
{
    stop();
    std::erase(liveMonitors(), this);
}

void X11GlobalKeyMonitor::FreeEvent::operator()(void* event) const
{
    free(event);
}

bool X11GlobalKeyMonitor::ownTakenKeyDown()
{
    return std::any_of(liveMonitors().begin(), liveMonitors().end(),
                       [](X11GlobalKeyMonitor* monitor) { return monitor->takenKeyDown(); });
}

quint64 X11GlobalKeyMonitor::ownTakenPresses()
{
    quint64 presses = 0;
    for (X11GlobalKeyMonitor* monitor : liveMonitors())
        presses += monitor->takenPresses();
    return presses;
}

void X11GlobalKeyMonitor::expectOwnKeyPresses(const std::vector<quint8>& keycodes)
{
    for (X11GlobalKeyMonitor* monitor : liveMonitors()) {
        if (!monitor->m_connection)
            continue;
        for (quint8 keycode : keycodes)
            ++monitor->m_ownPressesAwaited[keycode];
    }
}

void X11GlobalKeyMonitor::forgetOwnKeyPresses(const std::vector<quint8>& keycodes)
{
    for (X11GlobalKeyMonitor* monitor : liveMonitors()) {
        for (quint8 keycode : keycodes) {
            if (monitor->m_ownPressesAwaited[keycode] > 0)
                --monitor->m_ownPressesAwaited[keycode];
        }
    }
}

bool X11GlobalKeyMonitor::takenKeyDown()
{
    if (!m_connection || m_grabs.empty())
        return false;
    xcb_connection_t* c = m_connection->raw();
    Freed keymap(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
    if (!keymap)
        return false;
    for (const Grab& grab : m_grabs) {
        for (const auto& [keycode, mask] : grab.keys) {
            if ((keymap->keys[keycode / 8] >> (keycode % 8)) & 1)
                return true;
        }
    }
    return false;
}

quint64 X11GlobalKeyMonitor::takenPresses()
{
    // Without a grab no key press comes.
    if (!m_connection || m_grabs.empty())
        return m_takenPresses;
    // Events the server sent before it answers are in the connection's
    // queue once the answer is here. They are counted now and handled in
    // their turn, not in the caller's middle.
    xcb_connection_t* c = m_connection->raw();
    m_connection->sync();
    bool taken = false;
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) {
        if ((event->response_type & 0x7f) == XCB_KEY_PRESS)
            ++m_takenPresses;
        m_pending.emplace_back(event);
        taken = true;
    }
    if (taken)
        QMetaObject::invokeMethod(this, &X11GlobalKeyMonitor::readEvents, Qt::QueuedConnection);
    return m_takenPresses;
}

void X11GlobalKeyMonitor::unavailable(Availability reason, const QString& message)
{
    m_availability = reason;
    if (!m_reportedUnavailable) {
        m_reportedUnavailable = true;
        log(tag + message);
    }
}

bool X11GlobalKeyMonitor::start()
{
    if (m_connection)
        return true;
    if (x11::isWaylandSession()) {
        unavailable(Availability::waylandSession,
                    QStringLiteral("⚠️ Wayland session: keys pressed in other programs cannot be seen here, "
                                   "so the trigger keys and global shortcuts are not available"));
        return false;
    }
    std::unique_ptr<x11::Connection> connection = x11::Connection::openOwn();
    if (!connection) {
        unavailable(Availability::noDisplay,
                    QStringLiteral("⚠️ No X display: the trigger keys and global shortcuts are not available"));
        return false;
    }
    xcb_connection_t* c = connection->raw();
    const xcb_query_extension_reply_t* input = xcb_get_extension_data(c, &xcb_input_id);
    bool hasXInput2 = false;
    if (input && input->present) {
        // Announced as 2.2: the server sends a client of XInput 2.0 no raw
        // event while another program holds the keyboard (a keyring's unlock
        // prompt, a launcher), and a trigger key let go meanwhile would stay
        // held for this program. From 2.1 on they come whatever holds it.
        Freed version(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
        hasXInput2 = version && version->major_version >= 2;
    }
    if (!hasXInput2) {
        unavailable(Availability::noInputExtension,
                    QStringLiteral("⚠️ The X server has no XInput 2: the trigger keys and global shortcuts are not available"));
        return false;
    }
    m_inputOpcode = input->major_opcode;
    m_availability = Availability::available;
    m_reportedUnavailable = false;
    m_connection = std::move(connection);

    struct {
        xcb_input_event_mask_t head;
        uint32_t bits;
    } mask {};
    mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    mask.head.mask_len = 1;
    mask.bits = XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE
        | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE;
    xcb_input_xi_select_events(c, m_connection->root(), 1, &mask.head);

    m_symbols = xcb_key_symbols_alloc(c);
    loadKeyboardMap();
    readKeyState();
    m_flags = computeFlags();

    m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &X11GlobalKeyMonitor::readEvents);

    if (!m_paused)
        grabWanted();
    m_connection->sync();
    log(tag + QStringLiteral("Watching the keyboard (XInput2 raw key events)"));
    // Events read while waiting for the replies above wait in the queue.
    QMetaObject::invokeMethod(this, &X11GlobalKeyMonitor::readEvents, Qt::QueuedConnection);
    return true;
}

void X11GlobalKeyMonitor::stop()
{
    if (!m_connection)
        return;
    releaseGrabs();
    m_connection->sync();
    m_notifier.reset();
    if (m_symbols) {
        xcb_key_symbols_free(m_symbols);
        m_symbols = nullptr;
    }
    m_connection.reset();
    m_pending.clear();
    m_modifiersDown.clear();
    m_otherDown.clear();
    m_takenDown.fill(false);
    m_ownPressesAwaited.fill(0);
    m_capsLocked = false;
    m_flags = 0;
    log(tag + QStringLiteral("Stopped watching the keyboard"));
}

QList<KeyCombo> X11GlobalKeyMonitor::setTakenKeys(const QList<KeyCombo>& combos)
{
    m_wanted = combos;
    if (!m_connection || m_paused)
        return {};
    const QList<KeyCombo> refused = grabWanted();
    QMetaObject::invokeMethod(this, &X11GlobalKeyMonitor::readEvents, Qt::QueuedConnection);
    return refused;
}

void X11GlobalKeyMonitor::pause()
{
    if (m_paused)
        return;
    m_paused = true;
    if (m_connection) {
        releaseGrabs();
        m_connection->sync();
    }
}

void X11GlobalKeyMonitor::resume()
{
    if (!m_paused)
        return;
    m_paused = false;
    if (!m_connection)
        return;
    // Keys may have gone down or up meanwhile: start from what is true now.
    readKeyState();
    updateFlags();
    grabWanted();
    QMetaObject::invokeMethod(this, &X11GlobalKeyMonitor::readEvents, Qt::QueuedConnection);
}

void X11GlobalKeyMonitor::readEvents()
{
    if (!m_connection)
        return;
    xcb_connection_t* c = m_connection->raw();
    while (m_connection) {
        std::unique_ptr<void, FreeEvent> event;
        if (!m_pending.empty()) {
            event = std::move(m_pending.front());
            m_pending.pop_front();
        } else if (xcb_generic_event_t* next = xcb_poll_for_event(c)) {
            if ((next->response_type & 0x7f) == XCB_KEY_PRESS)
                ++m_takenPresses;
            event.reset(next);
        } else {
            break;
        }
        handleEvent(event.get());
    }
    if (m_connection && xcb_connection_has_error(m_connection->raw())) {
        log(tag + QStringLiteral("❌ The connection to the X server broke; the keyboard is no longer watched"));
        m_grabs.clear();
        m_pending.clear();
        m_notifier.reset();
        if (m_symbols) {
            xcb_key_symbols_free(m_symbols);
            m_symbols = nullptr;
        }
        m_connection.reset();
        m_availability = Availability::noDisplay;
    }
}

void X11GlobalKeyMonitor::handleEvent(const void* data)
{
    const auto* event = static_cast<const xcb_generic_event_t*>(data);
    const quint8 type = event->response_type & 0x7f;
    if (type == XCB_GE_GENERIC) {
        const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
        if (generic->extension != m_inputOpcode)
            return;
        if (generic->event_type == XCB_INPUT_RAW_KEY_PRESS || generic->event_type == XCB_INPUT_RAW_KEY_RELEASE) {
            const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
            if (raw->detail < 256)
                handleRawKey(raw->sourceid, quint8(raw->detail), generic->event_type == XCB_INPUT_RAW_KEY_PRESS);
        } else if (generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS || generic->event_type == XCB_INPUT_RAW_BUTTON_RELEASE) {
            const auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event);
            handleRawButton(raw->sourceid, raw->detail, generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS);
        }
        return;
    }
    switch (type) {
    case XCB_KEY_PRESS:
        handleGrabbedPress(reinterpret_cast<const xcb_key_press_event_t*>(event));
        break;
    case XCB_KEY_RELEASE: {
        const auto* release = reinterpret_cast<const xcb_key_release_event_t*>(event);
        m_takenDown[release->detail] = false;
        m_lastReleasedKey = release->detail;
        m_lastReleaseTime = release->time;
        break;
    }
    case XCB_MAPPING_NOTIFY: {
        auto* mapping = reinterpret_cast<xcb_mapping_notify_event_t*>(const_cast<xcb_generic_event_t*>(event));
        if (m_symbols)
            xcb_refresh_keyboard_mapping(m_symbols, mapping);
        loadKeyboardMap();
        if (!m_paused)
            grabWanted();
        break;
    }
    default:
        break;
    }
}

void X11GlobalKeyMonitor::handleRawKey(quint16 device, quint8 keycode, bool pressed)
{
    if (m_isCapsLock[keycode]) {
        m_capsLocked = readCapsLock();
    } else if (m_keyBits[keycode]) {
        // Each device's key on its own: a second keyboard (or a program
        // typing through XTest) letting go of the key does not let go of it
        // on the first.
        if (pressed)
            m_modifiersDown.insert({ device, keycode });
        else if (!m_modifiersDown.erase({ device, keycode }))
            m_modifiersDown.erase({ unknownDevice, keycode });
    } else {
        const quint32 id = (quint32(device) << 8) | keycode;
        if (!pressed) {
            if (m_otherDown.erase(id) && !m_paused)
                emit otherInputReleased(OtherInput { id, false });
            return;
        }
        if (m_ownPressesAwaited[keycode] > 0) {
            --m_ownPressesAwaited[keycode];
            return;
        }
        // A held key's repeats are no new presses.
        if (!m_paused && m_otherDown.insert(id).second)
            emit otherInputPressed(OtherInput { id, false });
        return;
    }
    updateFlags();
}

void X11GlobalKeyMonitor::handleRawButton(quint16 device, quint32 button, bool pressed)
{
    // Buttons 4 to 7 are the wheel's steps: scrolling is no click.
    if ((button >= 4 && button <= 7) || button > 0xff)
        return;
    const quint32 id = 0x1000000u | (quint32(device) << 8) | button;
    if (!pressed) {
        if (m_otherDown.erase(id) && !m_paused)
            emit otherInputReleased(OtherInput { id, true });
    } else if (!m_paused && m_otherDown.insert(id).second) {
        emit otherInputPressed(OtherInput { id, true });
    }
}

quint64 X11GlobalKeyMonitor::computeFlags() const
{
    quint64 flags = m_capsLocked ? ModifierFlag::capsLock : 0;
    for (const auto& [device, keycode] : m_modifiersDown)
        flags |= m_keyBits[keycode];
    return flags;
}

void X11GlobalKeyMonitor::updateFlags()
{
    const quint64 flags = computeFlags();
    if (flags == m_flags)
        return;
    m_flags = flags;
    if (!m_paused)
        emit modifiersChanged(flags);
}

void X11GlobalKeyMonitor::handleGrabbedPress(const xcb_key_press_event_t* event)
{
    const quint8 keycode = event->detail;
    // A held key repeats as a release and a press with the same time, or as
    // presses without releases.
    const bool repeat = m_takenDown[keycode] || (keycode == m_lastReleasedKey && event->time == m_lastReleaseTime);
    m_takenDown[keycode] = true;
    if (repeat || m_paused)
        return;
    quint64 flags = 0;
    const quint16 state = event->state;
    if (state & XCB_MOD_MASK_SHIFT)
        flags |= ModifierFlag::shift;
    if (state & XCB_MOD_MASK_LOCK)
        flags |= ModifierFlag::capsLock;
    if (state & XCB_MOD_MASK_CONTROL)
        flags |= ModifierFlag::control;
    if (m_altMask && (state & m_altMask))
        flags |= ModifierFlag::option;
    if (m_superMask && (state & m_superMask))
        flags |= ModifierFlag::command;
    emit keyPressed(KeyPress { virtualKeyOf(keycode), flags });
}

void X11GlobalKeyMonitor::loadKeyboardMap()
{
    if (!m_connection || !m_symbols)
        return;
    xcb_connection_t* c = m_connection->raw();
    const xcb_setup_t* setup = xcb_get_setup(c);
    m_keyBits.fill(0);
    m_isCapsLock.fill(false);
    m_hasFunctionKey = false;
    for (int keycode = setup->min_keycode; keycode <= setup->max_keycode; ++keycode) {
        const quint32 keysym = xcb_key_symbols_get_keysym(m_symbols, xcb_keycode_t(keycode), 0);
        if (keysym == xkCapsLock)
            m_isCapsLock[keycode] = true;
        m_keyBits[keycode] = modifierBitsOf(keysym);
        m_hasFunctionKey = m_hasFunctionKey || keysym == xkFn;
    }

    // Which of Mod1 … Mod5 Alt, Super and Num Lock are.
    m_altMask = m_superMask = m_numLockMask = 0;
    Freed mapping(xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (!mapping)
        return;
    const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(mapping.reply);
    const int perModifier = mapping->keycodes_per_modifier;
    for (int modifier = 3; modifier < 8; ++modifier) {
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t keycode = keycodes[modifier * perModifier + i];
            if (!keycode)
                continue;
            for (int column = 0; column < 4; ++column) {
                const quint32 keysym = xcb_key_symbols_get_keysym(m_symbols, keycode, column);
                const quint16 bit = quint16(1u << modifier);
                if (keysym == xkAltL || keysym == xkAltR || keysym == xkMetaL || keysym == xkMetaR) {
                    if (!m_altMask)
                        m_altMask = bit;
                } else if (keysym == xkSuperL || keysym == xkSuperR) {
                    if (!m_superMask)
                        m_superMask = bit;
                } else if (keysym == xkNumLock) {
                    m_numLockMask = bit;
                }
            }
        }
    }
}

void X11GlobalKeyMonitor::readKeyState()
{
    m_modifiersDown.clear();
    // What went down before is not known to be down now: its release may never come.
    m_otherDown.clear();
    if (!m_connection)
        return;
    xcb_connection_t* c = m_connection->raw();
    Freed keymap(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
    if (keymap) {
        // Which device holds them is not known.
        for (int keycode = 0; keycode < 256; ++keycode) {
            const bool down = (keymap->keys[keycode / 8] >> (keycode % 8)) & 1;
            if (down && m_keyBits[keycode])
                m_modifiersDown.insert({ unknownDevice, quint8(keycode) });
        }
    }
    m_capsLocked = readCapsLock();
}

bool X11GlobalKeyMonitor::readCapsLock()
{
    if (!m_connection)
        return false;
    xcb_connection_t* c = m_connection->raw();
    Freed pointer(xcb_query_pointer_reply(c, xcb_query_pointer(c, m_connection->root()), nullptr));
    return pointer && (pointer->mask & XCB_MOD_MASK_LOCK);
}

std::vector<quint8> X11GlobalKeyMonitor::keycodesOf(quint16 virtualKey) const
{
    std::vector<quint8> result;
    const KeyInfo* key = keyInfo(virtualKey);
    if (!key || !m_connection || !m_symbols)
        return result;
    if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(m_symbols, key->keysym)) {
        for (xcb_keycode_t* code = codes; *code != XCB_NO_SYMBOL; ++code)
            result.push_back(*code);
        free(codes);
    }
    if (result.empty() && xcb_get_setup(m_connection->raw())->min_keycode == 8)
        result.push_back(key->pcKeycode);
    return result;
}

bool X11GlobalKeyMonitor::typesWithShiftOnly(quint8 keycode, quint16 virtualKey) const
{
    const KeyInfo* key = keyInfo(virtualKey);
    if (!key || !m_symbols)
        return false;
    return xcb_key_symbols_get_keysym(m_symbols, keycode, 0) != key->keysym
        && xcb_key_symbols_get_keysym(m_symbols, keycode, 1) == key->keysym;
}

quint16 X11GlobalKeyMonitor::virtualKeyOf(quint8 keycode) const
{
    // The combination it was taken for.
    for (const Grab& grab : m_grabs) {
        for (const auto& [code, mask] : grab.keys) {
            if (code == keycode && grab.combo.keyCode != VirtualKey::unknown)
                return grab.combo.keyCode;
        }
    }
    if (m_symbols) {
        for (int column = 0; column < 4; ++column) {
            if (const KeyInfo* key = keyInfoForKeysym(xcb_key_symbols_get_keysym(m_symbols, keycode, column)))
                return key->virtualKey;
        }
    }
    const KeyInfo* key = keyInfoForPcKeycode(keycode);
    return key ? key->virtualKey : VirtualKey::unknown;
}

std::optional<quint16> X11GlobalKeyMonitor::maskOf(quint64 modifiers) const
{
    quint16 mask = 0;
    if (modifiers & ModifierFlag::shift)
        mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & ModifierFlag::control)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & ModifierFlag::option) {
        if (!m_altMask)
            return std::nullopt;
        mask |= m_altMask;
    }
    if (modifiers & ModifierFlag::command) {
        if (!m_superMask)
            return std::nullopt;
        mask |= m_superMask;
    }
    return mask;
}

void X11GlobalKeyMonitor::releaseGrabs()
{
    if (!m_connection) {
        m_grabs.clear();
        return;
    }
    xcb_connection_t* c = m_connection->raw();
    for (const Grab& grab : m_grabs) {
        for (const auto& [keycode, mask] : grab.keys)
            xcb_ungrab_key(c, keycode, m_connection->root(), mask);
    }
    m_grabs.clear();
    xcb_flush(c);
}

QList<KeyCombo> X11GlobalKeyMonitor::grabWanted()
{
    QList<KeyCombo> refused;
    if (!m_connection)
        return refused;
    // Only what changed is given back and taken: a key held by this program
    // is never free for a moment in between.
    std::vector<Grab> kept;
    std::vector<Grab> released;
    for (Grab& grab : m_grabs) {
        if (m_wanted.contains(grab.combo))
            kept.push_back(std::move(grab));
        else
            released.push_back(std::move(grab));
    }
    m_grabs = std::move(released);
    releaseGrabs();
    m_grabs = std::move(kept);

    xcb_connection_t* c = m_connection->raw();
    const xcb_window_t root = m_connection->root();
    std::vector<quint16> lockVariants { 0, XCB_MOD_MASK_LOCK };
    if (m_numLockMask) {
        lockVariants.push_back(m_numLockMask);
        lockVariants.push_back(quint16(m_numLockMask | XCB_MOD_MASK_LOCK));
    }
    for (const KeyCombo& combo : m_wanted) {
        bool already = false;
        for (const Grab& grab : m_grabs)
            already = already || grab.combo == combo;
        if (already)
            continue;
        const std::vector<quint8> keycodes = keycodesOf(combo.keyCode);
        const std::optional<quint16> mask = combo.anyModifiers ? std::optional<quint16>(XCB_MOD_MASK_ANY) : maskOf(combo.modifiers);
        if (keycodes.empty() || !mask) {
            log(tag + QStringLiteral("⚠️ %1 has no key on this keyboard").arg(combo.description()));
            refused.append(combo);
            continue;
        }
        Grab grab { combo, {} };
        std::vector<xcb_void_cookie_t> cookies;
        for (quint8 keycode : keycodes) {
            const std::vector<quint16> variants = combo.anyModifiers ? std::vector<quint16> { XCB_MOD_MASK_ANY } : lockVariants;
            // A bare key whose symbol this layout types with Shift (the digits
            // of a Czech keyboard) is taken with Shift: taking the key alone
            // would take the letter it types unshifted.
            const quint16 level = !combo.anyModifiers && !(combo.modifiers & ModifierFlag::shortcutMask)
                    && typesWithShiftOnly(keycode, combo.keyCode)
                ? quint16(XCB_MOD_MASK_SHIFT)
                : quint16(0);
            for (quint16 lock : variants) {
                const quint16 full = combo.anyModifiers ? quint16(XCB_MOD_MASK_ANY) : quint16(*mask | level | lock);
                cookies.push_back(xcb_grab_key_checked(c, 0, root, full, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
                grab.keys.emplace_back(keycode, full);
            }
        }
        bool failed = false;
        std::vector<std::pair<quint8, quint16>> taken;
        for (size_t i = 0; i < cookies.size(); ++i) {
            if (xcb_generic_error_t* error = xcb_request_check(c, cookies[i])) {
                failed = true;
                free(error);
            } else {
                taken.push_back(grab.keys[i]);
            }
        }
        grab.keys = std::move(taken);
        if (failed) {
            for (const auto& [keycode, full] : grab.keys)
                xcb_ungrab_key(c, keycode, root, full);
            xcb_flush(c);
            log(tag + QStringLiteral("⚠️ %1 is taken by another program").arg(combo.description()));
            refused.append(combo);
            continue;
        }
        m_grabs.push_back(std::move(grab));
    }
    return refused;
}

} // namespace parlen
