// Command mode end to end on a real X server (run by with-xvfb.sh: Xvfb,
// openbox, a private D-Bus session with the accessibility bus): text is
// selected in a small Qt window, xdotool holds the right Ctrl key while the
// instruction is "spoken", and the rewrite replaces the selection there. The
// keyboard, the windows, the clipboard, the accessibility bus and the paste
// keys are real; the Soniox stream and the rewriting service are fakes, and
// the engine's pauses run on the virtual clock.

#include "dictation/DictationTestSupport.h"
#include "core/localization/LocalizationManager.h"
#include "input/HotKeyManager.h"
#include "input/ShortcutManager.h"
#include "platform/AtspiAccessibility.h"
#include "platform/X11GlobalKeyMonitor.h"
#include "platform/X11KeyInjector.h"
#include "platform/X11Workspace.h"
#include "support/FakeAudioInput.h"
#include "support/FakeSonioxServer.h"
#include "support/X11TargetWindow.h"
#include "transcription/soniox/SonioxStreamingService.h"

#include "RealX11Input.h"
#include "Xdotool.h"

#include <QDirIterator>
#include <QGuiApplication>
#include <QProcess>
#include <QSet>

using namespace parlen;
using namespace parlen::test;

namespace {

class X11CommandMode : public DictationTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh";
        DictationTest::SetUp();
        withKeys(true, true);
        soniox.finalText = QStringLiteral("velkými písmeny");
        // The selection is still being read over the accessibility bus while the clock stands.
        input.trigger.startMonitoring();
        ASSERT_TRUE(input.trigger.isMonitoringAvailable());
    }
    void TearDown() override
    {
        input.trigger.stopMonitoring();
        EXPECT_TRUE(waitUntil([&] {
            pump();
            return !input.inserter.isRestorePending();
        }));
        DictationTest::TearDown();
    }

    // Lets real time and virtual time run together for a moment: the other
    // windows answer in real time, the engine's pauses are virtual.
    void pump()
    {
        advance(0.05);
        settle();
    }
    bool until(const std::function<bool()>& condition, int timeoutMs = eventWaitLimitMs)
    {
        return waitUntil([&] {
            pump();
            return condition();
        }, timeoutMs);
    }

    // Holds the command key over the selection for `seconds` of virtual time.
    void commandGesture(double seconds)
    {
        ASSERT_TRUE(keyDown(QStringLiteral("Control_R")));
        ASSERT_TRUE(until([&] { return engine->state() == S::commandWaiting; })) << "command mode started";
        advance(seconds);
        ASSERT_TRUE(keyUp(QStringLiteral("Control_R")));
    }

    RealX11Input input;
};

TEST_F(X11CommandMode, TheSelectionIsRewrittenInPlaceAndTheClipboardComesBack)
{
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(owner.windowId && editor.windowId);
    owner.setClipboard(QStringLiteral("stará schránka"));
    ASSERT_TRUE(activate(editor));
    editor.setText(QStringLiteral("Ahoj světe"));
    editor.select(5, 5);

    commandGesture(1.0);
    ASSERT_TRUE(until([&] { return editor.text() == QStringLiteral("Ahoj SVĚTE"); }))
        << "the editor holds: " << editor.text().toStdString();
    ASSERT_TRUE(until([&] { return engine->state() == S::idle && !input.inserter.isRestorePending(); }));

    ASSERT_EQ(rewriter.calls.size(), 1u);
    EXPECT_EQ(rewriter.calls[0].text, QStringLiteral("světe"));
    const TargetProcess::Clip clip = editor.clipboard();
    EXPECT_EQ(clip.text, QStringLiteral("stará schránka")) << "the clipboard is back";
    EXPECT_EQ(clip.picture, QStringLiteral("4x3#12ab34")) << "with its picture";
    ASSERT_FALSE(store.history().isEmpty());
    EXPECT_EQ(store.history().first().processedText, QStringLiteral("SVĚTE"));
}

TEST_F(X11CommandMode, WhenTheWindowIsGoneTheResultStaysOnTheClipboard)
{
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    auto editor = std::make_unique<TargetProcess>(QStringLiteral("Editor"));
    ASSERT_TRUE(owner.windowId && editor->windowId);
    owner.setClipboard(QStringLiteral("stará schránka"));
    ASSERT_TRUE(activate(*editor));
    editor->setText(QStringLiteral("Ahoj světe"));
    editor->select(5, 5);

    ASSERT_TRUE(keyDown(QStringLiteral("Control_R")));
    ASSERT_TRUE(until([&] { return engine->state() == S::commandWaiting; }));
    // The window closes while the user speaks; another one gets the focus.
    editor.reset();
    ASSERT_TRUE(activate(owner));
    advance(1.0);
    ASSERT_TRUE(keyUp(QStringLiteral("Control_R")));
    ASSERT_TRUE(until([&] { return engine->state() == S::idle; }));

    EXPECT_EQ(owner.text(), QString()) << "nothing was pasted into the other window";
    EXPECT_EQ(owner.clipboard().text, QStringLiteral("SVĚTE")) << "the result waits on the clipboard";
    EXPECT_EQ(toasts.infos, QStringList { L(LocalizedString::insertionLeftOnClipboard) });
}

// The same with the instruction streamed by the real Soniox client to a
// loopback service, from a microphone the test speaks into.
class X11CommandOverTheStream : public X11CommandMode {
protected:
    void SetUp() override
    {
        mic.sampleRate = 48000;
        sonioxServer.useFor(defaults);
        sonioxServer.tokensOnFinalize = { { QStringLiteral("velkými písmeny"), true } };
        X11CommandMode::SetUp();
    }

    // The audio files anywhere in the program's places (the home folder
    // with the documents and the data, the runtime folder).
    static QSet<QString> audioFiles()
    {
        QSet<QString> found;
        for (const char* place : { "HOME", "XDG_RUNTIME_DIR" }) {
            QDirIterator files(qEnvironmentVariable(place),
                               { QStringLiteral("*.wav"), QStringLiteral("*.pcm"), QStringLiteral("*.m4a") },
                               QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (files.hasNext())
                found.insert(files.next());
        }
        return found;
    }

    // Recordings are deleted for real.
    struct DeletingRecorder : FakeAudioRecorder {
        void deleteRecordingFile(const QUrl& url) override
        {
            FakeAudioRecorder::deleteRecordingFile(url);
            QFile::remove(url.toLocalFile());
        }
    } deletingRecorder;
    ScopedInstall<AudioRecorder> installDeletingRecorder { deletingRecorder };
    FakeAudioInput mic;
    ScopedInstall<AudioInput> installMic { mic };
    FakeSonioxServer sonioxServer;
    SonioxStreamingService sonioxClient;
    ScopedInstall<SonioxService> installSonioxClient { sonioxClient };
};

// A command the user spoke and then typed into with the command key held
// (Ctrl+C) is not carried out: the selection stays as it is and the user is
// told. Neither it nor a command carried out leaves a recording behind: an
// instruction is no dictation.
TEST_F(X11CommandOverTheStream, ACommandLeavesNoRecordingBehindAndOneTypedIntoIsNotCarriedOut)
{
    for (const bool typed : { true, false }) {
        SCOPED_TRACE(typed ? "typed into" : "carried out");
        toasts.infos.clear();
        rewriter.calls.clear();
        const QSet<QString> before = audioFiles();
        TargetProcess editor(QStringLiteral("Editor"));
        ASSERT_TRUE(editor.windowId);
        ASSERT_TRUE(activate(editor));
        editor.setText(QStringLiteral("Ahoj světe"));
        editor.select(5, 5);

        ASSERT_TRUE(keyDown(QStringLiteral("Control_R")));
        ASSERT_TRUE(until([&] { return engine->state() == S::commandWaiting && sonioxClient.isStreaming(); }))
            << logs.messages().join(u'\n').toStdString();
        ASSERT_TRUE(mic.lastCapture() && !mic.lastCapture()->isStopped());
        mic.lastCapture()->feed(tone(440, 1.0, 48000));
        advance(1.0);
        if (typed) {
            ASSERT_TRUE(tapKey(QStringLiteral("c")));
            ASSERT_TRUE(until([&] { return editor.clipboard().text == QStringLiteral("světe"); })) << "Ctrl+C copied";
        }
        ASSERT_TRUE(keyUp(QStringLiteral("Control_R")));
        ASSERT_TRUE(until(
            [&] { return engine->state() == S::idle && !sonioxClient.isStreaming() && !input.inserter.isRestorePending(); }));
        advance(1.0);
        settle();

        if (typed) {
            EXPECT_EQ(editor.text(), QStringLiteral("Ahoj světe"));
            EXPECT_EQ(editor.selected(), QStringLiteral("světe"));
            EXPECT_TRUE(rewriter.calls.empty());
            EXPECT_EQ(toasts.infos, QStringList { L(LocalizedString::commandKeyTypingTitle) })
                << "the user is not told why the command came to nothing";
        } else {
            EXPECT_TRUE(until([&] { return editor.text() == QStringLiteral("Ahoj SVĚTE"); })) << editor.text().toStdString();
        }
        EXPECT_EQ(audioFiles() - before, QSet<QString>()) << "a recording is left behind with nothing pointing at it";
    }
}

} // namespace
