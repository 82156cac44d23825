// A whole file dictation on a real sound server: speech played into the
// virtual microphone is recorded, sent to the cloud file service (a loopback
// server here) or handed to the on-device engine, and the transcript is
// pasted; silence is recognised as silence and sent nowhere.
#include "dictation/DictationTestSupport.h"

#include "base/Files.h"
#include "core/services/AudioHistoryService.h"
#include "input/AudioRecorder.h"
#include "platform/HttpTransfer.h"
#include "platform/audio/QtAudioInput.h"
#include "platform/whisper/AudioFile.h"
#include "transcription/WhisperService.h"

#include "VirtualMicrophone.h"
#include "support/AudioFileFacts.h"
#include "support/FakeHttpServer.h"
#include "support/Wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>

namespace parlen::test {

namespace {

const QString phrase = QStringLiteral("Dobrý den, toto je zkouška diktování.");

// The on-device engine, as far as the engine sees it; it reads the recording
// it is given, as the real one does.
class ListeningLocalWhisper : public FakeLocalWhisper {
public:
    QCoro::Task<Outcome<Transcription>> transcribe(const QUrl& file) override
    {
        facts = audioFileFacts(file.toLocalFile());
        auto samples = whisper::loadAudioFile(QFile::encodeName(file.toLocalFile()).toStdString());
        level = samples ? rms(samples.value()) : -1;
        co_return co_await FakeLocalWhisper::transcribe(file);
    }
    AudioFileFacts facts;
    double level = -1;
};

class DictationEndToEnd : public DictationTest {
protected:
    void SetUp() override
    {
        DictationTest::SetUp();
        ASSERT_TRUE(server.isListening());
        defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey), server.baseUrl().toString());
        ASSERT_TRUE(writeSpeech(speech, phrase)) << "espeak-ng and sox make the spoken fixture";
    }

    // Lets real time pass for the sound server while the engine's clock keeps pace.
    void live(int ms)
    {
        for (int done = 0; done < ms; done += 20) {
            waitUntil([] { return false; }, 20);
            advance(0.02);
        }
    }
    bool liveUntil(const std::function<bool()>& condition, int ms = 30000)
    {
        for (int done = 0; done < ms; done += 20) {
            if (condition())
                return true;
            live(20);
        }
        return condition();
    }
    // Starts a file dictation, plays `wav` into the microphone (or waits
    // `silentMs` when none), and stops 0.3 s after the end.
    double dictate(const QString& wav, int silentMs = 0)
    {
        start();
        EXPECT_EQ(engine->state(), S::recording);
        QElapsedTimer elapsed;
        elapsed.start();
        if (!wav.isEmpty()) {
            Playback playback(wav);
            EXPECT_TRUE(liveUntil([&] { return !playback.running(); }));
        } else {
            live(silentMs);
        }
        live(tailMs);
        engine->stopDictation();
        return double(elapsed.elapsed()) / 1000.0;
    }

    // A recording of the speech is as long as the dictation: all of the
    // speech and the time after it, and no more than the dictation took. The
    // sound server's clock decides how much audio there is: on a busy machine
    // its virtual microphone delivers less than the wall time that passed.
    void expectTheWholeDictation(double recordedSeconds, double wallSeconds)
    {
        const double spoken = audioFileFacts(speech).seconds;
        EXPECT_GT(spoken, 1.0) << "the phrase takes seconds to say";
        const double said = spoken + tailMs / 1000.0;
        EXPECT_GE(recordedSeconds, 0.95 * said);
        EXPECT_LE(recordedSeconds, 1.05 * wallSeconds);
    }
    static constexpr int tailMs = 300;

    QtAudioInput input;
    ScopedInstall<AudioInput> installInput { input };
    MicrophoneRecorder microphone;
    ScopedInstall<AudioRecorder> installMicrophone { microphone };
    WhisperService cloudService;
    ScopedInstall<WhisperService> installCloudService { cloudService };
    FileAudioHistoryService savedRecordings;
    ScopedInstall<AudioHistoryService> installSavedRecordings { savedRecordings };
    FakeHttpServer server;
    QTemporaryDir dir;
    QString speech = dir.filePath(QStringLiteral("speech.wav"));
};

} // namespace

TEST_F(DictationEndToEnd, SpokenPhraseGoesThroughTheCloudFileServiceIntoTheFocusedWindow)
{
    withKeys(true, false);
    setMode(QStringLiteral("standard"));
    server.enqueue(HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), phrase } }).toJson()));
    // What earlier cases of the process left among the recordings in progress is theirs.
    const QDir temporary(files::recordingsInProgressDirectory());
    const QStringList before = temporary.entryList({ QStringLiteral("parlen_*") });

    const double seconds = dictate(speech);
    ASSERT_TRUE(liveUntil([&] { return !pasted.isEmpty(); })) << logs.messages().join(u'\n').toStdString();
    EXPECT_EQ(pasted, QStringList { phrase });
    EXPECT_GT(microphone.peakAudioLevel(), 0.12) << "speech is not taken for silence";

    // What the service got: the recording as AAC, 16 kHz, mono, as long as the dictation.
    ASSERT_EQ(server.requests().size(), 1);
    const RecordedRequest& request = server.requests().at(0);
    EXPECT_EQ(request.path(), QByteArray("/v1/audio/transcriptions"));
    const auto parts = request.multipartParts();
    ASSERT_TRUE(parts);
    const MultipartPart* filePart = nullptr;
    for (const MultipartPart& part : *parts)
        if (part.name() == "file")
            filePart = &part;
    ASSERT_TRUE(filePart);
    EXPECT_TRUE(filePart->fileName().value_or(QByteArray()).startsWith("parlen_"));
    const QString uploaded = dir.filePath(QStringLiteral("uploaded.m4a"));
    {
        QFile file(uploaded);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(filePart->body);
    }
    const AudioFileFacts facts = audioFileFacts(uploaded);
    EXPECT_EQ(facts.codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(facts.sampleRate, 16000);
    EXPECT_EQ(facts.channels, 1);
    expectTheWholeDictation(facts.seconds, seconds);
    auto decoded = whisper::loadAudioFile(QFile::encodeName(uploaded).toStdString());
    ASSERT_TRUE(decoded);
    EXPECT_GT(rms(decoded.value()), 0.02) << "the speech is in the file";

    // The history keeps its own copy; the temporary recording goes at the end.
    ASSERT_TRUE(liveUntil([&] { return engine->state() == S::idle && !microphone.recordingURL(); }));
    const QList<DictationRecord> history = store.history();
    ASSERT_FALSE(history.isEmpty());
    ASSERT_TRUE(history.first().audioFileName);
    EXPECT_TRUE(history.first().hasAudioFile());
    QStringList left = temporary.entryList({ QStringLiteral("parlen_*") });
    for (const QString& earlier : before)
        left.removeAll(earlier);
    EXPECT_TRUE(left.isEmpty()) << left.join(u' ').toStdString();
}

TEST_F(DictationEndToEnd, OfflineThePhraseGoesToTheOnDeviceEngine)
{
    ListeningLocalWhisper onDevice;
    ScopedInstall<LocalWhisperService> installOnDevice { onDevice };
    onDevice.addDownloaded(WhisperModelSize::small);
    onDevice.setActive(WhisperModelSize::small);
    onDevice.setLoaded(true);
    onDevice.transcript = phrase;
    store.setOfflineModeEnabled(true);
    setMode(QStringLiteral("standard"));

    const double seconds = dictate(speech);
    ASSERT_TRUE(liveUntil([&] { return !pasted.isEmpty(); })) << logs.messages().join(u'\n').toStdString();
    EXPECT_EQ(pasted, QStringList { phrase });
    ASSERT_EQ(onDevice.transcribed.size(), 1u);
    EXPECT_EQ(onDevice.facts.codec, AV_CODEC_ID_AAC);
    expectTheWholeDictation(onDevice.facts.seconds, seconds);
    EXPECT_GT(onDevice.level, 0.02);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(DictationEndToEnd, SilenceIsRecognisedAndSentNowhere)
{
    withKeys(true, false);
    setMode(QStringLiteral("standard"));
    dictate(QString(), 1500);
    ASSERT_TRUE(liveUntil([&] { return engine->state() == S::idle; }));
    EXPECT_TRUE(logged(QStringLiteral("likely silence - ignoring")));
    EXPECT_LT(microphone.peakAudioLevel(), 0.12);
    EXPECT_TRUE(pasted.isEmpty());
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_FALSE(microphone.recordingURL());
}

} // namespace parlen::test
