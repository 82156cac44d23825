// Typing into a window that falls behind with its events (a program busy
// saving, a loaded machine), on a real X server (with-xvfb.sh): the window
// is held still for a second as the typing starts, and what it shows once
// it goes on is exactly the typed text, characters outside the keyboard
// layout included, also when there are more of them than free keycodes and
// when a second text follows at once. The windows: a Qt window, which
// answers pings, and xterm, which does not. A window that closes, or loses
// the focus, while it is held still in the middle of a typing gets nothing
// more, and nothing goes to the window that has the focus then; nor does
// anything go to a program that takes the keyboard or to an unmanaged window
// that takes the focus, and a key the user holds makes the typing wait. A
// terminal held still at a paste gets the text once, pasted when it goes on,
// and nothing of the user's own clipboard.

#include "platform/Clipboard.h"
#include "platform/KeyInjector.h"
#include "platform/KeyCodes.h"
#include "platform/X11Connection.h"
#include "platform/X11GlobalKeyMonitor.h"
#include "platform/X11KeyInjector.h"
#include "platform/X11Workspace.h"
#include "processing/TextInserter.h"
#include "support/Coroutines.h"
#include "support/InsertionOutcomePrinter.h"
#include "support/LogCapture.h"
#include "support/RecordingXterm.h"
#include "support/Wait.h"
#include "support/X11TargetWindow.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using namespace parlen;
using namespace parlen::test;

namespace {

// What the spare keycodes get while a test leaves only a few of them free.
constexpr xcb_keysym_t fillerKeysym = 0x01000000 | 0x2603;

// The keycodes without any symbol now.
std::vector<xcb_keycode_t> emptyKeycodes()
{
    xcb_connection_t* c = x11::Connection::shared()->raw();
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, uint8_t(setup->max_keycode - setup->min_keycode + 1)), nullptr);
    std::vector<xcb_keycode_t> codes;
    if (!mapping)
        return codes;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
    const int per = mapping->keysyms_per_keycode;
    for (int code = setup->min_keycode; code <= setup->max_keycode; ++code) {
        bool empty = true;
        for (int i = 0; i < per; ++i)
            empty = empty && keysyms[(code - setup->min_keycode) * per + i] == XCB_NO_SYMBOL;
        if (empty)
            codes.push_back(xcb_keycode_t(code));
    }
    free(mapping);
    return codes;
}

void setKeysym(xcb_keycode_t code, xcb_keysym_t keysym)
{
    const xcb_keysym_t row[2] = { keysym, keysym };
    xcb_change_keyboard_mapping(x11::Connection::shared()->raw(), 1, code, 2, row);
}

// A keyboard mapping with only `free` empty keycodes, as a layout that uses
// most of them leaves; the others are empty again at the end of the scope.
class FewFreeKeycodes {
public:
    explicit FewFreeKeycodes(size_t free)
    {
        const std::vector<xcb_keycode_t> empty = emptyKeycodes();
        for (size_t i = free; i < empty.size(); ++i) {
            setKeysym(empty[i], fillerKeysym);
            m_filled.push_back(empty[i]);
        }
        x11::Connection::shared()->sync();
    }
    ~FewFreeKeycodes()
    {
        for (const xcb_keycode_t code : m_filled)
            setKeysym(code, XCB_NO_SYMBOL);
        x11::Connection::shared()->sync();
    }
    FewFreeKeycodes(const FewFreeKeycodes&) = delete;
    FewFreeKeycodes& operator=(const FewFreeKeycodes&) = delete;

private:
    std::vector<xcb_keycode_t> m_filled;
};

// Holds a program still (it reads none of its events) until `goOn()` or
// the end of the scope.
class HeldStill {
public:
    explicit HeldStill(qint64 pid) : m_pid(pid) { m_held = m_pid > 0 && ::kill(pid_t(m_pid), SIGSTOP) == 0; }
    ~HeldStill() { goOn(); }
    HeldStill(const HeldStill&) = delete;
    HeldStill& operator=(const HeldStill&) = delete;

    bool isHeld() const { return m_held; }
    void goOn()
    {
        if (m_held)
            ::kill(pid_t(m_pid), SIGCONT);
        m_held = false;
    }

private:
    qint64 m_pid;
    bool m_held = false;
};

// Whether the keyboard focus is on `window` or inside it (a window manager
// may announce the active window before it moves the focus there).
bool holdsInputFocus(quint32 window)
{
    xcb_connection_t* c = x11::Connection::shared()->raw();
    xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    xcb_window_t current = focus ? focus->focus : xcb_window_t(XCB_NONE);
    free(focus);
    for (int depth = 0; depth < 64 && current > XCB_INPUT_FOCUS_POINTER_ROOT; ++depth) {
        if (current == window)
            return true;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, current), nullptr);
        current = tree && tree->parent != tree->root ? tree->parent : xcb_window_t(XCB_NONE);
        free(tree);
    }
    return false;
}

// Whether this program has given spare keycodes characters (the root
// window's list of its borrowed keys is not empty): a typing sent its keys.
bool keysBorrowed()
{
    x11::Connection* connection = x11::Connection::shared();
    int format = 0;
    const std::optional<QByteArray> value
        = connection->property(connection->root(), connection->atom(X11KeyInjector::borrowedKeysProperty), &format);
    return value && format == 32 && !value->isEmpty();
}

// Another program's connection: how many key presses reached it.
class OtherClient {
public:
    OtherClient() : m_connection(x11::Connection::openOwn()) { }
    bool isOpen() const { return m_connection != nullptr; }
    int keysReceived()
    {
        m_connection->sync();
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection->raw())) {
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS)
                ++m_keys;
            free(event);
        }
        return m_keys;
    }

protected:
    std::unique_ptr<x11::Connection> m_connection;
    int m_keys = 0;
};

// A program that takes the keyboard, as a launcher (dmenu) or a menu does:
// every key goes to it while it holds it, whatever has the focus.
class KeyboardGrab : public OtherClient {
public:
    KeyboardGrab()
    {
        if (!m_connection)
            return;
        xcb_connection_t* c = m_connection->raw();
        xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(
            c, xcb_grab_keyboard(c, 0, m_connection->root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        m_held = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        free(reply);
    }
    ~KeyboardGrab()
    {
        if (m_held) {
            xcb_ungrab_keyboard(m_connection->raw(), XCB_CURRENT_TIME);
            m_connection->sync();
        }
    }
    KeyboardGrab(const KeyboardGrab&) = delete;
    KeyboardGrab& operator=(const KeyboardGrab&) = delete;
    bool isHeld() const { return m_held; }

private:
    bool m_held = false;
};

// A window the window manager does not manage (override-redirect) that
// takes the keyboard focus itself, as some popups do.
class UnmanagedPopup : public OtherClient {
public:
    UnmanagedPopup()
    {
        if (!m_connection)
            return;
        xcb_connection_t* c = m_connection->raw();
        m_window = xcb_generate_id(c);
        const uint32_t values[] = { 1, XCB_EVENT_MASK_KEY_PRESS };
        xcb_create_window(c, XCB_COPY_FROM_PARENT, m_window, m_connection->root(), 20, 20, 200, 40, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                          values);
        xcb_map_window(c, m_window);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, m_window, XCB_CURRENT_TIME);
        m_connection->sync();
    }
    bool hasFocus() const { return holdsInputFocus(m_window); }

private:
    xcb_window_t m_window = 0;
};

constexpr xcb_keysym_t controlKeysym = 0xffe3; // Control_L
constexpr xcb_keysym_t f9Keysym = 0xffc6;

// The user holds the key of `keysym` (pressed on a connection of its own,
// as a keyboard would) until `release()` or the end of the scope.
class HeldKey {
public:
    explicit HeldKey(xcb_keysym_t keysym) : m_connection(x11::Connection::openOwn())
    {
        if (!m_connection)
            return;
        xcb_connection_t* c = m_connection->raw();
        if (xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c)) {
            if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym)) {
                m_code = codes[0] == XCB_NO_SYMBOL ? 0 : codes[0];
                free(codes);
            }
            xcb_key_symbols_free(symbols);
        }
        if (m_code)
            xcb_test_fake_input(c, XCB_KEY_PRESS, m_code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        m_connection->sync();
    }
    ~HeldKey() { release(); }
    HeldKey(const HeldKey&) = delete;
    HeldKey& operator=(const HeldKey&) = delete;
    bool isHeld() const { return m_code != 0; }
    void release()
    {
        if (!m_code)
            return;
        xcb_test_fake_input(m_connection->raw(), XCB_KEY_RELEASE, m_code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        m_connection->sync();
        m_code = 0;
    }

private:
    std::unique_ptr<x11::Connection> m_connection;
    xcb_keycode_t m_code = 0;
};

using Insertion = std::shared_ptr<std::optional<InsertionResult>>;

// `owner` holds a clipboard too large to keep: an insertion types its text.
void holdUnkeptClipboard(TargetProcess& owner)
{
    owner.setLongClipboard(QtClipboard::snapshotSizeLimit + 1);
    ASSERT_TRUE(test::waitUntil([] { return !QGuiApplication::clipboard()->ownsClipboard(); }));
}

// Starts typing `text` into `target` (held still by the caller) in the place
// of a paste, and returns once the first round of keys has gone out and the
// next waits for the window: nothing runs on this thread after that before
// the caller's next wait.
void startTypingIntoHeldWindow(const TargetWindow& target, const QString& text, Insertion& inserting)
{
    inserting = test::launch(TextInserter::shared().insert(text, target, ClipboardAfterInsertion::restorePrevious));
    ASSERT_TRUE(test::waitUntil([&] { return keysBorrowed() || inserting->has_value(); }));
    ASSERT_FALSE(inserting->has_value());
}

// The typing in the place of a paste stopped after some of `text` and
// before its end (the window closed, lost the focus or the keyboard): the
// result and the log say how much went in, and the rest is on the clipboard,
// as `reader` (another program) sees it.
void expectTheRestOnTheClipboard(const InsertionResult& result, const QString& text, TargetProcess& reader,
                                 const test::LogCapture& logs)
{
    EXPECT_EQ(result.outcome, InsertionOutcome::partlyTyped);
    EXPECT_TRUE(result.focusLost);
    EXPECT_EQ(result.totalCharacters, text.size());
    EXPECT_GT(result.typedCharacters, 0);
    EXPECT_LT(result.typedCharacters, result.totalCharacters);
    EXPECT_TRUE(result.onClipboard);
    EXPECT_EQ(reader.clipboard().text, text.mid(result.typedCharacters));
    EXPECT_TRUE(logs.contains(QStringLiteral("[TextInserter] %1 of %2 characters were typed before the window closed or lost "
                                             "the focus; the rest is on the clipboard")
                                  .arg(result.typedCharacters)
                                  .arg(result.totalCharacters)))
        << logs.messages().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(logs.contains(QStringLiteral("The text was typed")));
}

// A window to type into, whichever program it belongs to.
struct TypingTarget {
    qint64 pid = 0;
    quint32 window = 0;
    // What it has received so far.
    std::function<QString()> received;
};

class StalledTarget : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh";
        ASSERT_NE(x11::Connection::shared(), nullptr);
    }

    // Types `dictations` one after another into `target` while it is held
    // still for a second from the start, and expects exactly their text there.
    static void typeIntoHeldWindow(TypingTarget target, const QStringList& dictations)
    {
        ASSERT_TRUE(target.window);
        requestActivation(target.window);
        ASSERT_TRUE(
            test::waitUntil([&] { return X11Workspace().activeWindow().id == target.window && holdsInputFocus(target.window); }));

        HeldStill held(target.pid);
        ASSERT_TRUE(held.isHeld());
        QObject context;
        QTimer::singleShot(1000, &context, [&] { held.goOn(); });
        for (const QString& dictation : dictations) {
            auto typing = test::launch(KeyInjector::shared().typeText(dictation));
            ASSERT_TRUE(test::waitUntil([&] { return typing->has_value(); }));
            EXPECT_TRUE((*typing)->complete()) << (*typing)->typed << " of " << (*typing)->total;
        }
        const QString expected = dictations.join(QString());
        EXPECT_TRUE(test::waitUntil([&] { return !held.isHeld() && target.received() == expected; }));
        EXPECT_EQ(target.received().toStdString(), expected.toStdString());
    }
};

struct HeldCase {
    const char* name;
    size_t freeKeycodes; // 0: as many as the server has
    QStringList dictations;
};

// Two dictations in a row (the second one's characters must not take the
// keys of the first one's before the window has read them), and a text with
// more characters outside the layout than free keycodes (keys take other
// characters while the window is still).
const HeldCase heldCases[] = {
    { "two dictations in a row",
      0,
      { QString::fromUtf8("Pozdravuj Zdeňka, "), QString::fromUtf8("ať je žluťoučký kůň připraven.") } },
    { "more characters than free keycodes", 6, { QString::fromUtf8("Příliš žluťoučký kůň úpěl ďábelské ódy, řekl Zdeněk") } },
};

TEST_F(StalledTarget, AQtWindowGetsExactlyTheText)
{
    for (const HeldCase& c : heldCases) {
        SCOPED_TRACE(c.name);
        // Keys an earlier typing borrowed go back first: only this case's count.
        KeyInjector::shared().giveBackBorrowedKeys();
        std::unique_ptr<FewFreeKeycodes> few = c.freeKeycodes ? std::make_unique<FewFreeKeycodes>(c.freeKeycodes) : nullptr;
        TargetProcess editor(QStringLiteral("Editor"));
        ASSERT_TRUE(editor.windowId);
        ASSERT_TRUE(activate(editor));
        typeIntoHeldWindow({ editor.pid, editor.windowId, [&] { return editor.text(); } }, c.dictations);
    }
}

TEST_F(StalledTarget, AnXtermGetsExactlyTheText)
{
    for (const HeldCase& c : heldCases) {
        SCOPED_TRACE(c.name);
        KeyInjector::shared().giveBackBorrowedKeys();
        std::unique_ptr<FewFreeKeycodes> few = c.freeKeycodes ? std::make_unique<FewFreeKeycodes>(c.freeKeycodes) : nullptr;
        RecordingXterm xterm;
        ASSERT_TRUE(xterm.waitUntilReady());
        quint32 window = 0;
        ASSERT_TRUE(test::waitUntil([&] { return (window = windowOfProcess(xterm.pid())) != 0; }));
        typeIntoHeldWindow({ xterm.pid(), window, [&] { return QString::fromUtf8(xterm.received()); } }, c.dictations);
    }
}

// An xterm that does not answer pings, held still for long (8 s, much
// longer than typing takes) as a short text is typed into it: the keys that
// carry the letters its layout lacks keep them until it has read them, and
// what it gets once it goes on is exactly the text.
TEST_F(StalledTarget, AnXtermHeldStillLongGetsTheLettersItsLayoutLacks)
{
    KeyInjector::shared().giveBackBorrowedKeys();
    // An xterm that ends as it starts (seen once on a loaded machine, before
    // its shell had made its file) is started again.
    std::unique_ptr<RecordingXterm> started;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        auto candidate = std::make_unique<RecordingXterm>();
        if (candidate->waitUntilReady())
            started = std::move(candidate);
    }
    ASSERT_TRUE(started);
    RecordingXterm& xterm = *started;
    quint32 window = 0;
    ASSERT_TRUE(test::waitUntil([&] { return (window = windowOfProcess(xterm.pid())) != 0; }));
    requestActivation(window);
    ASSERT_TRUE(test::waitUntil([&] { return X11Workspace().activeWindow().id == window && holdsInputFocus(window); }));

    const QString text = QString::fromUtf8("Dnes je hezky a Zdeňka jde ven, řekla Šárka.");
    HeldStill held(xterm.pid());
    ASSERT_TRUE(held.isHeld());
    QObject context;
    QTimer::singleShot(8000, &context, [&] { held.goOn(); });
    auto typing = test::launch(KeyInjector::shared().typeText(text));
    ASSERT_TRUE(test::waitUntil([&] { return typing->has_value(); }));
    EXPECT_TRUE((*typing)->complete()) << (*typing)->typed << " of " << (*typing)->total;
    EXPECT_FALSE((*typing)->mayDiffer);
    // The full stop is the last key.
    EXPECT_TRUE(test::waitUntil([&] { return !held.isHeld() && xterm.received().endsWith('.'); }));
    EXPECT_EQ(xterm.received().toStdString(), text.toUtf8().toStdString());
}

// A typing that stands in for a paste (the clipboard is too large to keep)
// into a Qt window that is held still after the first round of keys, with
// more letters outside the layout than free keycodes: the window closes, or
// the focus moves to another window, before the next round. Nothing goes to
// the other window; the result and the log say how much was typed, and what
// was not typed waits on the clipboard.
TEST_F(StalledTarget, ATypingStopsWhenItsWindowClosesOrLosesTheFocus)
{
    enum class Leaving { closes, losesTheFocus };
    for (const Leaving leaving : { Leaving::closes, Leaving::losesTheFocus }) {
        SCOPED_TRACE(leaving == Leaving::closes ? "the window closes" : "the focus moves");
        KeyInjector::shared().giveBackBorrowedKeys();
        test::LogCapture logs;
        FewFreeKeycodes few(3);
        TargetProcess editor(QStringLiteral("Editor"));
        TargetProcess other(QStringLiteral("Other"));
        ASSERT_TRUE(editor.windowId && other.windowId);
        holdUnkeptClipboard(other);
        ASSERT_TRUE(activate(editor));
        TextInserter& inserter = TextInserter::shared();
        const TargetWindow target = inserter.activeWindow();
        ASSERT_EQ(target.id, editor.windowId);

        const QString text = QString::fromUtf8("Příliš žluťoučký kůň úpěl ďábelské ódy.");
        HeldStill held(editor.pid);
        ASSERT_TRUE(held.isHeld());
        Insertion inserting;
        startTypingIntoHeldWindow(target, text, inserting);
        ASSERT_FALSE(HasFatalFailure());
        if (leaving == Leaving::closes) {
            ::kill(pid_t(editor.pid), SIGKILL);
        } else {
            ASSERT_TRUE(activate(other));
            held.goOn();
        }

        ASSERT_TRUE(test::waitUntil([&] { return inserting->has_value(); }));
        const InsertionResult& result = **inserting;
        EXPECT_EQ(other.text(), QString());
        EXPECT_EQ(other.keys(), QString());
        expectTheRestOnTheClipboard(result, text, other, logs);
        const QString typed = text.left(result.typedCharacters);
        if (leaving == Leaving::losesTheFocus) {
            // The window goes on: it shows exactly what was typed.
            EXPECT_TRUE(test::waitUntil([&] { return editor.text() == typed; })) << editor.text().toStdString();
        }
        EXPECT_EQ(other.text(), QString()) << "nothing went to the other window later";
        EXPECT_TRUE(test::waitUntil([&] { return !inserter.isRestorePending(); }));
    }
}

// What meets a long typing between two rounds of keys: another program
// takes the keyboard, an unmanaged window takes the focus, the user holds
// Ctrl (it would turn the letters into shortcuts), or the user holds one of
// this program's own global shortcuts (its key monitor holds the keyboard
// until the key is let go), or this program takes a key the text types, as a
// panel of its own takes bare keys (the typed key goes to its key monitor).
enum class Intrusion { keyboardGrab, unmanagedFocus, controlHeld, ownShortcutHeld, ownKeyTyped };

const char* nameOf(Intrusion intrusion)
{
    switch (intrusion) {
    case Intrusion::keyboardGrab:
        return "another program takes the keyboard";
    case Intrusion::unmanagedFocus:
        return "an unmanaged window takes the focus";
    case Intrusion::controlHeld:
        return "the user holds Ctrl";
    case Intrusion::ownShortcutHeld:
        return "the user holds one of the program's own shortcuts";
    case Intrusion::ownKeyTyped:
        return "the program takes a key the text types";
    }
    return "";
}

// A typing that stands in for a paste (the clipboard is too large to keep)
// into `target`, held still after its first round of keys, meets `intrusion`
// before the next one. No key goes anywhere else, and the count is what the
// window got: a grab or a lost focus stops the typing with the rest on the
// clipboard; a held Ctrl or shortcut key makes it wait (the shortcut is
// reported once, and no typed key goes to the program), and once the key is
// let go the window gets the whole text as text. A round of which a key went
// to the program's own key monitor is not counted: the typing stops there.
void typeThroughIntrusion(const TypingTarget& target, Intrusion intrusion)
{
    KeyInjector::shared().giveBackBorrowedKeys();
    test::LogCapture logs;
    // The program's own key monitor takes F9, as it takes a global shortcut.
    X11GlobalKeyMonitor keyboardOfTheSession;
    int reported = 0;
    QObject::connect(&keyboardOfTheSession, &GlobalKeyMonitor::keyPressed, [&](KeyPress) { ++reported; });
    const auto take = [&](xcb_keysym_t keysym) {
        const KeyInfo* key = keyInfoForKeysym(keysym);
        return key && keyboardOfTheSession.setTakenKeys({ KeyCombo { key->virtualKey, 0, false } }).isEmpty();
    };
    if (intrusion == Intrusion::ownShortcutHeld || intrusion == Intrusion::ownKeyTyped)
        ASSERT_TRUE(keyboardOfTheSession.start());
    if (intrusion == Intrusion::ownShortcutHeld)
        ASSERT_TRUE(take(f9Keysym));
    FewFreeKeycodes few(3);
    TargetProcess other(QStringLiteral("Other"));
    ASSERT_TRUE(other.windowId);
    holdUnkeptClipboard(other);
    requestActivation(target.window);
    ASSERT_TRUE(
        test::waitUntil([&] { return X11Workspace().activeWindow().id == target.window && holdsInputFocus(target.window); }));
    TextInserter& inserter = TextInserter::shared();
    const TargetWindow window = inserter.activeWindow();
    ASSERT_EQ(window.id, target.window);

    const QString text = QString::fromUtf8("Příliš žluťoučký kůň úpěl ďábelské ódy, řekl Zdeněk");
    HeldStill held(target.pid);
    ASSERT_TRUE(held.isHeld());
    Insertion inserting;
    startTypingIntoHeldWindow(window, text, inserting);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::unique_ptr<KeyboardGrab> grab;
    std::unique_ptr<UnmanagedPopup> popup;
    std::unique_ptr<HeldKey> heldKey;
    switch (intrusion) {
    case Intrusion::keyboardGrab:
        grab = std::make_unique<KeyboardGrab>();
        ASSERT_TRUE(grab->isHeld());
        break;
    case Intrusion::unmanagedFocus:
        popup = std::make_unique<UnmanagedPopup>();
        ASSERT_TRUE(popup->isOpen() && popup->hasFocus());
        break;
    case Intrusion::controlHeld:
        heldKey = std::make_unique<HeldKey>(controlKeysym);
        ASSERT_TRUE(heldKey->isHeld());
        break;
    case Intrusion::ownShortcutHeld:
        heldKey = std::make_unique<HeldKey>(f9Keysym);
        ASSERT_TRUE(heldKey->isHeld());
        break;
    case Intrusion::ownKeyTyped:
        ASSERT_TRUE(take('k'));
        break;
    }
    held.goOn();

    if (heldKey) {
        const QString waiting = intrusion == Intrusion::controlHeld
            ? QStringLiteral("[KeyInjector] A modifier key is held; the typing waits for its release")
            : QStringLiteral("[KeyInjector] One of this program's own shortcut keys is held; the typing waits for its release");
        ASSERT_TRUE(test::waitUntil([&] { return logs.contains(waiting) || inserting->has_value(); }));
        EXPECT_FALSE(inserting->has_value()) << "no key goes out while the key is held";
        if (intrusion == Intrusion::ownShortcutHeld)
            EXPECT_TRUE(test::waitUntil([&] { return reported > 0; })) << "the shortcut does its job meanwhile";
        heldKey->release();
    }
    ASSERT_TRUE(test::waitUntil([&] { return inserting->has_value(); }));
    const InsertionResult& result = **inserting;
    if (heldKey) {
        EXPECT_EQ(result.outcome, InsertionOutcome::inserted);
        EXPECT_TRUE(test::waitUntil([&] { return target.received() == text; })) << target.received().toStdString();
        if (intrusion == Intrusion::ownShortcutHeld)
            EXPECT_EQ(reported, 1) << "no typed key went to the program's own key monitor";
        return;
    }
    // The first round reached the window: the count is what it shows.
    expectTheRestOnTheClipboard(result, text, other, logs);
    const QString typed = text.left(result.typedCharacters);
    if (intrusion == Intrusion::ownKeyTyped) {
        // The round that met the taken key went out in part to the window,
        // in part to the program itself: none of it counts.
        EXPECT_TRUE(test::waitUntil([&] { return reported > 0; })) << "the typed key went to the program's own key monitor";
        EXPECT_TRUE(test::waitUntil([&] {
            return target.received().startsWith(typed) && target.received().size() > typed.size();
        })) << target.received().toStdString();
        EXPECT_TRUE(test::waitUntil([&] { return !inserter.isRestorePending(); }));
        return;
    }
    OtherClient& elsewhere = grab ? static_cast<OtherClient&>(*grab) : *popup;
    EXPECT_EQ(elsewhere.keysReceived(), 0) << "no key went to the program that took the keyboard or the focus";
    EXPECT_TRUE(test::waitUntil([&] { return target.received() == typed; })) << target.received().toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return !inserter.isRestorePending(); }));
}

const Intrusion intrusions[] = { Intrusion::keyboardGrab, Intrusion::unmanagedFocus, Intrusion::controlHeld };

TEST_F(StalledTarget, AQtWindowsTypingSendsNoKeyElsewhereNorWithAHeldModifier)
{
    for (const Intrusion intrusion : intrusions) {
        SCOPED_TRACE(nameOf(intrusion));
        TargetProcess editor(QStringLiteral("Editor"));
        ASSERT_TRUE(editor.windowId);
        typeThroughIntrusion({ editor.pid, editor.windowId, [&] { return editor.text(); } }, intrusion);
    }
}

TEST_F(StalledTarget, AnXtermsTypingSendsNoKeyElsewhereNorWithAHeldModifier)
{
    for (const Intrusion intrusion : intrusions) {
        SCOPED_TRACE(nameOf(intrusion));
        RecordingXterm xterm;
        ASSERT_TRUE(xterm.waitUntilReady()) << xterm.describe();
        quint32 window = 0;
        ASSERT_TRUE(test::waitUntil([&] { return (window = windowOfProcess(xterm.pid())) != 0; }));
        typeThroughIntrusion({ xterm.pid(), window, [&] { return QString::fromUtf8(xterm.received()); } }, intrusion);
    }
}

// While the typing waits between two rounds, the user holds one of the
// program's own global shortcuts for a while: outside a typing that key just
// does its job, and here too the typing only waits for it, then goes on. A
// key of the text that the program takes itself (its grab holds the
// keyboard for the while of that key's press) stops the typing as a grab
// met during a round does, whichever window it types into.
TEST_F(StalledTarget, ATypingWaitsWhileTheUserHoldsOneOfTheProgramsOwnShortcuts)
{
    enum class Target { qtWindow, xterm };
    const std::pair<Target, Intrusion> cases[] = { { Target::qtWindow, Intrusion::ownShortcutHeld },
                                                   { Target::xterm, Intrusion::ownShortcutHeld },
                                                   { Target::qtWindow, Intrusion::ownKeyTyped } };
    for (const auto& [kind, intrusion] : cases) {
        SCOPED_TRACE(kind == Target::qtWindow ? "a Qt window" : "an xterm");
        SCOPED_TRACE(nameOf(intrusion));
        if (kind == Target::qtWindow) {
            TargetProcess editor(QStringLiteral("Editor"));
            ASSERT_TRUE(editor.windowId);
            typeThroughIntrusion({ editor.pid, editor.windowId, [&] { return editor.text(); } }, intrusion);
            continue;
        }
        RecordingXterm xterm;
        ASSERT_TRUE(xterm.waitUntilReady()) << xterm.describe();
        quint32 window = 0;
        ASSERT_TRUE(test::waitUntil([&] { return (window = windowOfProcess(xterm.pid())) != 0; }));
        typeThroughIntrusion({ xterm.pid(), window, [&] { return QString::fromUtf8(xterm.received()); } }, intrusion);
    }
}

// A terminal with paste keys that is busy at the paste (held still until
// the program has given up waiting for its fetch) handles the paste chord
// once it goes on: it gets the text once, and nothing of the user's own
// clipboard or primary selection, which come back after its late fetch.
TEST_F(StalledTarget, ATerminalBusyAtThePasteGetsTheTextOnceAndNothingOfTheUsersSelection)
{
    test::LogCapture logs;
    TargetProcess other(QStringLiteral("Other"));
    ASSERT_TRUE(other.windowId);
    other.setClipboard(QStringLiteral("OLD-CLIPBOARD"));
    other.setText(QStringLiteral("OLD-PRIMARY"));
    other.select(0, 11);
    ASSERT_TRUE(test::waitUntil(
        [] { return !QGuiApplication::clipboard()->ownsClipboard() && !QGuiApplication::clipboard()->ownsSelection(); }));
    RecordingXterm xterm;
    ASSERT_TRUE(xterm.waitUntilReady()) << xterm.describe();
    quint32 window = 0;
    ASSERT_TRUE(test::waitUntil([&] { return (window = windowOfProcess(xterm.pid())) != 0; }));
    requestActivation(window);
    ASSERT_TRUE(test::waitUntil([&] { return X11Workspace().activeWindow().id == window && holdsInputFocus(window); }));
    TextInserter& inserter = TextInserter::shared();
    const TargetWindow target = inserter.activeWindow();
    ASSERT_EQ(target.id, window);

    const QString text = QStringLiteral("echo ahoj");
    HeldStill held(xterm.pid());
    ASSERT_TRUE(held.isHeld());
    auto inserting = test::launch(inserter.insert(text, target, ClipboardAfterInsertion::restorePrevious));
    ASSERT_TRUE(test::waitUntil([&] { return inserting->has_value(); }));
    EXPECT_EQ((*inserting)->outcome, InsertionOutcome::notFetched);
    held.goOn();

    EXPECT_TRUE(test::waitUntil([&] {
        return logs.contains(QStringLiteral("fetched the pasted text late"))
            && logs.contains(QStringLiteral("[DictationManager] Restored original clipboard"));
    })) << logs.messages().join(QLatin1Char('\n')).toStdString();
    // A key typed now reaches the terminal after everything before it.
    auto marker = test::launch(KeyInjector::shared().typeText(QStringLiteral("#")));
    ASSERT_TRUE(test::waitUntil([&] { return marker->has_value(); }));
    EXPECT_TRUE(test::waitUntil([&] { return xterm.received().endsWith('#'); })) << xterm.received().toStdString();
    EXPECT_EQ(xterm.received().toStdString(), "echo ahoj#");
    EXPECT_EQ(other.clipboard().text, QStringLiteral("OLD-CLIPBOARD"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection), QStringLiteral("OLD-PRIMARY"));
}

} // namespace
