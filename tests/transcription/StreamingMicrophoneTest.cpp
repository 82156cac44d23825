// The streaming clients' microphone records the microphone the user chose,
// falls back to the default input while it is absent, and follows it when it
// comes and goes.
#include "transcription/StreamingMicrophone.h"

#include "platform/SettingsStore.h"
#include "platform/audio/MicrophoneChoice.h"
#include "support/FakeAudioInput.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace parlen;
using namespace parlen::test;

namespace {

const AudioInputDevice builtIn { QStringLiteral("built-in"), QStringLiteral("Built-in Microphone"), true };
const AudioInputDevice headset { QStringLiteral("usb-headset"), QStringLiteral("USB Headset"), false };
const AudioInputDevice webcam { QStringLiteral("webcam"), QStringLiteral("Webcam Microphone"), false };

class StreamingMicrophoneTest : public ::testing::Test {
protected:
    StreamingMicrophoneTest()
    {
        mic.setDevices({ builtIn, headset }, false);
        QObject::connect(&microphone, &StreamingMicrophone::chunkCaptured,
                         [this](const QByteArray& pcm) { received += pcm.size(); });
    }
    QString capturing() const { return mic.lastCapture() ? mic.lastCapture()->deviceId() : QString(); }
    // Feeds 0.1 s of tone to the capture in use; true when it reached the chunks.
    bool heard()
    {
        const qsizetype before = received;
        mic.lastCapture()->feed(tone(440, 0.1, mic.sampleRate));
        return received > before;
    }

    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    FakeAudioInput mic;
    ScopedInstall<AudioInput> installMic { mic };
    StreamingMicrophone microphone { 16000, QStringLiteral("[Test]") };
    qsizetype received = 0;
};

} // namespace

TEST_F(StreamingMicrophoneTest, WithoutAChoiceTheDefaultInputIsCaptured)
{
    ASSERT_TRUE(microphone.start());
    EXPECT_EQ(mic.requestedDevices, QStringList { QString() });
    EXPECT_EQ(capturing(), builtIn.id);
    EXPECT_TRUE(heard());
}

TEST_F(StreamingMicrophoneTest, TheChosenMicrophoneIsCapturedAndADefaultChangeLeavesItAlone)
{
    defaults.setValue(QString::fromLatin1(MicrophoneChoice::key), headset.id);
    ASSERT_TRUE(microphone.start());
    EXPECT_EQ(mic.requestedDevices, QStringList { headset.id });
    EXPECT_EQ(capturing(), headset.id);
    EXPECT_TRUE(heard());

    // The desktop's default input moves to the webcam: the headset stays in use.
    mic.setDevices({ { builtIn.id, builtIn.name, false }, headset, { webcam.id, webcam.name, true } });
    EXPECT_EQ(mic.startedCaptures, 1);
    EXPECT_FALSE(mic.lastCapture()->isStopped());
    microphone.stop();
}

TEST_F(StreamingMicrophoneTest, AnAbsentChoiceFallsBackToTheDefaultAndIsTakenUpWhenPluggedIn)
{
    defaults.setValue(QString::fromLatin1(MicrophoneChoice::key), webcam.id);
    LogCapture logs;
    ASSERT_TRUE(microphone.start());
    EXPECT_EQ(capturing(), builtIn.id);
    EXPECT_TRUE(logs.contains(QStringLiteral("[Test] The chosen microphone is not available, capturing the default input")));
    FakeAudioCapture* fallback = mic.lastCapture();

    // The webcam is plugged in: the stream moves to it and goes on.
    mic.setDevices({ builtIn, headset, webcam });
    EXPECT_TRUE(fallback == nullptr || fallback->isStopped());
    EXPECT_EQ(capturing(), webcam.id);
    EXPECT_EQ(mic.requestedDevices.last(), webcam.id);
    EXPECT_TRUE(heard());

    // It is unplugged again mid-dictation: the dictation is told, as a file
    // recording is, instead of going on with another input.
    QStringList lost;
    QObject::connect(&microphone, &StreamingMicrophone::lost, [&](const QString& description) { lost << description; });
    FakeAudioCapture* webcamCapture = mic.lastCapture();
    mic.setDevices({ builtIn, headset });
    EXPECT_EQ(lost.size(), 1);
    EXPECT_FALSE(microphone.isRunning());
    EXPECT_TRUE(webcamCapture == nullptr || webcamCapture->isStopped());
    EXPECT_EQ(mic.startedCaptures, 2) << "no quiet move to another input";
    microphone.stop();
}

TEST_F(StreamingMicrophoneTest, ABrokenStreamIsReopenedAndNoMicrophoneLeftIsReported)
{
    QStringList lost;
    QObject::connect(&microphone, &StreamingMicrophone::lost, [&](const QString& description) { lost << description; });
    ASSERT_TRUE(microphone.start());
    EXPECT_TRUE(heard());
    // The stream breaks on a microphone that is still there: it is opened again.
    mic.lastCapture()->fail(QStringLiteral("stream broke"));
    EXPECT_TRUE(lost.isEmpty());
    EXPECT_EQ(mic.startedCaptures, 2);
    EXPECT_TRUE(heard());
    // It breaks again and no input can be opened any more.
    mic.refusal = QStringLiteral("No microphone is available.");
    mic.lastCapture()->fail(QStringLiteral("gone"));
    EXPECT_EQ(lost.size(), 1);
    EXPECT_FALSE(lost.value(0).isEmpty());
    EXPECT_FALSE(microphone.isRunning());
}

TEST_F(StreamingMicrophoneTest, AChosenMicrophoneThatBreaksAsItLeavesIsReportedBeforeTheListKnows)
{
    defaults.setValue(QString::fromLatin1(MicrophoneChoice::key), headset.id);
    QStringList lost;
    QObject::connect(&microphone, &StreamingMicrophone::lost, [&](const QString& description) { lost << description; });
    ASSERT_TRUE(microphone.start());
    EXPECT_EQ(capturing(), headset.id);
    // The headset is unplugged: its stream breaks while the device list
    // still names it. It is not quietly replaced by the built-in microphone.
    mic.gone = QStringList { headset.id };
    mic.lastCapture()->fail(QStringLiteral("the microphone was disconnected"));
    EXPECT_EQ(lost.size(), 1);
    EXPECT_FALSE(microphone.isRunning());
    EXPECT_TRUE(mic.lastCapture() == nullptr || mic.lastCapture()->isStopped());
}
