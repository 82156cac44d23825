#pragma once
// The two things dictation needs from the desktop, in one place:
//
// - the microphone: granted when an input device exists and a short capture
//   from it starts. Linux has no prompt for it; the capture is tried once per
//   default device (again after the devices change, or when the user asks),
//   and its answer is kept;
// - accessibility: granted while the desktop's assistive technologies (AT-SPI)
//   are switched on, which is what lets the program read and change text in
//   other windows. Asking for it switches them on over D-Bus.
//
// The two flags are published; the launch, the permission window, the
// onboarding and the settings read them right after `checkPermissions()`.
// Main thread only.

#include "base/Registry.h"
#include "core/services/PermissionStatus.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace parlen {

class PermissionsManager : public PermissionStatus {
    Q_OBJECT
    Q_PROPERTY(bool hasMicrophone READ hasMicrophone NOTIFY hasMicrophoneChanged)
    Q_PROPERTY(bool hasAccessibility READ hasAccessibility NOTIFY hasAccessibilityChanged)

public:
    // The microphone's state, logged by number as on other systems:
    // notDetermined (a device, not tried yet), restricted (no input device),
    // denied (the last capture from the default device failed), authorized.
    enum class MicrophoneStatus { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

    // Both flags start false; then the permissions are read once.
    using DefaultImplementation = PermissionsManager;
    PermissionsManager();
    static PermissionsManager& shared() { return Registry<PermissionsManager>::get(); }

    bool hasMicrophone() const override { return m_hasMicrophone; }
    bool hasAccessibility() const override { return m_hasAccessibility; }

    // Reads both permissions into the flags (trying a capture when the
    // default microphone has not been tried yet).
    void checkPermissions() override;
    // Tries the default microphone again; true when the program may record.
    QCoro::Task<bool> requestMicrophone() override;
    // Switches the assistive technologies on when they are off; returns at once.
    void requestAccessibility() override;
    // Starts and stops one capture on the default input; true when it started.
    QCoro::Task<bool> tryDirectMicrophoneAccess();

    MicrophoneStatus microphoneStatus() const;

private:
    bool probeDefaultMicrophone();
    QString defaultDeviceId() const;
    void setHasMicrophone(bool value);
    void setHasAccessibility(bool value);

    bool m_hasMicrophone = false;
    bool m_hasAccessibility = false;
    // The default device the last capture was tried on, and its answer.
    std::optional<QString> m_probedDevice;
    bool m_probeSucceeded = false;
    // What was last logged, so the 0.5 s polls log changes only.
    std::optional<std::pair<int, bool>> m_lastLogged;
};

} // namespace parlen
