// Realtime dictations dictated while the keyring has not given their key yet
// (its daemon slow or stopped, or its unlock prompt open; here the keyring's
// unlock prompt stays open until the test answers it). Whatever happens during
// the wait (a tap, another dictation, another window, a quit), every dictation
// keeps all its speech and its text goes nowhere else.
#include "KeyWaitTestSupport.h"

#include "base/Files.h"
#include "base/OwnThread.h"
#include "core/localization/LocalizationManager.h"
#include "input/TempAudioCleaner.h"

#include "support/PromptingKeyring.h"
#include "support/ScopedEnvironment.h"

#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace parlen;
using namespace parlen::test;
using namespace std::chrono_literals;

namespace {

// The keyring asks the user to unlock it for a read.
std::function<bool()> asking(const PromptingKeyring& keyring)
{
    return [&keyring] { return keyring.waiting() >= 1; };
}

// Holds every thread of the program's worker pool until `open`: work handed
// to the pool meanwhile (a recording written to disk) waits for it.
class WorkerGate {
public:
    void hold()
    {
        const int threads = workerPool().maxThreadCount();
        for (int i = 0; i < threads; ++i) {
            m_waiting.push_back(QtConcurrent::run(&workerPool(), [this] {
                ++m_running;
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_open; });
                --m_running;
            }));
        }
    }
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    int running() const { return m_running; }
    ~WorkerGate()
    {
        open();
        for (QFuture<void>& future : m_waiting)
            future.waitForFinished();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    std::atomic<int> m_running { 0 };
    std::vector<QFuture<void>> m_waiting;
};

// Let go, and a second later a tap of the key (shorter than the hold delay,
// as a user does who sees nothing happen): the service gets all the speech
// once the keyring answers.
TEST_F(KeyWaitTest, ATapAfterTheReleaseLeavesTheWaitingDictationAllItsSpeech)
{
    for (const RealtimeService& service : realtimeServices) {
        SCOPED_TRACE(service.name);
        PromptingKeyring keyring;
        ScopedInstall<SecretStore> installKeyring { keyring };
        ASSERT_NO_FATAL_FAILURE(storeKeysIn(keyring));
        setMode(QString::fromLatin1(service.mode));
        pasted.clear();
        store.clearHistory();
        const QList<double> before = audioPerConnection(service);

        ASSERT_NO_FATAL_FAILURE(holdAndSpeak(3.0, asking(keyring)));
        letGo();
        advance(1.0);
        tap();
        advance(2.0);
        keyring.unlock();
        ASSERT_NO_FATAL_FAILURE(runUntilDone(1));

        const QList<double> received = audioPerConnection(service).mid(before.size());
        double total = 0;
        for (double seconds : received)
            total += seconds;
        EXPECT_DOUBLE_EQ(total, 3.0) << "the service got all the speech, once";
        EXPECT_EQ(trimmed(pasted), QStringList { dictationTextOf(3.0) });
        ASSERT_EQ(store.history().size(), 1);
        EXPECT_EQ(store.history().first().originalText, dictationTextOf(3.0));
    }
}

// A dictation let go, a second one 0.8 s later, and the keyring answering
// after both (or while the second is still held): each is transcribed whole,
// and their texts go in in the order they were dictated.
TEST_F(KeyWaitTest, TwoDictationsDuringOneWaitAreEachWholeAndInOrder)
{
    struct Case {
        const char* name;
        bool secondHeldWhenTheKeyComes;
    };
    const Case cases[] = { { "both let go", false }, { "the second still held", true } };
    for (const RealtimeService& service : realtimeServices) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(service.name) + ", " + c.name);
            PromptingKeyring keyring;
            ScopedInstall<SecretStore> installKeyring { keyring };
            ASSERT_NO_FATAL_FAILURE(storeKeysIn(keyring));
            setMode(QString::fromLatin1(service.mode));
            pasted.clear();
            store.clearHistory();
            const QList<double> before = audioPerConnection(service);

            ASSERT_NO_FATAL_FAILURE(holdAndSpeak(3.0, asking(keyring)));
            letGo();
            advance(0.2);
            // Two seconds: one of them after the key came, while still held.
            ASSERT_NO_FATAL_FAILURE(holdAndSpeak(c.secondHeldWhenTheKeyComes ? 1.0 : 2.0, asking(keyring)));
            if (!c.secondHeldWhenTheKeyComes)
                letGo();
            advance(3.0);
            keyring.unlock();
            if (c.secondHeldWhenTheKeyComes) {
                // The key is still down: the second dictation goes on live.
                ASSERT_TRUE(waitUntil([&] {
                    clock.advance(10ms);
                    return engine->state() == S::recording && engine->isUsingRealtimeMode()
                        && (sonioxClient.isStreaming() || openAIClient.isStreaming());
                })) << logs.messages().join(u'\n').toStdString();
                ASSERT_TRUE(mic.lastCapture() && !mic.lastCapture()->isStopped());
                mic.lastCapture()->feed(tone(440, 1.0, 48000));
                advance(1.0);
                settle();
                letGo();
            }
            ASSERT_NO_FATAL_FAILURE(runUntilDone(2));

            QList<double> received = audioPerConnection(service).mid(before.size());
            received.removeAll(0.0);
            std::sort(received.begin(), received.end());
            EXPECT_EQ(received, (QList<double> { 2.0, 3.0 })) << "each dictation went out whole, once";
            EXPECT_EQ(trimmed(pasted), (QStringList { dictationTextOf(3.0), dictationTextOf(2.0) }))
                << "in the order they were dictated";
            ASSERT_EQ(store.history().size(), 2);
            QStringList recorded { store.history().at(0).originalText, store.history().at(1).originalText };
            recorded.sort();
            EXPECT_EQ(recorded, (QStringList { dictationTextOf(2.0), dictationTextOf(3.0) }));
        }
    }
}

// A command held over a selection a second after a dictation was let go
// while the keyring asks, and a dictation a second after a command was let
// go: neither waits for the other, and each is delivered whole, in its own
// window (the command's result on the clipboard, its window no longer in front).
class KeyWaitWithACommand : public KeyWaitTest, public ::testing::WithParamInterface<RealtimeService> {
protected:
    void during(bool commandFirst)
    {
        PromptingKeyring keyring;
        ScopedInstall<SecretStore> installKeyring { keyring };
        ASSERT_NO_FATAL_FAILURE(storeKeysIn(keyring));
        ASSERT_NO_FATAL_FAILURE(
            dictateAndCommandDuringOneWait(GetParam(), commandFirst, asking(keyring), [&] { keyring.unlock(); }));
        EXPECT_EQ(keyring.readsOnInterfaceThread(), 0) << "the interface never waits for the keyring";
    }
};

TEST_P(KeyWaitWithACommand, ACommandWhileADictationWaitsForItsKeyIsCarriedOutAfterIt)
{
    during(false);
}

TEST_P(KeyWaitWithACommand, ADictationWhileACommandWaitsForItsKeyIsDeliveredAfterIt)
{
    during(true);
}

// The command let go while the keyring asks, and the dictation a second later
// still held when the key comes: the command takes no focus from the editor
// the user dictates into, neither while the dictation is spoken nor after;
// its result waits on the clipboard, and the whole dictation goes into its
// editor.
TEST_P(KeyWaitWithACommand, ACommandTakesNoFocusFromADictationStillSpoken)
{
    const RealtimeService& service = GetParam();
    PromptingKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    ASSERT_NO_FATAL_FAILURE(storeKeysIn(keyring));
    setMode(QString::fromLatin1(service.mode));
    const TargetWindow commandEditor { 0x500001, 150, QStringLiteral("kwrite"), QStringLiteral("Kwrite"),
                                       QStringLiteral("Draft") };
    accessibility.selection = SelectedText { SelectedText::Status::ok, QStringLiteral("hello world") };

    workspace.active = commandEditor;
    ASSERT_NO_FATAL_FAILURE(holdCommandAndSpeak(2.0, asking(keyring)));
    letGoOfCommand();
    advance(0.4);
    workspace.active = editorWindow();
    ASSERT_NO_FATAL_FAILURE(holdAndSpeak(2.0, asking(keyring)));
    workspace.activations.clear();
    keyring.unlock();
    // The key is still down: the dictation goes on live, and the command's
    // result is ready meanwhile.
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(10ms);
        return engine->state() == S::recording && engine->isUsingRealtimeMode() && rewriter.calls.size() == 1;
    })) << logs.messages().join(u'\n').toStdString();
    mic.lastCapture()->feed(tone(440, 1.0, 48000));
    advance(1.0);
    settle();
    EXPECT_TRUE(workspace.activations.empty())
        << "the command took the focus from the editor the user dictates into while the dictation was still spoken";
    EXPECT_EQ(workspace.active.id, editorWindow().id) << "the editor the user dictates into lost the focus";
    letGo();
    ASSERT_NO_FATAL_FAILURE(runUntilDone(2));

    ASSERT_EQ(rewriter.calls.size(), 1u);
    EXPECT_EQ(rewriter.calls[0].prompt, DictationManager::buildCommandPrompt(dictationTextOf(2.0)))
        << "the command's whole instruction";
    QList<Delivered> into = delivered;
    for (Delivered& text : into)
        text.text = text.text.trimmed();
    EXPECT_EQ(into, (QList<Delivered> { { dictationTextOf(3.0), editorWindow().id } }))
        << "the whole dictation in its editor, and nothing of the command in the window the user is in";
    EXPECT_TRUE(workspace.activations.empty()) << "the command took the focus from the editor the user dictates into";
}

INSTANTIATE_TEST_SUITE_P(Services, KeyWaitWithACommand, ::testing::ValuesIn(realtimeServices),
                         [](const ::testing::TestParamInfo<RealtimeService>& info) { return std::string(info.param.name); });

// Dictated into an editor, let go, and the user moves on to a terminal while
// the keyring still asks: nothing reaches the terminal once the key comes.
TEST_F(KeyWaitTest, TheTextOfADictationWaitingForItsKeyGoesToNoOtherWindow)
{
    const TargetWindow terminal { 0x800001, 300, QStringLiteral("xterm"), QStringLiteral("XTerm"), QStringLiteral("bash") };
    for (const RealtimeService& service : realtimeServices) {
        SCOPED_TRACE(service.name);
        PromptingKeyring keyring;
        ScopedInstall<SecretStore> installKeyring { keyring };
        ASSERT_NO_FATAL_FAILURE(storeKeysIn(keyring));
        setMode(QString::fromLatin1(service.mode));
        pasted.clear();
        delivered.clear();
        toasts.infos.clear();
        store.clearHistory();
        workspace.active = editorWindow();

        ASSERT_NO_FATAL_FAILURE(holdAndSpeak(3.0, asking(keyring)));
        letGo();
        advance(1.2);
        workspace.active = terminal;
        advance(8.0);
        keyring.unlock();
        ASSERT_NO_FATAL_FAILURE(runUntilDone(1));

        QStringList intoTheTerminal;
        for (const Delivered& text : delivered) {
            if (text.window == terminal.id)
                intoTheTerminal << text.text;
        }
        EXPECT_TRUE(intoTheTerminal.isEmpty())
            << "the dictation spoken into the editor went into the terminal the user moved on to: \""
            << intoTheTerminal.join(u'|').toStdString() << "\"";
        ASSERT_EQ(store.history().size(), 1);
        EXPECT_EQ(store.history().first().originalText, dictationTextOf(3.0));
        if (!delivered.isEmpty()) {
            EXPECT_EQ(delivered.first().window, editorWindow().id);
            EXPECT_EQ(trimmed(pasted), QStringList { dictationTextOf(3.0) });
        } else {
            // Left on the clipboard, and the user is told.
            EXPECT_TRUE(pasted.isEmpty());
            EXPECT_EQ(clipboard.text().value_or(QString()).trimmed(), dictationTextOf(3.0));
            EXPECT_TRUE(toasts.infos.contains(L(LocalizedString::insertionLeftOnClipboard)))
                << toasts.infos.join(u'|').toStdString();
        }
    }
}

// Let go while the keyring asks, and the computer sleeps meanwhile: the
// stuck dictation is given up at the wake, but its speech is not.
TEST_F(KeyWaitTest, AWakeFromSleepDuringTheWaitKeepsTheSpeech)
{
    for (const RealtimeService& service : realtimeServices) {
        SCOPED_TRACE(service.name);
        PromptingKeyring keyring;
        ScopedInstall<SecretStore> installKeyring { keyring };
        ASSERT_NO_FATAL_FAILURE(storeKeysIn(keyring));
        setMode(QString::fromLatin1(service.mode));
        pasted.clear();
        store.clearHistory();
        workspace.active = editorWindow();

        ASSERT_NO_FATAL_FAILURE(holdAndSpeak(2.0, asking(keyring)));
        letGo();
        advance(1.0);
        sleepWake.simulateWake();
        settle();
        advance(1.0);
        keyring.unlock();
        ASSERT_NO_FATAL_FAILURE(runUntilDone(1));
        advance(2.0);
        settle();

        // Transcribed whole, or kept whole as a recording; once.
        ASSERT_EQ(store.history().size(), 1);
        const DictationRecord record = store.history().first();
        if (record.originalText == dictationTextOf(2.0)) {
            EXPECT_EQ(trimmed(pasted), QStringList { dictationTextOf(2.0) });
        } else {
            EXPECT_TRUE(pasted.isEmpty());
            EXPECT_TRUE(record.audioFileName.has_value());
            EXPECT_NEAR(record.durationSeconds, 2.0, 0.05) << record.originalText.toStdString();
        }
    }
}

// Let go while the keyring asks, then the program quits: the keyring never
// answers within the quit's wait, or gives up during it (as it does once the
// program quits). The program ends as soon as the quit's wait is over; the
// speech is in the history at the next start.
TEST_F(KeyWaitTest, AQuitDuringAnUnansweredWaitKeepsTheSpeechForTheNextStart)
{
    struct Case {
        const char* name;
        bool keyringGivesUp;
    };
    const Case cases[] = { { "the keyring never answers", false }, { "the keyring gives up during the quit", true } };
    for (const RealtimeService& service : realtimeServices) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(service.name) + ", " + c.name);
            QTemporaryDir runtime;
            ASSERT_TRUE(runtime.isValid());
            ScopedEnvironment runtimeFolder("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
            PromptingKeyring keyring;
            ScopedInstall<SecretStore> installKeyring { keyring };
            ASSERT_NO_FATAL_FAILURE(storeKeysIn(keyring));
            setMode(QString::fromLatin1(service.mode));
            store.clearHistory();
            audioHistory.saved.clear();
            freshEngine();

            ASSERT_NO_FATAL_FAILURE(holdAndSpeak(2.0, asking(keyring)));
            letGo();
            advance(1.0);

            // The quit; the program ends the moment its wait is over.
            const auto outcome = std::make_shared<std::optional<DictationManager::QuitOutcome>>();
            quitAndEnd(outcome); // runs on by itself
            const Milliseconds quitStart = clock.monotonic();
            // The recording written when the keyring gives up waits until the
            // quit's wait has run out, however fast the disk.
            WorkerGate gate;
            bool gaveUp = false;
            ASSERT_TRUE(waitUntil([&] {
                settle();
                const Milliseconds sinceQuit = clock.monotonic() - quitStart;
                if (c.keyringGivesUp && !gaveUp && sinceQuit >= 5s) {
                    gate.hold();
                    keyring.cancel();
                    gaveUp = true;
                }
                if (gaveUp && sinceQuit >= DictationManager::quitGracePeriod + 1s)
                    gate.open();
                // Time moves while the workers do nothing but wait (for the
                // keyring's answer, or at the gate).
                if (workerPool().activeThreadCount() <= keyring.waiting() + gate.running())
                    clock.advance(10ms);
                return outcome->has_value() && !engine;
            })) << logs.messages().join(u'\n').toStdString();
            // What the workers were writing still reaches the disk as the program ends.
            gate.open();
            ASSERT_TRUE(waitUntil([&] {
                settle();
                return workerPool().activeThreadCount() <= keyring.waiting();
            }));
            settle();

            // The next start keeps what an earlier run left behind.
            freshEngine();
            TempAudioCleaner::cleanup(files::recordingsInProgressDirectory(), &DictationManager::recoverInterruptedRecording);
            settle();
            ASSERT_EQ(store.history().size(), 1) << "one record of the dictation";
            const DictationRecord record = store.history().first();
            EXPECT_TRUE(record.audioFileName.has_value()) << "with its speech";
            EXPECT_NEAR(record.durationSeconds, 2.0, 0.05) << "the speech whole";
            EXPECT_TRUE(pasted.isEmpty());
            keyring.cancel();
        }
    }
}

// A quit while a command waits for the keyring to give its Soniox key. A
// command cannot be carried out once the program has ended: unless its key
// comes during the quit's wait and its result is in by then, the quit says
// that the command was not carried out (and its selection is left alone).
TEST_F(KeyWaitTest, AQuitDuringACommandsKeyWaitSaysWhetherTheCommandWasCarriedOut)
{
    enum class Answer { never, givesUp, givesTheKey };
    struct Case {
        const char* name;
        bool letGo;
        Answer answer;
        bool carriedOut;
    };
    const Case cases[] = {
        { "let go, the keyring never answers", true, Answer::never, false },
        { "let go, the keyring gives up during the quit", true, Answer::givesUp, false },
        { "let go, the key comes during the quit", true, Answer::givesTheKey, true },
        { "still held, the keyring gives up during the quit", false, Answer::givesUp, false },
        { "still held, the key comes during the quit", false, Answer::givesTheKey, false },
    };
    const TargetWindow commandEditor { 0x500001, 150, QStringLiteral("kwrite"), QStringLiteral("Kwrite"),
                                       QStringLiteral("Draft") };
    const QString notCarriedOut = QStringLiteral("The command under way was not carried out before the quit");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir runtime;
        ASSERT_TRUE(runtime.isValid());
        ScopedEnvironment runtimeFolder("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        PromptingKeyring keyring;
        ScopedInstall<SecretStore> installKeyring { keyring };
        ASSERT_NO_FATAL_FAILURE(storeKeysIn(keyring));
        setMode(QStringLiteral("soniox"));
        store.clearHistory();
        delivered.clear();
        rewriter.calls.clear();
        freshEngine();
        logs.clear();
        accessibility.selection = SelectedText { SelectedText::Status::ok, QStringLiteral("hello world") };
        workspace.active = commandEditor;

        ASSERT_NO_FATAL_FAILURE(holdCommandAndSpeak(2.0, asking(keyring)));
        if (c.letGo)
            letGoOfCommand();
        advance(0.5);

        const auto outcome = std::make_shared<std::optional<DictationManager::QuitOutcome>>();
        [](DictationManager* engine, std::shared_ptr<std::optional<DictationManager::QuitOutcome>> answer) -> QCoro::Task<> {
            *answer = co_await engine->finishBeforeQuit();
        }(engine.get(), outcome); // runs on by itself
        const Milliseconds quitStart = clock.monotonic();
        bool answered = c.answer == Answer::never;
        ASSERT_TRUE(waitUntil([&] {
            settle();
            if (!answered && clock.monotonic() - quitStart >= 1s) {
                c.answer == Answer::givesUp ? keyring.cancel() : keyring.unlock();
                answered = true;
            }
            // Time moves while the workers do nothing but wait for the keyring.
            if (workerPool().activeThreadCount() <= keyring.waiting())
                clock.advance(10ms);
            return outcome->has_value();
        })) << logs.messages().join(u'\n').toStdString();
        ASSERT_TRUE(waitUntil([&] {
            settle();
            return workerPool().activeThreadCount() <= keyring.waiting();
        }));
        settle();

        EXPECT_EQ((*outcome)->commandNotCarriedOut, !c.carriedOut)
            << (c.carriedOut ? "the command carried out during the quit is told as not carried out"
                             : "the quit does not say that the command was not carried out")
            << "\n" << logs.messages().join(u'\n').toStdString();
        EXPECT_EQ(logged(notCarriedOut), !c.carriedOut);
        QList<Delivered> into = delivered;
        for (Delivered& text : into)
            text.text = text.text.trimmed();
        if (c.carriedOut) {
            EXPECT_EQ(into, (QList<Delivered> { { QStringLiteral("HELLO WORLD"), commandEditor.id } }));
        } else {
            EXPECT_TRUE(into.isEmpty()) << "the selection is left alone";
        }
        // (The program ends here: a command still held goes with it.)
        engine->cancelRecording();
        settle();
        if (!c.letGo)
            keyboard.release(commandKey);
        settle();
        keyring.cancel();
    }
}

} // namespace
