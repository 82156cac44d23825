#pragma once
// The private sound server of with-pulseaudio.sh (PulseAudio, or PipeWire's
// PulseAudio server): play a fixture into the virtual microphone, add and
// remove input devices, make fixtures.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <span>

namespace parlen::test {

// The sink whose sound the virtual microphone records.
inline QString microphoneSink()
{
    return qEnvironmentVariable("PARLEN_TEST_PULSE_SINK", QStringLiteral("mic_sink"));
}
inline QString virtualMicrophone()
{
    return qEnvironmentVariable("PARLEN_TEST_PULSE_SOURCE", QStringLiteral("virtual_mic"));
}

// Runs pactl with `arguments`; its standard output, trimmed.
inline QString pactl(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Another input device: a silent null source. Removed again when this ends.
// PipeWire's PulseAudio server has no module-null-source: there it is a null
// sink made a source.
class ExtraMicrophone {
public:
    explicit ExtraMicrophone(const QString& name)
        : m_module(pactl(qEnvironmentVariable("PARLEN_TEST_SOUND_SERVER") == QLatin1String("pipewire")
                             ? QStringList { QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                             QStringLiteral("media.class=Audio/Source/Virtual"),
                                             QStringLiteral("sink_name=") + name }
                             : QStringList { QStringLiteral("load-module"), QStringLiteral("module-null-source"),
                                             QStringLiteral("source_name=") + name }))
    {
    }
    ~ExtraMicrophone() { unplug(); }
    void unplug()
    {
        if (!m_module.isEmpty())
            pactl({ QStringLiteral("unload-module"), m_module });
        m_module.clear();
    }
    bool loaded() const { return !m_module.isEmpty(); }

private:
    QString m_module;
};

// Plays a WAV file into the virtual microphone; stops it when this ends.
class Playback {
public:
    explicit Playback(const QString& wavPath)
    {
        m_process.start(QStringLiteral("paplay"), { QStringLiteral("--device=") + microphoneSink(), wavPath });
        m_process.waitForStarted();
    }
    ~Playback()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    bool waitForEnd(int ms = 60000) { return m_process.waitForFinished(ms); }

private:
    QProcess m_process;
};

// A 16-bit mono WAV file with `samples` at `rate`.
bool writeWav(const QString& path, std::span<const float> samples, int rate);

// Speech made with espeak-ng (voice `voice`), at 16 kHz mono.
bool writeSpeech(const QString& path, const QString& text, const QString& voice = QStringLiteral("cs"));

} // namespace parlen::test
