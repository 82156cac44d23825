#pragma once
// The two permissions the settings show — the microphone and the desktop's
// accessibility access — with a request for each. The application shell's
// permission manager provides the implementation; until it is registered,
// nothing is checked and both count as granted (a Linux session lets every
// program of the user record, and a missing access shows when it is used).
//
// Main thread only; the flags are published with change signals.

#include "base/Registry.h"

#include <QObject>
#include <qcoro/qcorotask.h>

namespace parlen {

class UncheckedPermissionStatus;

class PermissionStatus : public QObject {
    Q_OBJECT
public:
    using DefaultImplementation = UncheckedPermissionStatus;
    static PermissionStatus& shared() { return Registry<PermissionStatus>::get(); }

    virtual bool hasMicrophone() const = 0;
    virtual bool hasAccessibility() const = 0;
    // Reads both permissions again (the settings window does so each time it shows).
    virtual void checkPermissions() { }
    // Asks for the microphone; true when the program may record.
    virtual QCoro::Task<bool> requestMicrophone() { co_return hasMicrophone(); }
    // Asks the desktop to switch its accessibility access on; returns at once.
    virtual void requestAccessibility() { }

signals:
    void hasMicrophoneChanged();
    void hasAccessibilityChanged();
};

class UncheckedPermissionStatus : public PermissionStatus {
    Q_OBJECT
public:
    bool hasMicrophone() const override { return true; }
    bool hasAccessibility() const override { return true; }
};

} // namespace parlen
