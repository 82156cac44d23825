#pragma once
// Applications on X11: the active window from _NET_ACTIVE_WINDOW, the open
// windows from _NET_CLIENT_LIST, each window's program by its WM_CLASS and
// its process (/proc/<pid>/exe and the name it was started by) matched to the
// desktop entries. Changes of the active window arrive as PropertyNotify
// events of the root window on a connection of the workspace's own, read
// through a socket notifier: nothing is polled.

#include "platform/ApplicationWorkspace.h"

#include <QSocketNotifier>

#include <memory>

namespace parlen {

namespace x11 {
class Connection;
}

class X11ApplicationWorkspace : public ApplicationWorkspace {
    Q_OBJECT
public:
    X11ApplicationWorkspace();
    ~X11ApplicationWorkspace() override;

    bool isAvailable() override;
    std::optional<RunningApplication> activeApplication() override;
    QList<RunningApplication> runningApplications() override;
    QList<DesktopApplication> installedApplications() override;
    bool startWatching() override;

    // The program names of a process: the file name of its executable and
    // the one it was started by (they differ for wrappers and links).
    static QStringList executablesOf(qint64 pid);

private:
    RunningApplication applicationOf(const TargetWindow& window);
    void readEvents();
    quint32 activeWindowId();

    std::unique_ptr<x11::Connection> m_connection;
    std::unique_ptr<QSocketNotifier> m_notifier;
    quint32 m_activeAtom = 0;
    quint32 m_lastActive = 0;
    desktop::Index m_index;
};

} // namespace parlen
