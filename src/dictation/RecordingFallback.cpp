// A realtime dictation whose stream did not hear or answer all of the speech
// is transcribed from its recording by a service the user can use. For a
// user of Soniox without the file transcription's key that is Soniox itself:
// the recording is sent once more, on a connection of its own. When nothing
// can transcribe it now (no key, no model, no network), the text the stream
// gave is delivered, the user is told that part of the speech may be missing,
// and the recording stays for the card's "Try again".
#include "dictation/DictationManager.h"

#include "base/Log.h"
#include "base/OwnThread.h"
#include "core/localization/LocalizationManager.h"
#include "core/store/AppState.h"
#include "core/text/TextUnits.h"
#include "dictation/FeedbackWindows.h"
#include "platform/whisper/AudioFile.h"
#include "processing/HallucinationDetector.h"
#include "transcription/SonioxService.h"
#include "transcription/soniox/SonioxProtocol.h"

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <QtEndian>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>

namespace parlen {

namespace {

// The speech of a recording file as a realtime service takes it: 16-bit
// mono samples at 16 kHz, little-endian. Blocking: run it on a worker.
Outcome<QByteArray> speechOf(const QString& path)
{
    static_assert(soniox::sampleRate == 16000, "the on-device engine's reader gives 16 kHz samples");
    const whisper::Expected<std::vector<float>> samples = whisper::loadAudioFile(QFile::encodeName(path).toStdString());
    if (!samples)
        return Outcome<QByteArray>::failure(QString::fromStdString(samples.error().message));
    QByteArray pcm(qsizetype(samples.value().size()) * 2, Qt::Uninitialized);
    char* out = pcm.data();
    for (const float sample : samples.value()) {
        const auto value = qint16(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
        qToLittleEndian(value, out);
        out += 2;
    }
    return pcm;
}

} // namespace

std::optional<QString> DictationManager::sonioxTranslationTarget()
{
    const AppState& store = AppState::shared();
    const std::optional<Preset>& preset = store.selectedPreset();
    if (store.sonioxPreviewEnabled() && preset && preset->translationTargetLanguage
        && !preset->translationTargetLanguage->isEmpty())
        return preset->translationTargetLanguage;
    return std::nullopt;
}

QCoro::Task<Outcome<DictationManager::ServiceText>> DictationManager::transcribeThroughSoniox(QUrl recording, quint64 generation)
{
    QPointer<DictationManager> self(this);
    const auto stale = [&] { return !self || !isLive(generation); };
    const QString path = recording.toLocalFile();
    QFuture<Outcome<QByteArray>> reading = QtConcurrent::run(&workerPool(), [path] { return speechOf(path); });
    const Outcome<QByteArray> speech = co_await reading;
    if (stale())
        co_return Outcome<ServiceText>::failure(QString());
    if (!speech)
        co_return Outcome<ServiceText>::failure(L(LocalizedString::errorRecordingNotSaved) + QStringLiteral(" (") + speech.error()
                                                + QLatin1Char(')'));
    auto capture = std::make_shared<EarlyCapture>(soniox::sampleRate, QStringLiteral("soniox_audio_"),
                                                  QStringLiteral("[DictationManager]"));
    capture->holdRecorded(speech.value());
    // A client of its own, so that a newer dictation may stream meanwhile.
    const std::unique_ptr<SonioxService> ofItsOwn = SonioxService::shared().makeRecordedSpeechClient();
    SonioxService* soniox = ofItsOwn ? ofItsOwn.get() : &SonioxService::shared();
    const Outcome<> started = co_await soniox->startStreamingFrom(sonioxTranslationTarget(), capture);
    if (stale())
        co_return Outcome<ServiceText>::failure(QString());
    if (!started)
        co_return Outcome<ServiceText>::failure(started.error());
    const std::optional<QString> stopped = co_await withinBackstop(soniox->stopStreaming());
    if (stale())
        co_return Outcome<ServiceText>::failure(QString());
    // Its text lacks part of the recording: no better than the stream's.
    if (!stopped || !soniox->heardAll())
        co_return Outcome<ServiceText>::failure(L(LocalizedString::errorServerConnection));
    co_return ServiceText { *stopped, soniox->isTranslationMode() };
}

QCoro::Task<> DictationManager::deliverWhatTheStreamGave(StreamedRecording streamed, QUrl recording, double duration,
                                                         QDateTime processingStartTime, QString reason, quint64 generation)
{
    const QString service = streamed.service == TranscriptionMode::soniox ? QStringLiteral("Soniox") : QStringLiteral("OpenAI");
    if (streamed.text.trimmed().isEmpty() || HallucinationDetector::isHallucination(streamed.text)) {
        // The stream gave nothing to deliver: the card offers the recording's retry.
        co_await failTranscription(reason, generation, recording, duration);
        co_return;
    }
    log(QStringLiteral("[DictationManager] ⚠️ The %1 stream's text is delivered, part of the speech may be missing; the "
                       "recording is kept for a retry")
            .arg(service));
    const DictationErrorInfo info = DictationErrorInfo::partOfSpeechMissing(service);
    // The recording stays for the card's "Try again" (and goes to the audio
    // history when the card goes away by itself): it is not the delivered
    // text's audio.
    keepFailedRecording(recording, duration, failedTranscriptionNote(reason));
    ErrorRecoveryPanel::shared().show(info);
    co_await continueWithServiceTranscript(streamed.text, service, streamed.translated, processingStartTime, std::nullopt,
                                           duration, generation);
}

QCoro::Task<> DictationManager::continueWithServiceTranscript(QString text, QString label, bool translated,
                                                              QDateTime processingStartTime, std::optional<QUrl> audioURL,
                                                              double duration, quint64 generation)
{
    log(QStringLiteral("[DictationManager] %1 transcription: %2 chars").arg(label).arg(text::characterCount(text)));
    if (text.trimmed().isEmpty()) {
        log(QStringLiteral("[DictationManager] Empty realtime transcription"));
        dropDictation(QStringLiteral("Empty transcription"), audioURL, generation);
        co_return;
    }
    if (HallucinationDetector::isHallucination(text)) {
        log(QStringLiteral("[DictationManager] Detected AI hallucination in %1 streaming (%2 chars)")
                .arg(label)
                .arg(text::characterCount(text)));
        dropDictation(QStringLiteral("AI hallucination detected"), audioURL, generation);
        co_return;
    }
    if (ownsEngine(generation)) {
        const std::optional<Preset>& preset = AppState::shared().selectedPreset();
        if (!preset || preset->systemPrompt.isEmpty() || translated)
            RealtimePreviewController::shared().hide();
        else
            RealtimePreviewController::shared().switchToProcessing(text, preset->name);
        setCurrentTranscription(text);
        m_capture = Capture::none;
    }
    co_await processTranscription(text, processingStartTime, audioURL, label, duration, translated, generation);
}

} // namespace parlen
