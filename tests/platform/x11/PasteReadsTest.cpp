// What a paste's reader was given, on a real X server (run by with-xvfb.sh):
// only a request this program answers with the text counts as the target's
// fetch (not the list of formats, not a format it refuses, which GTK asks for
// first), and after the paste the user's clipboard is the clipboard again for
// the window dictated into, which keeps the list of formats of the owner it
// last saw (Qt and GTK do) until a new one is announced.

#include "platform/Clipboard.h"
#include "platform/KeyInjector.h"
#include "platform/X11Workspace.h"
#include "processing/TextInserter.h"
#include "support/ChildWindow.h"
#include "support/Coroutines.h"
#include "support/InsertionOutcomePrinter.h"
#include "support/LogCapture.h"
#include "support/PasteFetchWait.h"
#include "support/ProgramTime.h"
#include "support/ScopedEnvironment.h"
#include "support/Wait.h"
#include "support/X11PasteKeys.h"
#include "support/X11TargetWindow.h"

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <optional>

using namespace parlen;
using namespace parlen::test;

namespace {

// A GTK 3 text view in an X11 window (target/gtk_x11_paste_window.py).
class GtkX11Window : public ChildWindow {
public:
    explicit GtkX11Window(const QStringList& options = {})
        : ChildWindow(QStringLiteral("/usr/bin/python3"), QStringList { QStringLiteral(PARLEN_GTK_X11_PASTE_WINDOW) } + options)
    {
    }
    QString text() { return decoded(request(QStringLiteral("text"), QStringLiteral("text"))); }
    QString pictures() { return decoded(request(QStringLiteral("pictures"), QStringLiteral("pictures"))); }
    // What each paste saw of the clipboard.
    QString pastes() { return decoded(request(QStringLiteral("pastes"), QStringLiteral("pastes"))); }
    // True once the window has stopped after asking for its own format.
    bool hasStopped() { return !next(QStringLiteral("asked")).isEmpty(); }
};

// The clipboard program of ClipboardFollower.cpp, here a plain requester:
// its window names its client.
class Requester : public ChildWindow {
public:
    Requester() : ChildWindow(QStringLiteral(PARLEN_X11_CLIPBOARD_FOLLOWER), {}) { }
    QString read() { return decoded(request(QStringLiteral("read"), QStringLiteral("read"))); }
    // What the clipboard's owner answered a request for `target` with; empty when it refused.
    QString fetch(const QString& target, bool multiple)
    {
        return decoded(request((multiple ? QStringLiteral("fetchmultiple ") : QStringLiteral("fetch ")) + target,
                               QStringLiteral("fetched")));
    }
};

// Counts the selection requests for `target` that reach this program's X
// connection, as this program handles them.
class RequestsFor : public QAbstractNativeEventFilter {
public:
    explicit RequestsFor(const char* target)
    {
        x11::Connection* connection = x11::Connection::shared();
        m_target = connection ? connection->atom(target) : 0;
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~RequestsFor() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if (eventType == "xcb_generic_event_t" && event && (event->response_type & 0x7f) == XCB_SELECTION_REQUEST
            && reinterpret_cast<const xcb_selection_request_event_t*>(event)->target == m_target)
            ++count;
        return false;
    }
    int count = 0;

private:
    quint32 m_target = 0;
};

class X11PasteReads : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh";
        ASSERT_TRUE(X11Workspace().isAvailable());
        ASSERT_TRUE(owner.windowId);
    }
    void TearDown() override
    {
        EXPECT_TRUE(runProgramTime(clock, Milliseconds(60'000), [] { return !TextInserter::shared().isRestorePending(); }));
    }

    // The user has copied a text with a picture.
    void userCopies()
    {
        owner.setClipboard(earlierClipboard);
        ASSERT_TRUE(test::waitUntil([] { return !QGuiApplication::clipboard()->ownsClipboard(); }));
    }
    bool clipboardIsBack()
    {
        return QGuiApplication::clipboard()->text(QClipboard::Clipboard) == earlierClipboard && !inserter.isRestorePending();
    }

    const QString earlierClipboard = QStringLiteral("stará schránka");
    const QString picture = QStringLiteral("4x3#12ab34");
    TargetProcess owner { QStringLiteral("Clipboard owner") };
    // The windows here fetch what is pasted into them: the program waits
    // for their fetch however long the test holds them.
    LongPasteFetchWait longWait;
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    KeysWithAMomentBefore keys;
    ScopedInstall<KeyInjector> installKeys { keys };
    TextInserter& inserter = TextInserter::shared();
    test::LogCapture logs;
};

// A request counts as a read of this program's text exactly when Qt answers
// it with the text: under the text's X names, alone or in a request of
// several (MULTIPLE); not for the list of formats or the time of the
// ownership, not for a format it refuses.
TEST_F(X11PasteReads, OnlyARequestAnsweredWithTheTextCountsAsARead)
{
    // Plain ASCII: Qt answers STRING and TEXT in Latin-1, the others in UTF-8.
    const QString text = QStringLiteral("Dobry den");
    const struct {
        const char* target;
        bool multiple;
        bool answered;
    } cases[] = {
        { "UTF8_STRING", false, true },
        { "STRING", false, true },
        { "TEXT", false, true },
        { "text/plain", false, true },
        { "UTF8_STRING", true, true },
        { "TARGETS", false, false },
        { "TIMESTAMP", false, false },
        { "GTK_TEXT_BUFFER_CONTENTS", false, false },
        { "text/plain;charset=utf-8", false, false },
        { "COMPOUND_TEXT", false, false },
        { "text/html", false, false },
        { "GTK_TEXT_BUFFER_CONTENTS", true, false },
    };
    Requester requester;
    ASSERT_TRUE(requester.windowId);
    const TargetWindow requesting { requester.windowId, requester.pid };
    Clipboard& clipboard = Clipboard::shared();
    clipboard.setText(text);
    ASSERT_TRUE(clipboard.holdsOwnContent());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.multiple ? " in MULTIPLE" : ""));
        const int reads = clipboard.readsBy(requesting).value_or(-1);
        const QString answer = requester.fetch(QString::fromLatin1(c.target), c.multiple);
        if (c.answered) {
            EXPECT_EQ(answer, text) << "Qt answered the request with the text";
            EXPECT_EQ(clipboard.readsBy(requesting), reads + 1) << "a request answered with the text is a read";
        } else {
            EXPECT_NE(answer, text) << "Qt did not answer with the text";
            EXPECT_EQ(clipboard.readsBy(requesting), reads) << "a request not answered with the text is no read";
        }
    }
}

// The program quits right after a paste, its restore of the user's
// clipboard still on its way. A clipboard program that read the dictation for
// itself, and offers its last copy once the owner goes, reads what was put
// back before the program ends; the window the dictation was pasted into is
// not waited for.
TEST_F(X11PasteReads, AtTheQuitAClipboardProgramReadsWhatWasPutBackBeforeTheProgramEnds)
{
    Requester clipboardProgram;
    ASSERT_TRUE(clipboardProgram.windowId);
    for (const bool clipboardProgramReads : { false, true }) {
        SCOPED_TRACE(clipboardProgramReads ? "a clipboard program read the dictation" : "only the window read it");
        userCopies();
        TargetProcess window(QStringLiteral("Window"));
        ASSERT_TRUE(window.windowId);
        ASSERT_TRUE(activate(window));
        const TargetWindow target = inserter.activeWindow();
        const QString dictation = QStringLiteral("Dobrý den");
        const int chords = keys.chords;
        const auto result = test::launch(inserter.insert(dictation, target, ClipboardAfterInsertion::restorePrevious));
        ASSERT_TRUE(test::waitUntil([] { return Clipboard::shared().holdsOwnContent(); }));
        if (clipboardProgramReads)
            EXPECT_EQ(clipboardProgram.read(), dictation);
        ASSERT_TRUE(runProgramTime(clock, Milliseconds(60'000), [&] { return keys.chords > chords; }));
        EXPECT_TRUE(test::waitUntil([&] { return window.text() == dictation; }));
        ASSERT_TRUE(runProgramTime(clock, Milliseconds(60'000), [&] { return result->has_value(); }));
        ASSERT_TRUE(inserter.isRestorePending());

        const auto quitting = test::launch(inserter.finishRestoreBeforeQuit());
        ASSERT_TRUE(runProgramTime(clock, Milliseconds(60'000), [&] { return !inserter.isRestorePending(); }));
        if (!clipboardProgramReads) {
            EXPECT_TRUE(runProgramTime(clock, TextInserter::restorePollInterval * 2, [&] { return *quitting; }))
                << "the quit waited for the window the dictation was pasted into";
            continue;
        }
        runProgramTime(clock, QtClipboard::handOverLimit / 2);
        EXPECT_FALSE(*quitting) << "the program may end before the clipboard program has read what was put back";
        EXPECT_EQ(clipboardProgram.read(), earlierClipboard);
        EXPECT_TRUE(runProgramTime(clock, TextInserter::restorePollInterval * 3, [&] { return *quitting; }));
    }
}

// A GTK text view asks for its own format first, which this program refuses,
// and is busy at that moment; it asks for the text seconds later. Only then
// is the paste delivered: the view gets the dictated text, never the user's
// clipboard, the user is told it went in, and then the clipboard comes back.
TEST_F(X11PasteReads, ABusyGtkTextViewGetsTheTextAfterItsOwnFormatWasRefused)
{
    userCopies();
    std::optional<GtkX11Window> window;
    {
        const ScopedEnvironment x11("GDK_BACKEND", "x11");
        window.emplace(QStringList { QStringLiteral("--stop-after-own-format") });
    }
    ASSERT_TRUE(window->windowId) << "python3-gi and gir1.2-gtk-3.0 (scripts/setup-deps.sh)";
    requestActivation(window->windowId);
    ASSERT_TRUE(test::waitUntil([&] { return X11Workspace().activeWindow().id == window->windowId; }));
    const TargetWindow target = inserter.activeWindow();
    RequestsFor ownFormat("GTK_TEXT_BUFFER_CONTENTS");

    const QString text = QStringLiteral("Dobrý den");
    const int chords = keys.chords;
    const auto result = test::launch(inserter.insert(text, target, ClipboardAfterInsertion::restorePrevious));
    ASSERT_TRUE(test::waitUntil([] { return Clipboard::shared().holdsOwnContent(); }));
    ASSERT_TRUE(runProgramTime(clock, Milliseconds(60'000), [&] { return keys.chords > chords; }));
    ASSERT_TRUE(window->hasStopped());
    ASSERT_TRUE(test::waitUntil([&] { return ownFormat.count > 0; })) << "the view's request for its own format came";
    // The view is busy for a while; the program's time goes on.
    runProgramTime(clock, Milliseconds(2000));
    EXPECT_FALSE(result->has_value()) << "the paste counted as delivered before the view read any text";
    EXPECT_NE(QGuiApplication::clipboard()->text(QClipboard::Clipboard), earlierClipboard)
        << "the user's clipboard came back before the view read the text";
    ASSERT_EQ(::kill(pid_t(window->pid), SIGCONT), 0);

    EXPECT_TRUE(test::waitUntil([&] { return !window->text().isEmpty(); })) << "the view got nothing";
    ASSERT_TRUE(runProgramTime(clock, Milliseconds(60'000), [&] { return result->has_value(); }));
    EXPECT_EQ(window->text(), text) << "the view pasted the user's clipboard, or the text twice";
    EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted) << logs.messages().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(runProgramTime(clock, Milliseconds(60'000), [&] { return clipboardIsBack(); }));
    EXPECT_EQ(owner.clipboard().picture, picture);
}

// The user had copied a picture; a dictation is pasted into a Qt or a GTK
// window, and the user then pastes there again: the picture goes in (the
// window learnt that the clipboard has a new owner, which offers it).
TEST_F(X11PasteReads, TheWindowDictatedIntoPastesTheUsersPictureAfterwards)
{
    for (const bool gtk : { false, true }) {
        SCOPED_TRACE(gtk ? "GTK window" : "Qt window");
        logs.clear();
        userCopies();
        std::unique_ptr<TargetProcess> qtWindow;
        std::unique_ptr<GtkX11Window> gtkWindow;
        if (gtk) {
            const ScopedEnvironment x11("GDK_BACKEND", "x11");
            gtkWindow = std::make_unique<GtkX11Window>();
        } else {
            qtWindow = std::make_unique<TargetProcess>(QStringLiteral("Qt window"), QStringList { QStringLiteral("--paste-picture") });
        }
        const quint32 windowId = gtk ? gtkWindow->windowId : qtWindow->windowId;
        const auto text = [&] { return gtk ? gtkWindow->text() : qtWindow->text(); };
        const auto pictures = [&] {
            return gtk ? gtkWindow->pictures() : decoded(qtWindow->request(QStringLiteral("pictures"), QStringLiteral("pictures")));
        };
        ASSERT_TRUE(windowId);
        requestActivation(windowId);
        ASSERT_TRUE(test::waitUntil([&] { return X11Workspace().activeWindow().id == windowId; }));
        const TargetWindow target = inserter.activeWindow();

        const QString dictation = QStringLiteral("Dobrý den");
        const int chords = keys.chords;
        const auto result = test::launch(inserter.insert(dictation, target, ClipboardAfterInsertion::restorePrevious));
        ASSERT_TRUE(test::waitUntil([] { return Clipboard::shared().holdsOwnContent(); }));
        ASSERT_TRUE(runProgramTime(clock, Milliseconds(60'000), [&] { return keys.chords > chords; }));
        EXPECT_TRUE(test::waitUntil([&] { return text() == dictation; })) << text().toStdString();
        ASSERT_TRUE(runProgramTime(clock, Milliseconds(60'000), [&] { return result->has_value(); }));
        EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted);
        ASSERT_TRUE(runProgramTime(clock, Milliseconds(60'000), [&] { return clipboardIsBack(); }));

        ASSERT_TRUE(keys.paste(target));
        EXPECT_TRUE(test::waitUntil([&] { return pictures() == picture; }))
            << "the second paste gave the picture " << pictures().toStdString() << " and the text " << text().toStdString()
            << (gtk ? " (the pastes saw: " + gtkWindow->pastes().toStdString() + ")" : std::string()) << "; formats offered: " << [] {
                   QStringList formats;
                   if (const QMimeData* data = QGuiApplication::clipboard()->mimeData())
                       for (const QString& format : data->formats())
                           formats << format + QLatin1Char(' ') + QString::number(data->data(format).size());
                   return formats.join(QStringLiteral(", ")).toStdString();
               }() << "\n" << logs.messages().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(text(), dictation);
    }
}

} // namespace
