#include "platform/WhisperSpeechRecognizer.h"

#include "base/Log.h"
#include "base/OwnThread.h"
#include "platform/audio/AudioInput.h"
#include "platform/audio/Resampler.h"
#include "platform/whisper/Transcriber.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QPointer>
#include <QtConcurrent/QtConcurrent>

#include <deque>

namespace parlen {

namespace {
const QString tag = QStringLiteral("[SpeechRecognizer] ");
constexpr int recognitionRate = 16000;
// Tokens one short phrase needs at most.
constexpr int phraseTokens = 48;
} // namespace

struct WhisperSpeechRecognizer::Session {
    quint64 id = 0;
    RecognitionRequest request;
    std::unique_ptr<AudioCapture> capture;
    std::unique_ptr<Resampler> resampler;
    EnergyGate gate;
    qsizetype heard = 0; // samples taken
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    // Speech waiting for the model: ended stretches (final), and the latest
    // view of the stretch still going on (partial).
    std::deque<std::vector<float>> finals;
    std::optional<std::vector<float>> partial;
    qsizetype samplesSincePartial = 0;
    bool transcribing = false;
    QMetaObject::Connection devicesChanged;
};

WhisperSpeechRecognizer::WhisperSpeechRecognizer() = default;

WhisperSpeechRecognizer::~WhisperSpeechRecognizer()
{
    if (m_session)
        endSession(m_session->id);
}

bool WhisperSpeechRecognizer::isAvailable(const RecognitionRequest& request) const
{
    return !request.modelPath.isEmpty() && QFileInfo(request.modelPath).isFile();
}

Outcome<quint64> WhisperSpeechRecognizer::start(const RecognitionRequest& request)
{
    if (m_session)
        endSession(m_session->id);
    if (!isAvailable(request))
        return Outcome<quint64>::failure(QStringLiteral("No recognition model is on this computer."));
    Outcome<std::unique_ptr<AudioCapture>> capture = AudioInput::shared().startCapture(request.deviceId);
    if (!capture)
        return Outcome<quint64>::failure(capture.error());

    auto session = std::make_unique<Session>();
    // The room as the last session left it: speech right at the start is heard.
    EnergyGate::Options gateOptions;
    gateOptions.initialNoiseFloor = m_roomNoiseFloor;
    session->gate = EnergyGate(gateOptions);
    session->id = ++m_lastSession;
    session->request = request;
    session->capture = std::move(capture).value();
    session->resampler = std::make_unique<Resampler>(session->capture->sampleRate(), recognitionRate);
    const quint64 id = session->id;
    connect(session->capture.get(), &AudioCapture::samplesCaptured, this, &WhisperSpeechRecognizer::takeSamples);
    connect(session->capture.get(), &AudioCapture::failed, this,
            [this, id](const QString& reason) { fail(id, RecognitionError::audioFailed, reason); });
    session->devicesChanged = connect(&AudioInput::shared(), &AudioInput::devicesChanged, this, [this, id] {
        if (m_session && m_session->id == id)
            emit audioConfigurationChanged(id);
    });
    m_session = std::move(session);
    m_modelRelease.cancel();
    if (m_modelPath != request.modelPath || !m_transcriber)
        loadModel(request.modelPath);
    return Outcome<quint64>(id);
}

void WhisperSpeechRecognizer::stop(quint64 session)
{
    if (m_session && m_session->id == session)
        endSession(session);
}

void WhisperSpeechRecognizer::endSession(quint64 session)
{
    if (!m_session || m_session->id != session)
        return;
    std::unique_ptr<Session> ended = std::move(m_session);
    ended->cancel->store(true);
    if (ended->heard >= recognitionRate / 2)
        m_roomNoiseFloor = ended->gate.noiseFloor();
    disconnect(ended->devicesChanged);
    if (ended->capture) {
        // It may be the capture's own signal that ends the session: the
        // capture is deleted once that has returned.
        AudioCapture* capture = ended->capture.release();
        capture->disconnect(this);
        capture->stop();
        capture->deleteLater();
    }
    keepModelForAWhile();
}

void WhisperSpeechRecognizer::fail(quint64 session, int code, const QString& description)
{
    if (!m_session || m_session->id != session)
        return;
    log(tag + QStringLiteral("❌ Session %1 failed: %2").arg(session).arg(description));
    endSession(session);
    emit failed(session, code, description);
}

void WhisperSpeechRecognizer::keepModelForAWhile()
{
    m_modelRelease = Clock::shared().singleShot(modelKeepTime, this, [this] {
        if (!m_session && !m_loading)
            m_transcriber.reset();
    });
}

void WhisperSpeechRecognizer::takeSamples(const QList<float>& samples)
{
    if (!m_session)
        return;
    const std::vector<float> converted = m_session->resampler->process(std::span<const float>(samples.constData(), samples.size()));
    takeSpeech(converted);
}

void WhisperSpeechRecognizer::takeSpeech(const std::vector<float>& samples)
{
    Session& session = *m_session;
    session.heard += qsizetype(samples.size());
    std::vector<std::vector<float>> ended = session.gate.feed(samples.data(), int(samples.size()));
    for (std::vector<float>& stretch : ended) {
        session.finals.push_back(std::move(stretch));
        session.partial.reset();
        session.samplesSincePartial = 0;
    }
    if (session.gate.isOpen()) {
        session.samplesSincePartial += qsizetype(samples.size());
        const qsizetype interval = qsizetype(recognitionRate) * partialInterval.count() / 1000;
        if (session.samplesSincePartial >= interval) {
            session.partial = session.gate.currentUtterance();
            session.samplesSincePartial = 0;
        }
    }
    transcribeNext();
}

void WhisperSpeechRecognizer::loadModel(const QString& path)
{
    m_transcriber.reset();
    m_modelPath.clear();
    m_loading = true;
    m_loadingPath = path;
    log(tag + QStringLiteral("Loading the recognition model ") + QFileInfo(path).fileName());
    auto* watcher = new QFutureWatcher<std::pair<std::shared_ptr<whisper::Transcriber>, QString>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, path] {
        const auto [transcriber, error] = watcher->result();
        watcher->deleteLater();
        modelLoaded(path, transcriber, error);
    });
    const std::string file = path.toStdString();
    watcher->setFuture(QtConcurrent::run(&workerPool(), [file]() -> std::pair<std::shared_ptr<whisper::Transcriber>, QString> {
        auto model = whisper::Model::load(file);
        if (!model)
            return { nullptr, QString::fromStdString(model.error().message) };
        return { std::make_shared<whisper::Transcriber>(model.value()), QString() };
    }));
}

void WhisperSpeechRecognizer::modelLoaded(const QString& path, std::shared_ptr<whisper::Transcriber> transcriber,
                                          const QString& error)
{
    if (path != m_loadingPath)
        return; // a newer load was asked for meanwhile
    m_loading = false;
    if (!transcriber) {
        log(tag + QStringLiteral("❌ The recognition model could not be loaded: ") + error);
        if (m_session)
            fail(m_session->id, RecognitionError::modelFailed, error);
        return;
    }
    m_transcriber = std::move(transcriber);
    m_modelPath = path;
    log(tag + QStringLiteral("✅ Recognition model loaded"));
    if (!m_session)
        keepModelForAWhile();
    else if (m_session->request.modelPath != path)
        loadModel(m_session->request.modelPath);
    else
        transcribeNext();
}

void WhisperSpeechRecognizer::transcribeNext()
{
    if (!m_session || m_session->transcribing || !m_transcriber || m_modelPath != m_session->request.modelPath)
        return;
    Session& session = *m_session;
    bool isFinal = false;
    std::vector<float> samples;
    if (!session.finals.empty()) {
        samples = std::move(session.finals.front());
        session.finals.pop_front();
        isFinal = true;
    } else if (session.partial) {
        samples = std::move(*session.partial);
        session.partial.reset();
    } else {
        return;
    }
    session.transcribing = true;
    const quint64 id = session.id;
    auto* watcher = new QFutureWatcher<Outcome<QString>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, id, isFinal] {
        const Outcome<QString> text = watcher->result();
        watcher->deleteLater();
        transcriptionDone(id, text, isFinal);
    });
    std::shared_ptr<whisper::Transcriber> transcriber = m_transcriber;
    std::shared_ptr<std::atomic<bool>> cancel = session.cancel;
    const QString language = session.request.language;
    watcher->setFuture(QtConcurrent::run(&workerPool(), [transcriber, samples = std::move(samples), language, cancel] {
        return recognize(*transcriber, samples, language, cancel.get());
    }));
}

Outcome<QString> WhisperSpeechRecognizer::recognize(const whisper::Transcriber& transcriber, const std::vector<float>& samples,
                                                    const QString& language, const std::atomic<bool>* cancel)
{
    whisper::DecodeOptions options;
    options.language = language.isEmpty() ? std::string("auto") : language.toStdString();
    options.withoutTimestamps = true;
    options.sampleLength = phraseTokens;
    options.suppressBlank = true;
    // One retry at a higher temperature is enough for a short phrase.
    options.temperatureFallbackCount = 1;
    const whisper::Expected<whisper::Transcript> transcript = transcriber.transcribe(samples, options, cancel);
    if (!transcript)
        return Outcome<QString>::failure(QString::fromStdString(transcript.error().message));
    QString text;
    for (const whisper::Segment& segment : transcript->segments)
        text += QString::fromStdString(segment.text);
    return Outcome<QString>(text.trimmed());
}

void WhisperSpeechRecognizer::transcriptionDone(quint64 id, const Outcome<QString>& text, bool isFinal)
{
    if (!m_session || m_session->id != id)
        return; // the session was stopped meanwhile
    m_session->transcribing = false;
    if (!text) {
        fail(id, RecognitionError::modelFailed, text.error());
        return;
    }
    // A partial result that a final one has overtaken is not worth reporting.
    if (!isFinal && !m_session->finals.empty()) {
        transcribeNext();
        return;
    }
    emit resultReported(id, text.value(), isFinal);
    if (isFinal) {
        // A final result ends the session; the caller starts the next one.
        endSession(id);
        return;
    }
    transcribeNext();
}

} // namespace parlen
