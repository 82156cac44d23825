#include "transcription/StreamingMicrophone.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "platform/audio/AudioInput.h"
#include "platform/audio/MicrophoneChoice.h"
#include "platform/audio/Resampler.h"

#include <algorithm>
#include <span>

namespace parlen {

namespace {
QString rateText(int rate)
{
    return QString::number(double(rate), 'f', 1);
}
} // namespace

StreamingMicrophone::StreamingMicrophone(int targetRate, QString ownerTag)
    : m_targetRate(targetRate), m_tag(std::move(ownerTag) + QLatin1Char(' '))
{
}

StreamingMicrophone::~StreamingMicrophone()
{
    closeCapture();
}

Outcome<> StreamingMicrophone::start()
{
    closeCapture();
    return open(false);
}

Outcome<> StreamingMicrophone::open(bool afterDeviceChange)
{
    const QString chosen = MicrophoneChoice::storedDeviceId();
    Outcome<std::unique_ptr<AudioCapture>> started = AudioInput::shared().startCapture(chosen);
    if (!started)
        return Outcome<>::failure(started.error());
    std::unique_ptr<AudioCapture> capture = std::move(started).value();
    if (!chosen.isEmpty() && capture->deviceId() != chosen)
        log(m_tag + QStringLiteral("The chosen microphone is not available, capturing the default input"));
    const int rate = capture->sampleRate();
    if (rate <= 0) {
        capture->stop();
        const QString what = QStringLiteral("%1 Hz, 1 channel").arg(rate);
        if (afterDeviceChange)
            log(m_tag + QStringLiteral("❌ Invalid format after device change: ") + what);
        return Outcome<>::failure(QStringLiteral("The microphone reports no usable format (%1).").arg(what));
    }
    log(m_tag + (afterDeviceChange ? QStringLiteral("🔄 New format: ") : QStringLiteral("Native audio format: "))
        + QString::number(rate) + QStringLiteral("Hz, 1 channels"));
    m_resampler.reset();
    // Captures always deliver float samples, so they are converted even at the target rate.
    m_resampler = std::make_unique<Resampler>(rate, m_targetRate);
    if (rate != m_targetRate)
        log(m_tag + (afterDeviceChange ? QStringLiteral("🔄 New audio converter: ") : QStringLiteral("Using audio converter: "))
            + rateText(rate) + QStringLiteral("Hz -> ") + rateText(m_targetRate) + QStringLiteral("Hz"));

    m_deviceId = capture->deviceId();
    connect(capture.get(), &AudioCapture::samplesCaptured, this, &StreamingMicrophone::handleSamples);
    connect(capture.get(), &AudioCapture::failed, this, [this](const QString& reason) {
        log(m_tag + QStringLiteral("⚠️ Audio input failed: ") + reason);
        // A stream that broke on a microphone still there is opened again;
        // a microphone that is gone ends the capture.
        const QList<AudioInputDevice> devices = AudioInput::shared().devices();
        const bool stillThere = std::any_of(devices.begin(), devices.end(),
                                            [&](const AudioInputDevice& device) { return device.id == m_deviceId; });
        if (!stillThere) {
            handleLoss(reason);
            return;
        }
        const QString broken = m_deviceId;
        handleDeviceChange();
        // The device list may not know yet that the microphone left (it is
        // refreshed later): when it cannot be opened again and another input
        // took its place, the microphone in use is gone.
        if (m_capture && m_deviceId != broken)
            handleLoss(QStringLiteral("the microphone in use went away"));
    });
    m_capture = std::move(capture);
    if (!m_devicesChanged)
        m_devicesChanged = connect(&AudioInput::shared(), &AudioInput::devicesChanged, this, [this] {
            // Only a change of the input in use counts: our device left, the
            // chosen one came back, or the default moved while we follow it.
            const QList<AudioInputDevice> devices = AudioInput::shared().devices();
            const QString inUse = MicrophoneChoice::deviceInUse(devices, MicrophoneChoice::storedDeviceId());
            if (inUse == m_deviceId)
                return;
            const bool stillThere = std::any_of(devices.begin(), devices.end(),
                                                [&](const AudioInputDevice& device) { return device.id == m_deviceId; });
            if (!m_deviceId.isEmpty() && !stillThere)
                handleLoss(QStringLiteral("the microphone in use went away"));
            else
                handleDeviceChange();
        });
    return Outcome<>::success();
}

void StreamingMicrophone::handleSamples(const QList<float>& mono)
{
    if (!m_resampler || mono.isEmpty())
        return;
    const QByteArray pcm = m_resampler->processToS16LE(std::span<const float>(mono.constData(), size_t(mono.size())));
    if (!pcm.isEmpty())
        emit chunkCaptured(pcm);
}

void StreamingMicrophone::handleDeviceChange()
{
    if (!m_capture)
        return;
    log(m_tag + QStringLiteral("🔄 Audio configuration changed (device switch detected)"));
    // The end of what the old device captured still belongs to the stream.
    const QByteArray tail = m_resampler ? m_resampler->flushToS16LE() : QByteArray();
    AudioCapture* old = m_capture.release();
    old->disconnect(this);
    old->stop();
    // This may run inside one of the old capture's own signals.
    old->deleteLater();
    m_resampler.reset();
    if (!tail.isEmpty())
        emit chunkCaptured(tail);
    const Outcome<> restarted = open(true);
    if (restarted) {
        log(m_tag + QStringLiteral("✅ Audio engine restarted after device change"));
        return;
    }
    log(m_tag + QStringLiteral("❌ Failed to restart engine after device change: ") + restarted.error());
    // No microphone to go on with: the dictation is told.
    closeCapture();
    emit lost(L(LocalizedString::errorMicrophoneDisconnected));
}

void StreamingMicrophone::handleLoss(const QString& reason)
{
    if (!m_capture)
        return;
    log(m_tag + QStringLiteral("❌ Microphone lost: ") + reason);
    // What the microphone captured up to here still belongs to the stream.
    const QByteArray tail = m_resampler ? m_resampler->flushToS16LE() : QByteArray();
    AudioCapture* old = m_capture.release();
    old->disconnect(this);
    old->stop();
    // This may run inside one of the old capture's own signals.
    old->deleteLater();
    closeCapture();
    if (!tail.isEmpty())
        emit chunkCaptured(tail);
    emit lost(L(LocalizedString::errorMicrophoneDisconnected));
}

QByteArray StreamingMicrophone::stop()
{
    const QByteArray tail = m_capture && m_resampler ? m_resampler->flushToS16LE() : QByteArray();
    closeCapture();
    return tail;
}

void StreamingMicrophone::closeCapture()
{
    if (m_devicesChanged)
        disconnect(m_devicesChanged);
    m_devicesChanged = {};
    if (m_capture) {
        m_capture->disconnect(this);
        m_capture->stop();
        // A capture may be ending from inside one of its own signals.
        m_capture.release()->deleteLater();
    }
    m_resampler.reset();
    m_deviceId.clear();
}

} // namespace parlen
