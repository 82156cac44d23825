// A command's result that comes while the user types in another window, on
// a real X server (with-xvfb.sh: Xvfb, openbox, the accessibility bus): text
// is selected in editor A, the command key (right Ctrl) is held through the
// key monitor while the instruction is spoken, and after the release the
// user goes to editor C and types there, key by key through XTest, words,
// capitals and Ctrl shortcuts, through the moment the result comes. The
// rewrite answers late: a loopback chat service holds its answer until the
// test lets it go. The windows, the focus, the clipboard, the accessibility
// bus, the keys, the Soniox client against its loopback service and the
// rewriting client against its own are real; the keyring is in memory, and
// the engine's pauses run on the virtual clock.

#include "dictation/KeyWaitTestSupport.h"
#include "core/localization/LocalizationManager.h"
#include "platform/X11Connection.h"
#include "platform/X11Workspace.h"
#include "processing/TextProcessor.h"
#include "support/FakeHttpServer.h"
#include "support/X11TargetWindow.h"

#include "RealX11Input.h"
#include "Xdotool.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <memory>
#include <set>

using namespace parlen;
using namespace parlen::test;
using namespace std::chrono_literals;

namespace {

constexpr xcb_keysym_t shiftKey = 0xffe1; // Shift_L
constexpr xcb_keysym_t controlKey = 0xffe3; // Control_L

// The user's own typing: key presses through XTest on a connection of the
// test's own, as a keyboard's reach the window in front. What was typed is
// kept: the text it makes in a text field, and the chords the field sees.
class UsersKeyboard {
public:
    UsersKeyboard() : m_connection(x11::Connection::openOwn())
    {
        if (m_connection)
            m_symbols = xcb_key_symbols_alloc(m_connection->raw());
    }
    ~UsersKeyboard()
    {
        // Nothing stays held for the next test.
        if (isAvailable()) {
            for (const xcb_keysym_t key : std::set<xcb_keysym_t>(m_down))
                release(key);
        }
        if (m_symbols)
            xcb_key_symbols_free(m_symbols);
    }
    UsersKeyboard(const UsersKeyboard&) = delete;
    UsersKeyboard& operator=(const UsersKeyboard&) = delete;

    bool isAvailable() const { return m_connection && m_connection->hasXTest() && m_symbols; }

    void press(xcb_keysym_t keysym) { send(XCB_KEY_PRESS, keysym); }
    void release(xcb_keysym_t keysym) { send(XCB_KEY_RELEASE, keysym); }
    // Presses and lets go of the key of a lower-case letter, with Shift or
    // Ctrl when the user holds it.
    void type(char letter)
    {
        send(XCB_KEY_PRESS, xcb_keysym_t(letter));
        send(XCB_KEY_RELEASE, xcb_keysym_t(letter));
        const QString name = letter == ' ' ? QStringLiteral("Space") : QString(QLatin1Char(letter)).toUpper();
        if (m_down.count(controlKey)) {
            chords << QStringLiteral("Ctrl+") + name;
        } else if (m_down.count(shiftKey)) {
            chords << QStringLiteral("Shift+") + name;
            text += QChar::fromLatin1(letter).toUpper();
        } else {
            chords << name;
            text += QLatin1Char(letter);
        }
    }
    void type(const char* word)
    {
        for (const char* letter = word; *letter; ++letter)
            type(*letter);
    }
    void shortcut(xcb_keysym_t modifier, char letter)
    {
        press(modifier);
        type(letter);
        release(modifier);
    }

    // What the typing makes in a text field, and the chords it sees (as the
    // test window lists them).
    QString text;
    QStringList chords;

private:
    void send(uint8_t type, xcb_keysym_t keysym)
    {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(m_symbols, keysym);
        const xcb_keycode_t code = codes ? codes[0] : 0;
        free(codes);
        ASSERT_NE(code, 0) << "no key for " << keysym;
        xcb_test_fake_input(m_connection->raw(), type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        m_connection->sync();
        if (keysym == shiftKey || keysym == controlKey) {
            if (type == XCB_KEY_PRESS)
                m_down.insert(keysym);
            else
                m_down.erase(keysym);
        }
    }

    std::unique_ptr<x11::Connection> m_connection;
    xcb_key_symbols_t* m_symbols = nullptr;
    std::set<xcb_keysym_t> m_down;
};

QByteArray chatReply(const QString& content)
{
    const QJsonObject reply {
        { "choices",
          QJsonArray { QJsonObject { { "message", QJsonObject { { "role", "assistant" }, { "content", content } } } } } }
    };
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

class X11CommandFocus : public KeyWaitTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh";
        ASSERT_TRUE(user.isAvailable());
        ASSERT_TRUE(chat.isListening());
        KeyWaitTest::SetUp();
        // The trigger keys come from the keyboard of the session.
        hotKeys.stopMonitoring();
        input.trigger.startMonitoring();
        ASSERT_TRUE(input.trigger.isMonitoringAvailable());
        setMode(QStringLiteral("soniox"));
        ASSERT_NO_FATAL_FAILURE(storeKeysIn(secrets));
        // The rewrite goes to the loopback chat service.
        defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey), chat.baseUrl().toString());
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

    // A command spoken over A's selection and let go; its rewrite is asked
    // for, and the service holds its answer.
    void commandOver(TargetProcess& editorA)
    {
        chat.enqueue(HttpResponse::hold());
        ASSERT_TRUE(activate(editorA));
        ASSERT_TRUE(keyDown(QStringLiteral("Control_R")));
        ASSERT_TRUE(until([&] {
            return engine->state() == S::commandWaiting && mic.lastCapture() && !mic.lastCapture()->isStopped();
        })) << "the command listens";
        mic.lastCapture()->feed(tone(440, 2.0, 48000));
        advance(2.0);
        ASSERT_TRUE(keyUp(QStringLiteral("Control_R")));
        ASSERT_TRUE(until([&] { return chat.requests().size() == 1; })) << "the rewrite is asked for\n"
                                                                        << logs.messages().join(u'\n').toStdString();
        const QJsonObject request = QJsonDocument::fromJson(chat.requests().at(0).body).object();
        ASSERT_TRUE(QJsonDocument(request).toJson().contains("Ahoj svete")) << "the command acts on A's selection";
    }
    // The service answers now.
    void answer() { chat.releaseHeld(HttpResponse::json(200, chatReply(QStringLiteral("AHOJ SVETE")))); }
    bool commandEnded()
    {
        return store.history().size() == 1 && engine->state() == S::idle && !input.inserter.isRestorePending();
    }

    UsersKeyboard user;
    RealX11Input input;
    FakeHttpServer chat;
    TextProcessor rewriting;
    ScopedInstall<TextProcessor> installRewriting { rewriting };
};

// "Ahoj svete" selected in editor A, a command spoken over it and let go;
// the user goes to editor C and types on, words, capitals, Ctrl+S and Ctrl+W,
// Shift still held as the result comes, and on while it is delivered. C keeps the focus and holds exactly what was typed, every
// shortcut as it was pressed; A is as it was; the result waits on the
// clipboard and in the history, and the user is told which window it is for.
TEST_F(X11CommandFocus, AResultReadyWhileTheUserIsInAnotherWindowTakesNeitherTheFocusNorAKey)
{
    TargetProcess editorA(QStringLiteral("Editor A"));
    TargetProcess editorC(QStringLiteral("Editor C"));
    ASSERT_TRUE(editorA.windowId && editorC.windowId);
    editorA.setText(QStringLiteral("Ahoj svete"));
    editorA.select(0, 10);
    ASSERT_NO_FATAL_FAILURE(commandOver(editorA));

    ASSERT_TRUE(activate(editorC));
    user.type("ahoj ");
    user.shortcut(shiftKey, 'd');
    user.shortcut(controlKey, 's');
    user.type("ale");
    user.shortcut(controlKey, 'w');
    ASSERT_TRUE(waitUntil([&] { return editorC.text() == user.text; })) << "C holds " << editorC.text().toStdString();

    // Shift held as the result comes; a capital, a Ctrl shortcut and letters
    // while it is delivered.
    user.press(shiftKey);
    answer();
    ASSERT_TRUE(until([&] { return !rewriting.isProcessing(); })) << logs.messages().join(u'\n').toStdString();
    user.type('f');
    user.release(shiftKey);
    user.shortcut(controlKey, 's');
    user.type("gh");
    ASSERT_TRUE(until([&] { return commandEnded(); }))
        << "the command ended (the engine stays " << engine->stateRawValue().toStdString() << ")\n"
        << logs.messages().join(u'\n').toStdString();
    user.type(" ij");
    // One more key: once it has reached a window, every key before it has.
    user.type('z');
    ASSERT_TRUE(
        waitUntil([&] { return editorC.text().endsWith(QLatin1Char('z')) || editorA.text().endsWith(QLatin1Char('z')); }));

    EXPECT_EQ(inFront(), editorC.windowId) << "the window the user is in kept the focus";
    EXPECT_TRUE(editorC.hasFocus());
    EXPECT_EQ(editorC.text(), user.text) << "C holds exactly what was typed";
    EXPECT_EQ(editorC.keys(), user.chords.join(QLatin1Char(','))) << "every key reached C as it was pressed";
    EXPECT_EQ(editorA.text(), QStringLiteral("Ahoj svete")) << "A is as it was";
    EXPECT_EQ(editorA.selected(), QStringLiteral("Ahoj svete")) << "A's selection is as it was";
    EXPECT_EQ(editorA.keys(), QString()) << "no key reached A";
    EXPECT_EQ(editorC.clipboard().text, QStringLiteral("AHOJ SVETE")) << "the result waits on the clipboard";
    ASSERT_EQ(store.history().size(), 1);
    EXPECT_EQ(store.history().first().processedText, QStringLiteral("AHOJ SVETE"));
    EXPECT_EQ(toasts.infos, QStringList { L(LocalizedString::insertionLeftOnClipboard) });
    EXPECT_EQ(toasts.infoMessages, QStringList { L(LocalizedString::commandResultWindowLeft).arg(QStringLiteral("Editor A")) })
        << "the user is told which window the result is for";
}

// The same command with A still in front when the result comes: it goes over
// A's selection, once, and the user's clipboard comes back.
TEST_F(X11CommandFocus, AResultReadyWhileItsWindowIsInFrontGoesOverItsSelectionOnce)
{
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    TargetProcess editorA(QStringLiteral("Editor A"));
    ASSERT_TRUE(owner.windowId && editorA.windowId);
    owner.setClipboard(QStringLiteral("stará schránka"));
    editorA.setText(QStringLiteral("Ahoj svete"));
    editorA.select(0, 10);
    ASSERT_NO_FATAL_FAILURE(commandOver(editorA));
    answer();
    ASSERT_TRUE(until([&] { return commandEnded(); })) << logs.messages().join(u'\n').toStdString();

    EXPECT_EQ(inFront(), editorA.windowId);
    EXPECT_EQ(editorA.text(), QStringLiteral("AHOJ SVETE")) << "the result over A's selection, once";
    EXPECT_EQ(editorA.clipboard().text, QStringLiteral("stará schránka")) << "the user's clipboard is back";
    EXPECT_TRUE(toasts.infos.isEmpty());
    ASSERT_EQ(store.history().size(), 1);
    EXPECT_EQ(store.history().first().processedText, QStringLiteral("AHOJ SVETE"));
}

} // namespace
