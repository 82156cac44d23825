#pragma once
// Whether the desktop shell's own overview is open: GNOME Shell's
// Activities (its search field, the application grid), which holds the
// keyboard while it is open, whatever window was in front before. Keys sent
// then would type into its search. GNOME Shell tells it on the session bus
// without the desktop's accessibility support (`org.gnome.Shell`'s
// "OverviewActive" property and its PropertiesChanged), where nothing else
// tells this program where the keyboard is. Main thread only.

#include "base/Registry.h"

#include <QObject>
#include <QStringList>
#include <QVariantMap>

class QDBusMessage;
class QDBusServiceWatcher;

namespace parlen {

class NoShellOverview;

class ShellOverview {
public:
    using DefaultImplementation = NoShellOverview;
    virtual ~ShellOverview() = default;
    static ShellOverview& shared() { return Registry<ShellOverview>::get(); }

    // As the shell last told; false where the desktop does not tell.
    virtual bool isOpen() const = 0;
};

// A desktop without such an overview, or one that does not tell.
class NoShellOverview : public ShellOverview {
public:
    bool isOpen() const override { return false; }
};

// GNOME Shell's overview, followed on the session bus from the moment it is made.
class GnomeShellOverview : public QObject, public ShellOverview {
    Q_OBJECT
public:
    GnomeShellOverview();
    ~GnomeShellOverview() override;

    bool isOpen() const override { return m_open; }

private slots:
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    // Asks the shell for the property; the answer comes back on the main thread.
    void ask();
    void setOpen(bool open);

    QDBusServiceWatcher* m_watcher = nullptr;
    bool m_open = false;
};

// Tests open and close it by hand.
class FakeShellOverview : public ShellOverview {
public:
    bool isOpen() const override { return open; }
    bool open = false;
};

} // namespace parlen
