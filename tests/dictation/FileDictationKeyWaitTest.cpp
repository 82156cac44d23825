// A file dictation started while the keyring is still asked for the OpenAI
// key (its unlock prompt open): the microphone records from the press on,
// and the stop awaits the key before the recording goes anywhere. With the
// key the whole recording is transcribed; without it the user is told as at
// a press without the key, and the recording is not lost.
#include "DictationTestSupport.h"

#include "core/localization/LocalizationManager.h"
#include "input/AudioRecorder.h"
#include "platform/HttpTransfer.h"
#include "transcription/WhisperService.h"

#include "support/AudioFileFacts.h"
#include "support/FakeAudioInput.h"
#include "support/FakeHttpServer.h"
#include "support/PromptingKeyring.h"
#include "support/Wait.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace parlen;
using namespace parlen::test;
using namespace std::chrono_literals;

namespace {

class FileDictationKeyWaitTest : public DictationTest {
protected:
    void SetUp() override
    {
        DictationTest::SetUp();
        ASSERT_TRUE(server.isListening());
        defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey), server.baseUrl().toString());
        setMode(QStringLiteral("standard"));
    }

    // Presses the dictation key while `keyring` asks to be unlocked, and
    // speaks `seconds` while its prompt stays open.
    void startAndSpeakWhileTheKeyringAsks(const test::PromptingKeyring& keyring, double seconds)
    {
        engine->startDictation(false);
        ASSERT_TRUE(waitUntil([&] { return keyring.waiting() >= 1 && mic.lastCapture() && !mic.lastCapture()->isStopped(); }))
            << "the microphone records while the keyring asks";
        EXPECT_EQ(engine->state(), S::recording);
        speak(seconds);
    }
    void speak(double seconds)
    {
        for (int tenth = 0; tenth < int(seconds * 10); ++tenth) {
            mic.lastCapture()->feed(tone(440, 0.1, 16000));
            advance(0.1);
        }
    }

    FakeAudioInput mic;
    ScopedInstall<AudioInput> installMic { mic };
    MicrophoneRecorder microphone;
    ScopedInstall<AudioRecorder> installMicrophone { microphone };
    WhisperService cloudService;
    ScopedInstall<WhisperService> installCloudService { cloudService };
    FakeHttpServer server;
    QTemporaryDir dir;
};

TEST_F(FileDictationKeyWaitTest, TheWholeRecordingIsTranscribedOnceTheKeyComes)
{
    const QString phrase = QStringLiteral("Všechno, co zaznělo.");
    server.enqueue(HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), phrase } }).toJson()));
    test::PromptingKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    withKeys(true, false);
    ASSERT_NO_FATAL_FAILURE(startAndSpeakWhileTheKeyringAsks(keyring, 3.0));
    keyring.unlock();
    speak(1.0);
    engine->stopDictation();
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(10ms);
        return !pasted.isEmpty() && engine->state() == S::idle;
    })) << logs.messages().join(u'\n').toStdString();

    EXPECT_EQ(pasted, QStringList { phrase });
    ASSERT_EQ(server.requests().size(), 1);
    const auto parts = server.requests().at(0).multipartParts();
    ASSERT_TRUE(parts);
    const MultipartPart* filePart = nullptr;
    for (const MultipartPart& part : *parts)
        if (part.name() == "file")
            filePart = &part;
    ASSERT_TRUE(filePart);
    const QString uploaded = dir.filePath(QStringLiteral("uploaded.m4a"));
    {
        QFile file(uploaded);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(filePart->body);
    }
    // All four seconds, the three spoken before the key came among them.
    EXPECT_GE(audioFileFacts(uploaded).seconds, 3.9);
    EXPECT_TRUE(panel.shown.empty());
    EXPECT_EQ(keyring.readsOnInterfaceThread(), 0) << "the interface never waits for the keyring";
}

TEST_F(FileDictationKeyWaitTest, WithoutTheKeyTheUserIsToldAsAtThePressAndTheRecordingIsNotLost)
{
    // The user lets go while the prompt is still open (the stop waits for its
    // answer), then answers it.
    struct Case {
        const char* name;
        bool unlock;     // false: the prompt is cancelled
        bool keyStored;
        bool modelOnDisk;
        std::optional<LocalizedString> cardTitle, cardMessage; // none: no card
        bool switchedToTheDevice;
    };
    const Case cases[] = {
        { "missing, no model", true, false, false, LocalizedString::errorNoAPIKey, LocalizedString::errorKeyOrModelNeeded,
          false },
        { "locked", false, true, true, LocalizedString::errorKeyringLocked, LocalizedString::errorKeyringLockedMessage, false },
        { "missing, a model on disk", true, false, true, std::nullopt, std::nullopt, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PromptingKeyring keyring;
        ScopedInstall<SecretStore> installKeyring { keyring };
        if (c.modelOnDisk)
            modelOnDisk(true);
        whisper.transcribed.clear();
        panel.shown.clear();
        pasted.clear();
        toasts.infos.clear();
        logs.clear();
        const qsizetype historyBefore = store.history().size();
        const size_t savedBefore = audioHistory.saved.size();

        if (c.keyStored)
            withKeys(true, false);
        ASSERT_NO_FATAL_FAILURE(startAndSpeakWhileTheKeyringAsks(keyring, 3.0));
        engine->stopDictation();
        settle();
        EXPECT_TRUE(panel.shown.empty());
        if (c.unlock)
            keyring.unlock();
        else
            keyring.cancel();
        ASSERT_TRUE(waitUntil([&] {
            clock.advance(10ms);
            return engine->state() == S::idle && (c.cardTitle ? !panel.shown.empty() : !pasted.isEmpty());
        })) << logs.messages().join(u'\n').toStdString();

        EXPECT_TRUE(server.requests().isEmpty()) << "nothing is sent without the key";
        EXPECT_EQ(keyring.readsOnInterfaceThread(), 0) << "the interface never waits for the keyring";
        EXPECT_EQ(store.offlineModeEnabled(), c.switchedToTheDevice);
        EXPECT_EQ(defaults.boolean(QStringLiteral("offlineModeEnabled"), false), c.switchedToTheDevice);
        EXPECT_EQ(logged(QStringLiteral("auto-switching to offline mode")), c.switchedToTheDevice);
        if (!c.cardTitle) {
            // The model on disk takes over for good, as at a press without the key.
            EXPECT_EQ(toasts.infos, QStringList { L(LocalizedString::switchedToOfflineMode) });
            EXPECT_EQ(whisper.transcribed.size(), 1u);
            EXPECT_TRUE(panel.shown.empty());
            continue;
        }
        const DictationErrorInfo& card = panel.shown.back();
        EXPECT_EQ(card.title, L(*c.cardTitle));
        EXPECT_EQ(card.message, L(*c.cardMessage).arg(QStringLiteral("OpenAI")));
        EXPECT_TRUE(pasted.isEmpty());
        EXPECT_TRUE(toasts.infos.isEmpty());
        EXPECT_TRUE(whisper.transcribed.empty()) << "nor handed to the model on the disk";
        // The speech is in the history, untranscribed, as long as it was said.
        ASSERT_EQ(audioHistory.saved.size(), savedBefore + 1);
        ASSERT_EQ(store.history().size(), historyBefore + 1);
        const DictationRecord record = store.history().first();
        EXPECT_EQ(record.audioFileName, audioHistory.name);
        EXPECT_GE(record.durationSeconds, 3.0);
        EXPECT_TRUE(record.originalText.contains(card.message)) << record.originalText.toStdString();
    }
}

} // namespace
