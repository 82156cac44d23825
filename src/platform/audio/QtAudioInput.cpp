#include "platform/audio/QtAudioInput.h"

#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>

#include <cstring>

namespace parlen {

namespace {

QString stateError(QAudio::Error error)
{
    switch (error) {
    case QAudio::OpenError:
        return QStringLiteral("the microphone could not be opened");
    case QAudio::IOError:
        return QStringLiteral("reading from the microphone failed");
    case QAudio::UnderrunError:
        return QStringLiteral("the microphone stream was interrupted");
    case QAudio::FatalError:
        return QStringLiteral("the sound server stopped the microphone stream");
    case QAudio::NoError:
        break;
    }
    return QStringLiteral("the microphone stopped");
}

} // namespace

// ---- the device list ----

QtAudioInput::QtAudioInput() : m_mediaDevices(new QMediaDevices(this)), m_devices(readDevices())
{
    connect(m_mediaDevices, &QMediaDevices::audioInputsChanged, this, &QtAudioInput::refresh, Qt::QueuedConnection);
    pollEvery(idlePollInterval);
}

void QtAudioInput::pollEvery(Milliseconds interval)
{
    if (m_pollInterval == interval && m_poll.isActive())
        return;
    m_pollInterval = interval;
    m_poll = Clock::shared().repeating(interval, this, [this] { refresh(); });
}

QtAudioInput::~QtAudioInput() = default;

QList<AudioInputDevice> QtAudioInput::readDevices()
{
    // Qt's own default flag is not reliable with PulseAudio: compare with the
    // default input instead.
    const QByteArray defaultId = QMediaDevices::defaultAudioInput().id();
    QList<AudioInputDevice> devices;
    for (const QAudioDevice& device : QMediaDevices::audioInputs())
        devices.append({ QString::fromUtf8(device.id()), device.description(), device.id() == defaultId });
    return devices;
}

QList<AudioInputDevice> QtAudioInput::devices() const
{
    return m_devices;
}

void QtAudioInput::refresh()
{
    QList<AudioInputDevice> current = readDevices();
    m_captures.removeAll(nullptr);
    if (m_captures.isEmpty())
        pollEvery(idlePollInterval);
    for (const QPointer<QtAudioCapture>& capture : std::as_const(m_captures)) {
        const bool present = std::any_of(current.begin(), current.end(),
                                         [&](const AudioInputDevice& d) { return d.id == capture->deviceId(); });
        if (!present)
            capture->deviceLost();
    }
    if (current == m_devices)
        return;
    m_devices = std::move(current);
    emit devicesChanged();
}

Outcome<std::unique_ptr<AudioCapture>> QtAudioInput::startCapture(const QString& deviceId)
{
    using Result = Outcome<std::unique_ptr<AudioCapture>>;
    QAudioDevice chosen;
    if (!deviceId.isEmpty()) {
        const QByteArray wanted = deviceId.toUtf8();
        for (const QAudioDevice& device : QMediaDevices::audioInputs())
            if (device.id() == wanted)
                chosen = device;
    }
    if (chosen.isNull())
        chosen = QMediaDevices::defaultAudioInput();
    if (chosen.isNull())
        return Result::failure(QStringLiteral("no microphone"));

    std::unique_ptr<QtAudioCapture> capture(new QtAudioCapture(chosen));
    if (auto started = capture->start(); !started)
        return Result::failure(started.error());
    m_captures.append(capture.get());
    // While a capture runs, a device that goes away must be noticed even
    // where Qt does not report it.
    pollEvery(pollInterval);
    return Result(std::move(capture));
}

// ---- one capture ----

QtAudioCapture::QtAudioCapture(const QAudioDevice& device)
    : m_device(device), m_deviceId(QString::fromUtf8(device.id()))
{
}

QtAudioCapture::~QtAudioCapture()
{
    // Quietly: nobody listens any more.
    blockSignals(true);
    stop();
}

Outcome<> QtAudioCapture::start()
{
    QAudioFormat format;
    const int preferred = m_device.preferredFormat().sampleRate();
    format.setSampleRate(preferred > 0 ? preferred : 48000);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Float);
    m_sampleRate = format.sampleRate();

    m_source = std::make_unique<QAudioSource>(m_device, format);
    // A short fragment: buffers come every `period`, and little is still on
    // its way when the capture stops.
    m_source->setBufferSize(qsizetype(format.bytesForDuration(period.count() * 1000)));
    m_io = m_source->start();
    if (!m_io || m_source->error() != QAudio::NoError) {
        const QString reason = stateError(m_source->error());
        m_source.reset();
        m_io = nullptr;
        m_ended = true;
        return Outcome<>::failure(reason);
    }
    connect(m_io, &QIODevice::readyRead, this, &QtAudioCapture::readAvailable);
    connect(m_source.get(), &QAudioSource::stateChanged, this, [this](QAudio::State state) {
        if (state == QAudio::StoppedState && m_source && m_source->error() != QAudio::NoError)
            fail(stateError(m_source->error()));
    });
    m_lastAudio = Clock::shared().monotonic();
    m_stallCheck = Clock::shared().repeating(Milliseconds(1000), this, [this] { checkStall(); });
    return Outcome<>::success();
}

void QtAudioCapture::readAvailable()
{
    if (m_ended || !m_io)
        return;
    QByteArray bytes = m_partialFrame;
    m_partialFrame.clear();
    char chunk[16384];
    for (;;) {
        const qint64 n = m_io->read(chunk, sizeof chunk);
        if (n <= 0)
            break;
        bytes.append(chunk, qsizetype(n));
    }
    const qsizetype whole = bytes.size() / qsizetype(sizeof(float));
    if (bytes.size() % qsizetype(sizeof(float)))
        m_partialFrame = bytes.mid(whole * qsizetype(sizeof(float)));
    if (whole == 0)
        return;
    QList<float> samples(whole);
    std::memcpy(samples.data(), bytes.constData(), size_t(whole) * sizeof(float));
    m_lastAudio = Clock::shared().monotonic();
    emit samplesCaptured(samples);
}

void QtAudioCapture::checkStall()
{
    if (!m_ended && Clock::shared().monotonic() - m_lastAudio > stallTimeout)
        fail(QStringLiteral("the microphone stopped delivering audio"));
}

void QtAudioCapture::deviceLost()
{
    fail(QStringLiteral("the microphone was disconnected"));
}

void QtAudioCapture::fail(const QString& reason)
{
    if (m_ended)
        return;
    m_ended = true;
    m_stallCheck.cancel();
    if (m_source) {
        m_source->disconnect(this);
        m_source->stop();
    }
    emit failed(reason);
}

void QtAudioCapture::stop()
{
    if (m_ended)
        return;
    // What the sound server has already handed over still counts.
    readAvailable();
    m_ended = true;
    m_stallCheck.cancel();
    if (m_io)
        m_io->disconnect(this);
    if (m_source) {
        m_source->disconnect(this);
        m_source->stop();
    }
}

} // namespace parlen
