// The microphone recorder on a test microphone: the file it makes, the
// meter, stopping and deleting, the device it records from, and a microphone
// that goes away.
#include "input/AudioRecorder.h"

#include "base/Files.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/MicrophonePermission.h"
#include "platform/SettingsStore.h"
#include "platform/whisper/AudioFile.h"
#include "support/AudioFileFacts.h"
#include "support/Coroutines.h"
#include "support/FakeAudioInput.h"
#include "support/FileMode.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QDir>

#include <cmath>

using namespace parlen;
using namespace parlen::test;

namespace {

struct RefusingPermission : MicrophonePermission {
    QCoro::Task<bool> requestMicrophone() override { co_return false; }
};

// A sine whose average power is `decibels` relative to full scale.
QList<float> toneAt(double decibels, double seconds, int rate)
{
    return tone(440, seconds, rate, std::pow(10.0, decibels / 20.0) * std::sqrt(2.0));
}

class Recorder : public ::testing::Test {
protected:
    Outcome<QUrl> start()
    {
        auto result = launch(recorder.startRecording());
        VirtualClock::settle();
        EXPECT_TRUE(result->has_value());
        return result->has_value() ? **result : Outcome<QUrl>::failure(QStringLiteral("did not finish"));
    }
    // Feeds `seconds` of `samples`-like audio in 20 ms buffers while time passes.
    void record(double decibels, double seconds)
    {
        const int rate = mic.lastCapture()->sampleRate();
        for (int i = 0; i < int(std::lround(seconds / 0.02)); ++i) {
            mic.lastCapture()->feed(toneAt(decibels, 0.02, rate));
            clock.advance(Milliseconds(20));
        }
    }

    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    FakeAudioInput mic;
    ScopedInstall<AudioInput> installMic { mic };
    MicrophoneRecorder recorder;
};

} // namespace

TEST_F(Recorder, RecordsANewPrivateM4aFileInThePrivateTemporaryFolder)
{
    LogCapture logs;
    auto started = start();
    ASSERT_TRUE(started) << started.error().toStdString();
    const QString path = started.value().toLocalFile();
    EXPECT_EQ(QFileInfo(path).absolutePath(), files::recordingsInProgressDirectory());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^parlen_[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.m4a$"))
                    .match(QFileInfo(path).fileName())
                    .hasMatch());
    EXPECT_EQ(fileMode(path), 0600);
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(recorder.recordingURL(), started.value());
    EXPECT_TRUE(logs.contains(QStringLiteral("[AudioRecorder] Recording started to: ") + QFileInfo(path).fileName()));

    record(-20, 2.0);
    EXPECT_EQ(recorder.stopRecording(), started.value());
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_TRUE(mic.lastCapture() == nullptr || mic.lastCapture()->isStopped());
    EXPECT_TRUE(logs.contains(QStringLiteral("[AudioRecorder] Recording stopped, duration: 2.00s, peak: 0.600, avg: 0.600")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[AudioRecorder] File size: ")));

    // The file holds the recording: AAC at 16 kHz, mono, as long as it lasted.
    const AudioFileFacts facts = audioFileFacts(path);
    EXPECT_EQ(facts.codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(facts.sampleRate, 16000);
    EXPECT_EQ(facts.channels, 1);
    EXPECT_NEAR(facts.seconds, 2.0, 0.02 * 2.0);
    auto decoded = whisper::loadAudioFile(QFile::encodeName(path).toStdString());
    ASSERT_TRUE(decoded) << decoded.error().message;

    recorder.deleteRecording();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(recorder.recordingURL());
    EXPECT_TRUE(logs.contains(QStringLiteral("[AudioRecorder] Deleted recording")));
}

TEST_F(Recorder, CaptureAtTheDeviceRateIsResampledToSixteenKilohertz)
{
    mic.sampleRate = 48000;
    auto started = start();
    ASSERT_TRUE(started);
    record(-10, 3.0);
    recorder.stopRecording();
    EXPECT_NEAR(audioFileFacts(started.value().toLocalFile()).seconds, 3.0, 0.02 * 3.0);
    recorder.deleteRecording();
}

TEST_F(Recorder, MeterFollowsTheInputTenTimesASecond)
{
    ASSERT_TRUE(start());
    const struct {
        double decibels;
        float level;
    } cases[] = { { -60, 0.0f }, { -50, 0.0f }, { -25, 0.5f }, { -10, 0.8f }, { 0, 1.0f } };
    for (const auto& c : cases) {
        record(c.decibels, 0.1);
        EXPECT_NEAR(recorder.audioLevel(), c.level, 0.01) << c.decibels;
    }
    EXPECT_NEAR(recorder.peakAudioLevel(), 1.0, 0.01);
    EXPECT_EQ(recorder.averageAudioLevel(), 0.0); // until the recording stops

    // 6 s: the waveform keeps the last 50 levels, the average counts all 60 readings.
    record(-25, 5.5);
    EXPECT_EQ(recorder.waveformSamples().size(), AudioRecorder::maxWaveformSamples);
    recorder.stopRecording();
    EXPECT_EQ(recorder.audioLevel(), 0.0f);
    EXPECT_NEAR(recorder.averageAudioLevel(), (0 + 0 + 0.5 + 0.8 + 1.0 + 55 * 0.5) / 60, 0.01);
    recorder.deleteRecording();
}

TEST_F(Recorder, LevelForPower)
{
    EXPECT_EQ(MicrophoneRecorder::levelForPower(-160), 0.0f);
    EXPECT_EQ(MicrophoneRecorder::levelForPower(-25), 0.5f);
    EXPECT_EQ(MicrophoneRecorder::levelForPower(3), 1.0f);
    EXPECT_EQ(MicrophoneRecorder::levelForPower(std::nan("")), 0.0f);
}

TEST_F(Recorder, StoppedBeforeTheFirstReadingHasNoLevels)
{
    ASSERT_TRUE(start());
    mic.lastCapture()->feed(toneAt(-10, 0.05, 16000));
    clock.advance(Milliseconds(50));
    recorder.stopRecording();
    EXPECT_EQ(recorder.peakAudioLevel(), 0.0);
    EXPECT_EQ(recorder.averageAudioLevel(), 0.0);
    recorder.deleteRecording();
}

TEST_F(Recorder, StartWhileRecordingKeepsTheRunningRecording)
{
    auto first = start();
    ASSERT_TRUE(first);
    record(-10, 0.3);
    const float peak = float(recorder.peakAudioLevel());
    auto second = start();
    ASSERT_TRUE(second);
    EXPECT_EQ(second.value(), first.value());
    EXPECT_EQ(mic.startedCaptures, 1);
    EXPECT_EQ(float(recorder.peakAudioLevel()), peak);
    EXPECT_EQ(recorder.waveformSamples().size(), 3);
    recorder.deleteRecording();
}

TEST_F(Recorder, StopWithoutRecordingReturnsTheLastFileNotYetDeleted)
{
    EXPECT_FALSE(recorder.stopRecording());
    auto first = start();
    record(-20, 0.2);
    recorder.stopRecording();
    EXPECT_EQ(recorder.stopRecording(), first.value());

    // A second recording without deleting the first leaves both files.
    auto second = start();
    record(-20, 0.2);
    EXPECT_EQ(recorder.stopRecording(), second.value());
    EXPECT_NE(first.value(), second.value());
    EXPECT_TRUE(QFile::exists(first.value().toLocalFile()));
    EXPECT_TRUE(QFile::exists(second.value().toLocalFile()));
    recorder.deleteRecording();
    QFile::remove(first.value().toLocalFile());
}

TEST_F(Recorder, RecordsTheChosenMicrophoneOrElseTheDefault)
{
    mic.setDevices({ { QStringLiteral("usb-headset"), QStringLiteral("USB Headset"), false },
                     { QStringLiteral("built-in"), QStringLiteral("Built-in Microphone"), true } });
    defaults.setValue(QStringLiteral("selectedAudioInputDevice"), QStringLiteral("usb-headset"));
    ASSERT_TRUE(start());
    EXPECT_EQ(mic.lastCapture()->deviceId(), QStringLiteral("usb-headset"));
    recorder.deleteRecording();

    LogCapture logs;
    defaults.setValue(QStringLiteral("selectedAudioInputDevice"), QStringLiteral("unplugged"));
    ASSERT_TRUE(start());
    EXPECT_EQ(mic.requestedDevices.last(), QStringLiteral("unplugged"));
    EXPECT_EQ(mic.lastCapture()->deviceId(), QStringLiteral("built-in"));
    EXPECT_TRUE(logs.contains(QStringLiteral("recording from the default input")));
    recorder.deleteRecording();
}

TEST_F(Recorder, RefusedStartsLeaveNothingBehind)
{
    LogCapture logs;
    mic.refusal = QStringLiteral("No microphone is available.");
    auto refused = start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), audioRecorderErrorDescription(AudioRecorderError::engineStartFailed));
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_FALSE(recorder.recordingURL());
    EXPECT_TRUE(logs.contains(QStringLiteral("[AudioRecorder] prepareToRecord() failed: No microphone is available.")));
    const QString folder = files::recordingsInProgressDirectory();
    for (const QString& name : QDir(folder).entryList(QDir::Files))
        EXPECT_FALSE(name.startsWith(QStringLiteral("parlen_"))) << name.toStdString();

    mic.refusal.clear();
    RefusingPermission refusing;
    ScopedInstall<MicrophonePermission> installPermission(refusing);
    auto denied = start();
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), QStringLiteral("Přístup k mikrofonu byl odepřen."));
    EXPECT_EQ(mic.startedCaptures, 0);
}

// What a refused start tells the user is in the interface language.
TEST_F(Recorder, RefusalsAreToldInTheInterfaceLanguage)
{
    struct Language {
        AppLanguage language;
        const char* startFailed;
        const char* denied;
    };
    const Language languages[] = {
        { AppLanguage::czech, "Nepodařilo se spustit nahrávání.", "Přístup k mikrofonu byl odepřen." },
        { AppLanguage::english, "Couldn't start recording.", "Access to the microphone was denied." },
        { AppLanguage::slovak, "Nahrávanie sa nepodarilo spustiť.", "Prístup k mikrofónu bol zamietnutý." },
    };
    LocalizationManager localization;
    ScopedInstall<LocalizationManager> installLocalization { localization };
    RefusingPermission refusing;
    for (const Language& l : languages) {
        SCOPED_TRACE(appLanguageCode(l.language).toStdString());
        localization.setCurrentLanguage(l.language);
        mic.refusal = QStringLiteral("No microphone is available.");
        auto refused = start();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), QString::fromUtf8(l.startFailed));
        mic.refusal.clear();
        ScopedInstall<MicrophonePermission> installPermission(refusing);
        auto denied = start();
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error(), QString::fromUtf8(l.denied));
    }
    EXPECT_EQ(audioRecorderErrorDescription(AudioRecorderError::formatError), L(LocalizedString::recorderFormatFailed));
    EXPECT_EQ(audioRecorderErrorDescription(AudioRecorderError::alreadyRecording), L(LocalizedString::recorderAlreadyRecording));
}

TEST_F(Recorder, MicrophoneGoingAwayEndsTheRecordingWithAnError)
{
    auto started = start();
    ASSERT_TRUE(started);
    QStringList failures;
    QObject::connect(&recorder, &AudioRecorder::recordingFailed, [&](const QString& d) { failures << d; });
    record(-20, 1.0);
    mic.lastCapture()->fail(QStringLiteral("the microphone was disconnected"));
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0], L(LocalizedString::errorMicrophoneDisconnected));
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(recorder.recordingURL(), started.value());
    // What was recorded up to then is a complete file.
    EXPECT_NEAR(audioFileFacts(started.value().toLocalFile()).seconds, 1.0, 0.02);
    // The meter stopped with it.
    const int readings = recorder.waveformSamples().size();
    clock.advance(Milliseconds(500));
    EXPECT_EQ(recorder.waveformSamples().size(), readings);
    recorder.deleteRecording();
}
