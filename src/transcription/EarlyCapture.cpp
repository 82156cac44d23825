#include "transcription/EarlyCapture.h"

#include "base/Log.h"
#include "transcription/StreamingMicrophone.h"

namespace parlen {

EarlyCapture::EarlyCapture(int sampleRate, QString temporaryPrefix, QString ownerTag)
    : m_sampleRate(sampleRate)
    , m_tag(std::move(ownerTag))
    , m_recording(std::move(temporaryPrefix), sampleRate)
{
}

EarlyCapture::~EarlyCapture()
{
    if (m_microphone)
        m_microphone->stop();
}

Outcome<> EarlyCapture::start()
{
    if (!m_recording.create())
        log(m_tag + QStringLiteral(" ⚠️ Could not create the temporary audio file; only memory holds the early recording"));
    m_audio.clear();
    auto microphone = std::make_unique<StreamingMicrophone>(m_sampleRate, m_tag);
    listenTo(*microphone);
    const Outcome<> started = microphone->start();
    if (!started) {
        m_recording.discard();
        return started;
    }
    m_microphone = std::move(microphone);
    return started;
}

void EarlyCapture::continueFrom(std::unique_ptr<StreamingMicrophone> microphone, QByteArray audio, StreamRecording& recording)
{
    m_audio = std::move(audio);
    m_recording.takeOver(recording);
    if (microphone) {
        QObject::disconnect(microphone.get(), nullptr, nullptr, nullptr);
        listenTo(*microphone);
        m_microphone = std::move(microphone);
    }
}

void EarlyCapture::listenTo(StreamingMicrophone& microphone)
{
    connect(&microphone, &StreamingMicrophone::chunkCaptured, this, &EarlyCapture::append);
}

void EarlyCapture::append(const QByteArray& pcm)
{
    if (pcm.isEmpty())
        return;
    m_audio.append(pcm);
    m_recording.append(pcm);
}

void EarlyCapture::holdRecorded(QByteArray audio)
{
    if (m_microphone)
        m_microphone->stop();
    m_microphone.reset();
    m_recording.discard();
    m_audio = std::move(audio);
}

void EarlyCapture::end()
{
    if (!m_microphone)
        return;
    // What the converter still held is the end of the speech.
    append(m_microphone->stop());
    m_microphone.reset();
}

bool EarlyCapture::isRecording() const
{
    return m_microphone && m_microphone->isRunning();
}

double EarlyCapture::seconds() const
{
    return double(m_audio.size()) / (2.0 * m_sampleRate);
}

std::unique_ptr<StreamingMicrophone> EarlyCapture::takeMicrophone()
{
    if (m_microphone && !m_microphone->isRunning())
        m_microphone.reset();
    if (m_microphone)
        QObject::disconnect(m_microphone.get(), nullptr, this, nullptr);
    return std::move(m_microphone);
}

QCoro::Task<Outcome<StreamRecording::Saved>> EarlyCapture::saveAsWav(QString target)
{
    end();
    m_audio.clear();
    if (m_recording.bytesWritten() == 0) {
        m_recording.discard();
        co_return Outcome<StreamRecording::Saved>::failure(QStringLiteral("nothing was recorded"));
    }
    co_return co_await m_recording.saveAsWav(target);
}

} // namespace parlen
