#include "core/system/PermissionsManager.h"

#include "base/Log.h"
#include "platform/AccessibilityBus.h"
#include "platform/audio/AudioInput.h"

namespace parlen {

namespace {
QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
} // namespace

PermissionsManager::PermissionsManager()
{
    // Another default microphone has not been tried yet.
    connect(&AudioInput::shared(), &AudioInput::devicesChanged, this, [this] { m_probedDevice.reset(); });
    checkPermissions();
}

QString PermissionsManager::defaultDeviceId() const
{
    const QList<AudioInputDevice> devices = AudioInput::shared().devices();
    for (const AudioInputDevice& device : devices) {
        if (device.isDefault)
            return device.id;
    }
    return devices.isEmpty() ? QString() : devices.first().id;
}

PermissionsManager::MicrophoneStatus PermissionsManager::microphoneStatus() const
{
    if (AudioInput::shared().devices().isEmpty())
        return MicrophoneStatus::restricted;
    if (!m_probedDevice || *m_probedDevice != defaultDeviceId())
        return MicrophoneStatus::notDetermined;
    return m_probeSucceeded ? MicrophoneStatus::authorized : MicrophoneStatus::denied;
}

void PermissionsManager::checkPermissions()
{
    if (microphoneStatus() == MicrophoneStatus::notDetermined)
        probeDefaultMicrophone();
    const MicrophoneStatus status = microphoneStatus();
    setHasMicrophone(status == MicrophoneStatus::authorized);
    setHasAccessibility(AccessibilityBus::shared().isEnabled().value_or(false));

    // The permission window and the onboarding ask twice a second: only
    // what changed is worth a line.
    const std::pair<int, bool> now { int(status), m_hasAccessibility };
    if (m_lastLogged == now)
        return;
    m_lastLogged = now;
    log(QStringLiteral("[PermissionsManager] Mic status: %1 (0=notDet, 1=restricted, 2=denied, 3=auth)").arg(int(status)));
    log(QStringLiteral("[PermissionsManager] Accessibility: ") + boolText(m_hasAccessibility));
}

QCoro::Task<bool> PermissionsManager::requestMicrophone()
{
    log(QStringLiteral("[PermissionsManager] requestMicrophone() called"));
    const MicrophoneStatus status = microphoneStatus();
    log(QStringLiteral("[PermissionsManager] Current microphone status: %1").arg(int(status)));
    if (status == MicrophoneStatus::authorized) {
        setHasMicrophone(true);
        co_return true;
    }
    log(QStringLiteral("[PermissionsManager] Trying direct microphone access..."));
    co_await tryDirectMicrophoneAccess();
    checkPermissions();
    co_return bool(m_hasMicrophone);
}

QCoro::Task<bool> PermissionsManager::tryDirectMicrophoneAccess()
{
    co_return probeDefaultMicrophone();
}

bool PermissionsManager::probeDefaultMicrophone()
{
    AudioInput& input = AudioInput::shared();
    const QString device = defaultDeviceId();
    if (device.isEmpty()) {
        m_probedDevice.reset();
        log(QStringLiteral("[PermissionsManager] Microphone capture error: no input device"));
        return false;
    }
    auto capture = input.startCapture(device);
    m_probedDevice = device;
    m_probeSucceeded = capture.ok();
    if (!capture) {
        log(QStringLiteral("[PermissionsManager] Microphone capture error: ") + capture.error());
        return false;
    }
    std::unique_ptr<AudioCapture> running = std::move(capture).value();
    log(QStringLiteral("[PermissionsManager] Got input format: %1 Hz").arg(QString::number(double(running->sampleRate()), 'f', 1)));
    running->stop();
    log(QStringLiteral("[PermissionsManager] Microphone capture started successfully"));
    return true;
}

void PermissionsManager::requestAccessibility()
{
    log(QStringLiteral("[PermissionsManager] requestAccessibility() called"));
    AccessibilityBus& bus = AccessibilityBus::shared();
    const bool enabled = bus.isEnabled().value_or(false) || bus.enable();
    setHasAccessibility(enabled);
    log(QStringLiteral("[PermissionsManager] Accessibility result: ") + boolText(enabled));
}

void PermissionsManager::setHasMicrophone(bool value)
{
    if (m_hasMicrophone == value)
        return;
    m_hasMicrophone = value;
    emit hasMicrophoneChanged();
}

void PermissionsManager::setHasAccessibility(bool value)
{
    if (m_hasAccessibility == value)
        return;
    m_hasAccessibility = value;
    emit hasAccessibilityChanged();
}

} // namespace parlen
