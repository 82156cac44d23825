// The on-device short-phrase recogniser with a generated model whose decoder
// always writes "spusť diktování", fed by a scripted microphone: speech after
// a pause gives partial results and one final result tagged with the
// session, which then ends; silence gives nothing; a stopped session reports
// nothing; a broken model or microphone fails the session.
#include "platform/WhisperSpeechRecognizer.h"

#include "whisper/TestModel.h"

#include "support/FakeAudioInput.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cmath>

using namespace parlen;
using namespace whisper_test;

namespace {

const Ids ids;
const int kStart = 100, kDictation = 101;

struct Report {
    quint64 session;
    QString text;
    bool isFinal;
};

struct Failure {
    quint64 session;
    int code;
};

class Recognizer : public ::testing::Test {
protected:
    void SetUp() override
    {
        Dims dims;
        dims.audioLayers = 1;
        dims.textLayers = 1;
        ModelSpec spec = randomModel(dims, Storage::F16, 5);
        // The prompt without timestamps is one token longer: the first
        // token of the script is then skipped, the rest is the phrase.
        forceScript(spec, { kStart, kStart, kDictation, ids.eot() },
                    { { kStart, " spusť" }, { kDictation, " diktování" } });
        modelPath = dir.filePath(QStringLiteral("ggml-tiny.bin"));
        writeBytes(modelPath.toStdString(), serialize(spec).bytes);

        QObject::connect(&recognizer, &SpeechRecognizer::resultReported,
                         [this](quint64 session, const QString& text, bool isFinal) { reports.push_back({ session, text, isFinal }); });
        QObject::connect(&recognizer, &SpeechRecognizer::failed,
                         [this](quint64 session, int code, const QString&) { failures.push_back({ session, code }); });
    }

    RecognitionRequest request() const
    {
        RecognitionRequest r;
        r.modelPath = modelPath;
        r.language = QStringLiteral("cs");
        return r;
    }
    void hear(const QList<float>& samples)
    {
        test::FakeAudioCapture* capture = mic.lastCapture();
        ASSERT_TRUE(capture);
        for (qsizetype offset = 0; offset < samples.size(); offset += 1600)
            capture->feed(samples.mid(offset, 1600));
    }
    static QList<float> silence(double seconds) { return QList<float>(qsizetype(seconds * 16000), 0.0f); }
    static QList<float> speech(double seconds) { return test::tone(180, seconds, 16000, 0.3); }
    bool finalReported() const
    {
        return std::any_of(reports.begin(), reports.end(), [](const Report& r) { return r.isFinal; });
    }

    QTemporaryDir dir;
    QString modelPath;
    test::FakeAudioInput mic;
    ScopedInstall<AudioInput> installMic { mic };
    WhisperSpeechRecognizer recognizer;
    std::vector<Report> reports;
    std::vector<Failure> failures;
};

} // namespace

TEST_F(Recognizer, WithoutAModelFileNoSessionStarts)
{
    RecognitionRequest r = request();
    r.modelPath = dir.filePath(QStringLiteral("missing.bin"));
    EXPECT_FALSE(recognizer.isAvailable(r));
    EXPECT_FALSE(recognizer.start(r).ok());
    EXPECT_EQ(mic.startedCaptures, 0);
}

TEST_F(Recognizer, SpeechAfterAPauseIsRecognisedAndEndsTheSession)
{
    const Outcome<quint64> session = recognizer.start(request());
    ASSERT_TRUE(session.ok()) << session.error().toStdString();
    hear(silence(0.5));
    hear(speech(1.5));
    hear(silence(1.0));
    ASSERT_TRUE(test::waitUntil([this] { return finalReported() || !failures.empty(); }, 60000));
    ASSERT_TRUE(failures.empty());
    const Report& last = reports.back();
    EXPECT_TRUE(last.isFinal);
    EXPECT_EQ(last.session, session.value());
    EXPECT_TRUE(last.text.endsWith(QStringLiteral("spusť diktování"))) << last.text.toStdString();
    EXPECT_TRUE(mic.lastCapture() == nullptr || mic.lastCapture()->isStopped()) << "a final result ends the session";
}

TEST_F(Recognizer, SilenceCostsNoTranscription)
{
    ASSERT_TRUE(recognizer.start(request()).ok());
    hear(silence(5));
    QCoreApplication::processEvents();
    test::waitUntil([] { return false; }, 300);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(failures.empty());
}

TEST_F(Recognizer, AStoppedSessionReportsNothingAndTheNextHasANewId)
{
    const Outcome<quint64> first = recognizer.start(request());
    ASSERT_TRUE(first.ok());
    hear(silence(0.5));
    hear(speech(1.5));
    hear(silence(1.0));
    recognizer.stop(first.value());
    test::waitUntil([] { return false; }, 1000);
    EXPECT_TRUE(reports.empty());

    const Outcome<quint64> second = recognizer.start(request());
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second.value(), first.value());
    hear(silence(0.5));
    hear(speech(1.5));
    hear(silence(1.0));
    ASSERT_TRUE(test::waitUntil([this] { return finalReported(); }, 60000));
    for (const Report& report : reports)
        EXPECT_EQ(report.session, second.value());
}

TEST_F(Recognizer, AnUnreadableModelFailsTheSession)
{
    QFile broken(dir.filePath(QStringLiteral("ggml-broken.bin")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a model");
    broken.close();
    RecognitionRequest r = request();
    r.modelPath = broken.fileName();
    const Outcome<quint64> session = recognizer.start(r);
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(test::waitUntil([this] { return !failures.empty(); }));
    EXPECT_EQ(failures[0].session, session.value());
    EXPECT_EQ(failures[0].code, RecognitionError::modelFailed);
}

TEST_F(Recognizer, AMicrophoneThatGoesAwayFailsTheSessionAndDeviceChangesAreReported)
{
    const Outcome<quint64> session = recognizer.start(request());
    ASSERT_TRUE(session.ok());
    std::vector<quint64> changes;
    QObject::connect(&recognizer, &SpeechRecognizer::audioConfigurationChanged, [&](quint64 id) { changes.push_back(id); });
    mic.setDevices({ { QStringLiteral("usb"), QStringLiteral("USB Microphone"), true } });
    EXPECT_EQ(changes, std::vector<quint64> { session.value() });
    mic.lastCapture()->fail(QStringLiteral("unplugged"));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, RecognitionError::audioFailed);
}
