// Typing into a window that falls behind with its events (a program busy
// saving, a loaded machine), on a real X server (with-xvfb.sh): the window
// is held still for a second as the typing starts, and what it shows once
// it goes on is exactly the typed text, characters outside the keyboard
// layout included, also when there are more of them than free keycodes and
// when a second text follows at once. The windows: a Qt window, which
// answers pings, and xterm, which does not. A window that closes, or loses
// the focus, while it is held still in the middle of a typing gets nothing
// more, and nothing goes to the window that has the focus then.

#include "platform/Clipboard.h"
#include "platform/KeyInjector.h"
#include "platform/X11Connection.h"
#include "platform/X11KeyInjector.h"
#include "platform/X11Workspace.h"
#include "processing/TextInserter.h"
#include "support/Coroutines.h"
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

// The top-level window of the program `pid`; 0 when it has none (yet).
quint32 windowOfProcess(qint64 pid)
{
    x11::Connection* connection = x11::Connection::shared();
    int format = 0;
    const std::optional<QByteArray> list = connection->property(connection->root(), connection->atom("_NET_CLIENT_LIST"), &format,
                                                                4 * 1024);
    if (!list || format != 32)
        return 0;
    for (qsizetype i = 0; i + 4 <= list->size(); i += 4) {
        quint32 window = 0;
        memcpy(&window, list->constData() + i, sizeof window);
        if (X11Workspace::describe(window).pid == pid)
            return window;
    }
    return 0;
}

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
        other.setLongClipboard(QtClipboard::snapshotSizeLimit + 1);
        ASSERT_TRUE(test::waitUntil([] { return !QGuiApplication::clipboard()->ownsClipboard(); }));
        ASSERT_TRUE(activate(editor));
        TextInserter& inserter = TextInserter::shared();
        const TargetWindow target = inserter.activeWindow();
        ASSERT_EQ(target.id, editor.windowId);

        const QString text = QString::fromUtf8("Příliš žluťoučký kůň úpěl ďábelské ódy.");
        HeldStill held(editor.pid);
        ASSERT_TRUE(held.isHeld());
        auto inserting = test::launch(inserter.insert(text, target, ClipboardAfterInsertion::restorePrevious));
        // The first round of keys has gone out; the next waits for the window.
        ASSERT_TRUE(test::waitUntil([&] { return keysBorrowed() || inserting->has_value(); }));
        ASSERT_FALSE(inserting->has_value());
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
        EXPECT_EQ(result.outcome, InsertionOutcome::partlyTyped);
        EXPECT_TRUE(result.focusLost);
        EXPECT_EQ(result.totalCharacters, text.size());
        ASSERT_GT(result.typedCharacters, 0);
        ASSERT_LT(result.typedCharacters, result.totalCharacters);
        const QString typed = text.left(result.typedCharacters);
        if (leaving == Leaving::losesTheFocus) {
            // The window goes on: it shows exactly what was typed.
            EXPECT_TRUE(test::waitUntil([&] { return editor.text() == typed; })) << editor.text().toStdString();
        }
        EXPECT_EQ(other.text(), QString()) << "nothing went to the other window later";
        EXPECT_TRUE(result.onClipboard);
        EXPECT_EQ(other.clipboard().text, text.mid(result.typedCharacters));
        EXPECT_TRUE(logs.contains(QStringLiteral("[TextInserter] %1 of %2 characters were typed before the window closed or lost "
                                                 "the focus; the rest is on the clipboard")
                                      .arg(result.typedCharacters)
                                      .arg(result.totalCharacters)))
            << logs.messages().join(QLatin1Char('\n')).toStdString();
        EXPECT_FALSE(logs.contains(QStringLiteral("The text was typed")));
        EXPECT_TRUE(test::waitUntil([&] { return !inserter.isRestorePending(); }));
    }
}

} // namespace
