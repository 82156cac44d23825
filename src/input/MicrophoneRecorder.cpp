#include "input/AudioRecorder.h"

#include "base/Files.h"
#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/MicrophonePermission.h"
#include "platform/audio/AacFileWriter.h"
#include "platform/audio/AudioInput.h"
#include "platform/audio/MicrophoneChoice.h"
#include "platform/audio/Resampler.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace parlen {

QString audioRecorderErrorDescription(AudioRecorderError error)
{
    switch (error) {
    case AudioRecorderError::permissionDenied:
        return L(LocalizedString::recorderPermissionDenied);
    case AudioRecorderError::engineStartFailed:
        return L(LocalizedString::recorderStartFailed);
    case AudioRecorderError::formatError:
        return L(LocalizedString::recorderFormatFailed);
    case AudioRecorderError::alreadyRecording:
        return L(LocalizedString::recorderAlreadyRecording);
    }
    return {};
}

// ---- published state ----

void AudioRecorder::setIsRecording(bool value)
{
    if (m_isRecording == value)
        return;
    m_isRecording = value;
    emit isRecordingChanged();
}

void AudioRecorder::setAudioLevel(float value)
{
    if (m_audioLevel == value)
        return;
    m_audioLevel = value;
    emit audioLevelChanged();
}

void AudioRecorder::deleteRecordingFile(const QUrl& recording)
{
    if (recording.isEmpty() || !recording.isLocalFile())
        return;
    if (m_recordingURL && *m_recordingURL == recording) {
        if (m_isRecording)
            return;
        deleteRecording();
        return;
    }
    if (QFile::remove(recording.toLocalFile()))
        log(QStringLiteral("[AudioRecorder] Deleted recording"));
}

void AudioRecorder::setRecordingURL(const std::optional<QUrl>& url)
{
    if (m_recordingURL == url)
        return;
    m_recordingURL = url;
    emit recordingURLChanged();
}

void AudioRecorder::setWaveformSamples(const QList<float>& samples)
{
    m_waveformSamples = samples;
    emit waveformSamplesChanged();
}

void AudioRecorder::setLevels(float peak, float average)
{
    if (m_peakAudioLevel == peak && m_averageAudioLevel == average)
        return;
    m_peakAudioLevel = peak;
    m_averageAudioLevel = average;
    emit levelsChanged();
}

// ---- the recorder ----

namespace {

Outcome<QUrl> failure(AudioRecorderError error)
{
    return Outcome<QUrl>::failure(audioRecorderErrorDescription(error));
}

} // namespace

struct MicrophoneRecorder::Session {
    std::unique_ptr<AudioCapture> capture;
    std::unique_ptr<Resampler> resampler;
    std::unique_ptr<AacFileWriter> writer;
    ScopedTimer levelTimer;
    // The input since the last meter reading.
    double sumOfSquares = 0;
    qint64 sampleCount = 0;
    double lastPower = -160;
    QString writeError;
};

MicrophoneRecorder::MicrophoneRecorder()
{
    log(QStringLiteral("[AudioRecorder] Initialized"));
}

MicrophoneRecorder::~MicrophoneRecorder()
{
    if (m_session && m_session->capture) {
        m_session->capture->disconnect(this);
        m_session->capture->stop();
    }
}

float MicrophoneRecorder::levelForPower(double decibels)
{
    const double level = (decibels + 50.0) / 50.0;
    if (std::isnan(level))
        return 0;
    return float(std::clamp(level, 0.0, 1.0));
}

QCoro::Task<Outcome<QUrl>> MicrophoneRecorder::startRecording()
{
    if (isRecording()) {
        if (recordingURL())
            co_return *recordingURL();
        co_return failure(AudioRecorderError::alreadyRecording);
    }
    log(QStringLiteral("[AudioRecorder] Starting recording..."));

    QPointer<MicrophoneRecorder> self(this);
    const bool permitted = co_await MicrophonePermission::shared().requestMicrophone();
    if (!self)
        co_return failure(AudioRecorderError::engineStartFailed);
    if (!permitted)
        co_return failure(AudioRecorderError::permissionDenied);
    // Another start may have finished while the answer was awaited.
    if (isRecording() && recordingURL())
        co_return *recordingURL();

    const QString folder = files::recordingsInProgressDirectory();
    if (folder.isEmpty()) {
        log(QStringLiteral("[AudioRecorder] Failed to create recorder: no folder for recordings in progress"));
        co_return failure(AudioRecorderError::engineStartFailed);
    }
    const QString path = folder + QStringLiteral("/parlen_") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
        + QStringLiteral(".m4a");
    QFile::remove(path);

    log(QStringLiteral("[AudioRecorder] Creating recorder with settings: {format: AAC-LC in MPEG-4 audio (m4a), "
                       "sample rate: %1 Hz, channels: 1, quality: medium, bit rate: %2 bit/s}")
            .arg(fileSampleRate)
            .arg(fileBitRate));
    auto writer = AacFileWriter::create(path, { fileSampleRate, fileBitRate });
    if (!writer) {
        // The file or encoder library's own words stay in the log.
        log(QStringLiteral("[AudioRecorder] Failed to create recorder: ") + writer.error());
        co_return failure(AudioRecorderError::engineStartFailed);
    }

    log(QStringLiteral("[AudioRecorder] Preparing to record..."));
    const QString wanted = MicrophoneChoice::storedDeviceId();
    auto capture = AudioInput::shared().startCapture(wanted);
    if (!capture) {
        log(QStringLiteral("[AudioRecorder] prepareToRecord() failed: ") + capture.error());
        // The file made for this recording goes again; no one else knows of it.
        std::unique_ptr<AacFileWriter>(std::move(writer).value()).reset();
        QFile::remove(path);
        co_return failure(AudioRecorderError::engineStartFailed);
    }
    if (!wanted.isEmpty() && capture.value()->deviceId() != wanted)
        log(QStringLiteral("[AudioRecorder] The chosen microphone is not available, recording from the default input"));

    log(QStringLiteral("[AudioRecorder] Starting recording..."));
    auto session = std::make_unique<Session>();
    session->capture = std::move(capture).value();
    session->writer = std::move(writer).value();
    session->resampler = std::make_unique<Resampler>(session->capture->sampleRate(), fileSampleRate);
    connect(session->capture.get(), &AudioCapture::samplesCaptured, this, &MicrophoneRecorder::samplesCaptured);
    connect(session->capture.get(), &AudioCapture::failed, this, &MicrophoneRecorder::captureFailed);
    m_session = std::move(session);

    const QUrl url = QUrl::fromLocalFile(path);
    setRecordingURL(url);
    m_recordingStartTime = Clock::shared().now();
    setIsRecording(true);
    setWaveformSamples({});
    m_audioLevelSamples.clear();
    setLevels(0, 0);
    m_session->levelTimer = Clock::shared().repeating(meterInterval, this, [this] { updateAudioLevel(); });

    log(QStringLiteral("[AudioRecorder] Recording started to: ") + QFileInfo(path).fileName());
    co_return url;
}

void MicrophoneRecorder::samplesCaptured(const QList<float>& mono)
{
    if (!m_session || !m_session->writer)
        return;
    for (float v : mono)
        m_session->sumOfSquares += double(v) * v;
    m_session->sampleCount += mono.size();
    const std::vector<float> resampled = m_session->resampler->process(std::span<const float>(mono.constData(), size_t(mono.size())));
    if (auto written = m_session->writer->write(resampled); !written && m_session->writeError.isEmpty()) {
        m_session->writeError = written.error();
        // Reported once the capture has let go (not from inside its signal).
        QMetaObject::invokeMethod(this, [this, reason = written.error()] { captureFailed(reason); }, Qt::QueuedConnection);
    }
}

void MicrophoneRecorder::updateAudioLevel()
{
    if (!m_session || !isRecording())
        return;
    // The average power of what came since the last reading; without new
    // input the last reading stands.
    if (m_session->sampleCount > 0) {
        const double rms = std::sqrt(m_session->sumOfSquares / double(m_session->sampleCount));
        m_session->lastPower = rms > 0 ? 20.0 * std::log10(rms) : -160.0;
        m_session->sumOfSquares = 0;
        m_session->sampleCount = 0;
    }
    const float level = levelForPower(m_session->lastPower);
    setAudioLevel(level);
    m_audioLevelSamples.append(level);
    if (level > float(peakAudioLevel()))
        setLevels(level, float(averageAudioLevel()));
    QList<float> waveform = waveformSamples();
    waveform.append(level);
    if (waveform.size() > maxWaveformSamples)
        waveform.removeFirst();
    setWaveformSamples(waveform);
}

bool MicrophoneRecorder::finishSession()
{
    m_session->levelTimer.cancel();
    // Stopping hands on what the sound server still held; it is written too.
    m_session->capture->stop();
    m_session->capture->disconnect(this);
    const std::unique_ptr<Session> session = std::move(m_session);
    return completeFile(*session);
}

bool MicrophoneRecorder::completeFile(Session& session)
{
    if (!session.writeError.isEmpty())
        return false;
    auto written = session.writer->write(session.resampler->flush());
    auto finished = written ? session.writer->finish() : written;
    if (!finished) {
        log(QStringLiteral("[AudioRecorder] Failed to complete the recording: ") + finished.error());
        session.writeError = finished.error();
        return false;
    }
    return true;
}

bool MicrophoneRecorder::completeFileNow()
{
    if (!m_session || !m_session->writer)
        return false;
    // The capture is left alone: ending it would wait on the sound server.
    m_session->capture->disconnect(this);
    if (!completeFile(*m_session))
        return false;
    // Nothing more goes into a completed file, and no later stop completes it again.
    m_session->writeError = QStringLiteral("the file was completed before the recording ended");
    return true;
}

std::optional<QUrl> MicrophoneRecorder::stopRecording()
{
    if (isRecording()) {
        log(QStringLiteral("[AudioRecorder] Stopping recording..."));
        finishSession();
        setIsRecording(false);
        setAudioLevel(0);
        if (!m_audioLevelSamples.isEmpty()) {
            double sum = 0;
            for (float level : std::as_const(m_audioLevelSamples))
                sum += level;
            setLevels(float(peakAudioLevel()), float(sum / double(m_audioLevelSamples.size())));
        }
        if (m_recordingStartTime) {
            const double seconds = double(m_recordingStartTime->msecsTo(Clock::shared().now())) / 1000.0;
            log(QStringLiteral("[AudioRecorder] Recording stopped, duration: %1s, peak: %2, avg: %3")
                    .arg(QString::asprintf("%.2f", seconds), QString::asprintf("%.3f", peakAudioLevel()),
                         QString::asprintf("%.3f", averageAudioLevel())));
        }
        if (recordingURL()) {
            const QFileInfo info(recordingURL()->toLocalFile());
            if (info.exists())
                log(QStringLiteral("[AudioRecorder] File size: %1 KB").arg(info.size() / 1024));
        }
    }
    return recordingURL();
}

void MicrophoneRecorder::captureFailed(const QString& reason)
{
    if (!isRecording())
        return;
    const bool fileFailed = m_session && !m_session->writeError.isEmpty();
    log(QStringLiteral("[AudioRecorder] ⚠️ Recording ended: ") + reason);
    stopRecording();
    emit recordingFailed(L(fileFailed ? LocalizedString::errorRecordingNotSaved
                                      : LocalizedString::errorMicrophoneDisconnected));
}

void MicrophoneRecorder::deleteRecording()
{
    // A file still being written is finished first.
    if (isRecording())
        stopRecording();
    if (recordingURL()) {
        QFile::remove(recordingURL()->toLocalFile());
        log(QStringLiteral("[AudioRecorder] Deleted recording"));
    }
    setRecordingURL(std::nullopt);
}

} // namespace parlen
