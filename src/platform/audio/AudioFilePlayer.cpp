#include "platform/audio/AudioFilePlayer.h"

#include "base/OwnThread.h"
#include "platform/whisper/AudioFile.h"

#include <QAudioSink>
#include <QBuffer>
#include <QFile>
#include <QFutureWatcher>
#include <QMediaDevices>
#include <QtConcurrent>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace parlen {

namespace {

constexpr int playbackRate = 16000;

class QtAudioPlayback : public AudioPlayback {
public:
    explicit QtAudioPlayback(const QString& path)
    {
        // The decoder checks this flag; the shared flag outlives us when a
        // stopped playback's decoding is still under way.
        auto cancel = m_cancel;
        const std::string file = QFile::encodeName(path).toStdString();
        m_decoding.setFuture(
            QtConcurrent::run(&workerPool(), [file, cancel] { return whisper::loadAudioFile(file, cancel.get()); }));
        connect(&m_decoding, &QFutureWatcher<whisper::Expected<std::vector<float>>>::finished, this,
                &QtAudioPlayback::decoded);
    }

    ~QtAudioPlayback() override { stop(); }

    void stop() override
    {
        if (m_stopped)
            return;
        m_stopped = true;
        m_cancel->store(true);
        m_decoding.disconnect(this);
        if (m_sink) {
            m_sink->disconnect(this);
            m_sink->stop();
        }
    }

private:
    void decoded()
    {
        if (m_stopped)
            return;
        auto samples = m_decoding.future().takeResult();
        if (!samples) {
            end(QString::fromStdString(samples.error().message));
            return;
        }
        m_pcm.resize(qsizetype(samples->size() * sizeof(qint16)));
        auto* out = reinterpret_cast<qint16*>(m_pcm.data());
        for (float v : samples.value())
            *out++ = qint16(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
        m_buffer.setData(m_pcm);
        m_buffer.open(QIODevice::ReadOnly);

        QAudioFormat format;
        format.setSampleRate(playbackRate);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
        m_sink = std::make_unique<QAudioSink>(QMediaDevices::defaultAudioOutput(), format);
        connect(m_sink.get(), &QAudioSink::stateChanged, this, [this](QAudio::State state) {
            if (state == QAudio::IdleState && m_buffer.atEnd())
                end({});
            else if (state == QAudio::StoppedState && m_sink->error() != QAudio::NoError)
                end(QStringLiteral("the sound output failed"));
        });
        m_sink->start(&m_buffer);
        if (m_sink->error() != QAudio::NoError)
            end(QStringLiteral("no sound output is available"));
    }

    void end(const QString& error)
    {
        if (m_stopped)
            return;
        stop();
        emit finished(error);
    }

    std::shared_ptr<std::atomic<bool>> m_cancel = std::make_shared<std::atomic<bool>>(false);
    QFutureWatcher<whisper::Expected<std::vector<float>>> m_decoding;
    QByteArray m_pcm;
    QBuffer m_buffer;
    std::unique_ptr<QAudioSink> m_sink;
    bool m_stopped = false;
};

} // namespace

Outcome<std::unique_ptr<AudioPlayback>> QtAudioFilePlayer::play(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Outcome<std::unique_ptr<AudioPlayback>>::failure(file.errorString());
    return Outcome<std::unique_ptr<AudioPlayback>>(std::make_unique<QtAudioPlayback>(path));
}

} // namespace parlen
