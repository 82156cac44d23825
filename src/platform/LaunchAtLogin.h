#pragma once
// Starting the program when the user logs in: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/parlen.desktop (~/.config/autostart when unset).

#include "base/Registry.h"

#include <QString>

namespace parlen {

class XdgAutostart;

class LaunchAtLogin {
public:
    using DefaultImplementation = XdgAutostart;
    virtual ~LaunchAtLogin() = default;
    static LaunchAtLogin& shared() { return Registry<LaunchAtLogin>::get(); }

    struct Result {
        bool ok = false;
        QString error;       // why it failed, in English
        int systemError = 0; // the errno of the failed file call; 0 when none is known
    };
    // Registers the program to start at login; registering again rewrites the entry.
    virtual Result registerApp() = 0;
    // Removes the registration; an absent entry counts as removed.
    virtual Result unregisterApp() = 0;
};

class XdgAutostart : public LaunchAtLogin {
public:
    // The program the entry starts: `executable` when given; else the
    // installed program when there is one (so a copy started from elsewhere,
    // a build folder for one, does not become the one started at login);
    // else the running program.
    explicit XdgAutostart(QString executable = {}, QString installedExecutable = defaultInstalledExecutable());

    // Where the package installs the program.
    static QString defaultInstalledExecutable();
    // The program a registration now would start.
    QString executableToStart() const;

    Result registerApp() override;
    Result unregisterApp() override;

    // The entry's path, from the environment at the time of the call.
    static QString entryPath();
    // The entry's text for `executable`.
    static QByteArray entryContents(const QString& executable);

private:
    QString m_executable;
    QString m_installedExecutable;
};

} // namespace parlen
