// A command's result that comes while the user types in another window, on
// a real X server (with-xvfb.sh: Xvfb, openbox, the accessibility bus): text
// is selected in editor A, the command key (right Ctrl) is held through the
// key monitor while the instruction is spoken, and after the release the
// user clicks into editor C and types there, key by key through XTest. The
// result comes once the keyring gives the Soniox key, or after a slow
// rewrite. The windows, the focus, the clipboard, the accessibility bus, the
// keys and the Soniox client against its loopback service are real; the
// keyring and the rewriting service are doubles, and the engine's pauses run
// on the virtual clock.

#include "dictation/KeyWaitTestSupport.h"
#include "input/HotKeyManager.h"
#include "input/ShortcutManager.h"
#include "platform/AtspiAccessibility.h"
#include "platform/X11Connection.h"
#include "platform/X11GlobalKeyMonitor.h"
#include "platform/X11KeyInjector.h"
#include "platform/X11Workspace.h"
#include "support/PromptingKeyring.h"
#include "support/X11TargetWindow.h"

#include "RealX11Input.h"
#include "Xdotool.h"

#include <QGuiApplication>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <memory>

using namespace parlen;
using namespace parlen::test;
using namespace std::chrono_literals;

namespace {

// The user's own typing: key presses through XTest on a connection of the
// test's own, as a keyboard's reach the window in front.
class UsersKeyboard {
public:
    UsersKeyboard() : m_connection(x11::Connection::openOwn())
    {
        if (m_connection)
            m_symbols = xcb_key_symbols_alloc(m_connection->raw());
    }
    ~UsersKeyboard()
    {
        if (m_symbols)
            xcb_key_symbols_free(m_symbols);
    }
    UsersKeyboard(const UsersKeyboard&) = delete;
    UsersKeyboard& operator=(const UsersKeyboard&) = delete;

    bool isAvailable() const { return m_connection && m_connection->hasXTest() && m_symbols; }
    // Presses and lets go of the key of a lower-case letter.
    void type(char letter)
    {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(m_symbols, xcb_keysym_t(letter));
        const xcb_keycode_t code = codes ? codes[0] : 0;
        free(codes);
        ASSERT_NE(code, 0) << "no key for " << letter;
        xcb_connection_t* c = m_connection->raw();
        xcb_test_fake_input(c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        m_connection->sync();
    }

private:
    std::unique_ptr<x11::Connection> m_connection;
    xcb_key_symbols_t* m_symbols = nullptr;
};

class X11CommandFocus : public KeyWaitTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh";
        ASSERT_TRUE(user.isAvailable());
        KeyWaitTest::SetUp();
        // The trigger keys come from the keyboard of the session.
        hotKeys.stopMonitoring();
        input.trigger.startMonitoring();
        ASSERT_TRUE(input.trigger.isMonitoringAvailable());
        setMode(QStringLiteral("soniox"));
    }
    void TearDown() override
    {
        input.trigger.stopMonitoring();
        EXPECT_TRUE(waitUntil([&] {
            pump();
            return !input.inserter.isRestorePending();
        }));
        KeyWaitTest::TearDown();
    }

    // Real time and virtual time run together for a moment: the other
    // windows and the window manager answer in real time, the engine's
    // pauses are virtual.
    void pump()
    {
        clock.advance(5ms);
        settle();
    }
    bool until(const std::function<bool()>& condition)
    {
        return waitUntil([&] {
            pump();
            return condition();
        });
    }
    static quint32 inFront() { return X11Workspace().activeWindow().id; }

    UsersKeyboard user;
    RealX11Input input;
};

// "Ahoj svete" selected in editor A, a command spoken over it and let go; a
// second later the user clicks into editor C and types on. The result comes
// when the keyring gives the Soniox key, or after a slow rewrite, and the
// user types a key just as editor A is in front for the paste. The result
// goes over A's selection, once; then C is in front again, every key typed
// is in C, in order, and none in A; and a dictation pressed afterwards goes
// into C.
TEST_F(X11CommandFocus, TheResultGoesOverItsSelectionAndTheFocusAndTheKeysStayWithTheUser)
{
    struct Case {
        const char* name;
        bool keyWait;
    };
    const Case cases[] = { { "the command waits for its key", true }, { "no key wait, a slow rewrite", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<PromptingKeyring> keyring;
        std::optional<ScopedInstall<SecretStore>> installKeyring;
        if (c.keyWait) {
            keyring.emplace();
            installKeyring.emplace(*keyring);
            ASSERT_NO_FATAL_FAILURE(storeKeysIn(*keyring));
        } else {
            ASSERT_NO_FATAL_FAILURE(storeKeysIn(secrets));
        }
        rewriter.delay = c.keyWait ? Milliseconds(0) : Milliseconds(6000);
        rewriter.calls.clear();
        store.clearHistory();
        TargetProcess editorA(QStringLiteral("Editor A"));
        TargetProcess editorC(QStringLiteral("Editor C"));
        ASSERT_TRUE(editorA.windowId && editorC.windowId);
        editorA.setText(QStringLiteral("Ahoj svete"));
        ASSERT_TRUE(activate(editorA));
        editorA.select(0, 10);

        // The command over A's selection, let go after two seconds.
        ASSERT_TRUE(keyDown(QStringLiteral("Control_R")));
        ASSERT_TRUE(until([&] {
            return engine->state() == S::commandWaiting && (!keyring || keyring->waiting() >= 1) && mic.lastCapture()
                && !mic.lastCapture()->isStopped();
        })) << "the command listens" << (keyring ? " while the keyring asks" : "");
        mic.lastCapture()->feed(tone(440, 2.0, 48000));
        advance(2.0);
        ASSERT_TRUE(keyUp(QStringLiteral("Control_R")));
        advance(1.0);
        settle();

        // The user goes on in C.
        ASSERT_TRUE(activate(editorC));
        QString typed;
        for (const char letter : { 'a', 'b', 'c' }) {
            ASSERT_NO_FATAL_FAILURE(user.type(letter));
            typed += QLatin1Char(letter);
        }
        ASSERT_TRUE(waitUntil([&] { return editorC.text() == typed; })) << "C holds " << editorC.text().toStdString();
        if (keyring)
            keyring->unlock();

        // The user types on while the result comes: one key just as A is in
        // front for the paste, and others now and then.
        bool typedWhileAInFront = false;
        int rounds = 0;
        ASSERT_TRUE(until([&] {
            if (!typedWhileAInFront && inFront() == editorA.windowId) {
                user.type('x');
                typed += QLatin1Char('x');
                typedWhileAInFront = true;
            } else if (++rounds % 200 == 0 && typed.size() < 12) {
                user.type('d');
                typed += QLatin1Char('d');
            }
            return store.history().size() == 1 && engine->state() == S::idle && !input.inserter.isRestorePending();
        })) << "the command ended (the engine stays " << engine->stateRawValue().toStdString() << ")\n"
            << logs.messages().join(u'\n').toStdString();
        EXPECT_TRUE(typedWhileAInFront) << "A was never in front for the paste";
        ASSERT_EQ(rewriter.calls.size(), 1u);
        EXPECT_EQ(rewriter.calls[0].text, QStringLiteral("Ahoj svete")) << "the command acts on A's selection";

        EXPECT_EQ(inFront(), editorC.windowId) << "the window the user is in is in front again";
        // One more key, and once it has reached a window, every key before it has.
        ASSERT_NO_FATAL_FAILURE(user.type('z'));
        typed += QLatin1Char('z');
        ASSERT_TRUE(waitUntil([&] { return editorC.text().endsWith(QLatin1Char('z')) || editorA.text().endsWith(QLatin1Char('z')); }));
        EXPECT_EQ(editorA.text(), QStringLiteral("AHOJ SVETE")) << "the result goes over A's selection, once, and nothing else";
        EXPECT_EQ(editorC.text(), typed) << "every key the user typed is in C, in order";
        EXPECT_TRUE(editorC.hasFocus());

        // A dictation pressed now goes into the window the user is in.
        ASSERT_TRUE(keyDown(QStringLiteral("Super_R")));
        ASSERT_TRUE(until([&] { return engine->state() == S::recording && mic.lastCapture() && !mic.lastCapture()->isStopped(); }))
            << "the dictation records";
        mic.lastCapture()->feed(tone(440, 1.0, 48000));
        advance(1.0);
        ASSERT_TRUE(keyUp(QStringLiteral("Super_R")));
        ASSERT_TRUE(until([&] {
            return store.history().size() == 2 && engine->state() == S::idle && !input.inserter.isRestorePending();
        })) << logs.messages().join(u'\n').toStdString();
        EXPECT_EQ(editorC.text(), typed + QLatin1Char(' ') + dictationTextOf(1.0)) << "the dictation went into C";
        EXPECT_EQ(editorA.text(), QStringLiteral("AHOJ SVETE")) << "nothing more went into A";
        if (keyring) {
            EXPECT_EQ(keyring->readsOnInterfaceThread(), 0);
        }
    }
}

} // namespace
