#pragma once
// The desktop's applications: which one the user works in (the program of
// the active window), which ones have windows open, which ones are installed,
// and a notification each time another window becomes active. Applications
// are named by their desktop-file id and their name in the user's language
// (see DesktopApplications.h). On X11 the active window is followed through
// the window manager's _NET_ACTIVE_WINDOW; elsewhere nothing is available.

#include "base/Registry.h"
#include "platform/DesktopApplications.h"
#include "platform/Workspace.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace parlen {

struct RunningApplication {
    QString desktopId;      // desktop-file id; for a program without one, `desktop::fallbackId`
    QString localizedName; // the entry's Name, else the window's WM_CLASS
    TargetWindow window;   // the window it was seen by
};

class X11ApplicationWorkspace;

class ApplicationWorkspace : public QObject {
    Q_OBJECT
public:
    using DefaultImplementation = X11ApplicationWorkspace;
    static ApplicationWorkspace& shared() { return Registry<ApplicationWorkspace>::get(); }

    // False where other programs' windows cannot be seen (Wayland, no display).
    virtual bool isAvailable() = 0;
    // The application of the active window; none when no window is active.
    virtual std::optional<RunningApplication> activeApplication() = 0;
    // The applications with a window on the taskbar, one entry each.
    virtual QList<RunningApplication> runningApplications() = 0;
    // Every installed application that menus show (no NoDisplay, no Hidden).
    virtual QList<DesktopApplication> installedApplications() = 0;
    // Starts the notifications of `applicationActivated`; false when the
    // active window cannot be followed here. Calling it again does nothing.
    virtual bool startWatching() = 0;

    // The languages application names are given in, most wanted first
    // ("cs", "en_US"); by default the system's.
    void setPreferredLanguages(const QStringList& languages) { m_languages = languages; }
    QStringList preferredLanguages() const;

signals:
    // Another window became the active one.
    void applicationActivated();

private:
    QStringList m_languages;
};

// Tests set the applications by hand and announce activations themselves.
class FakeApplicationWorkspace : public ApplicationWorkspace {
public:
    bool isAvailable() override { return available; }
    std::optional<RunningApplication> activeApplication() override { return frontmost; }
    QList<RunningApplication> runningApplications() override { return running; }
    QList<DesktopApplication> installedApplications() override { return installed; }
    bool startWatching() override
    {
        ++watchStarts;
        return available;
    }

    // Makes `application` the frontmost one and announces it.
    void activate(std::optional<RunningApplication> application)
    {
        frontmost = std::move(application);
        emit applicationActivated();
    }

    bool available = true;
    std::optional<RunningApplication> frontmost;
    QList<RunningApplication> running;
    QList<DesktopApplication> installed;
    int watchStarts = 0;
};

} // namespace parlen

#include "platform/X11ApplicationWorkspace.h"
