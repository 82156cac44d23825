#pragma once
// The keys the desktop acts on when one is pressed and let go alone, with no
// other key: Cinnamon's menu (its menu applet's "overlay-key", right and left
// Super by default), GNOME's overview (mutter's "overlay-key", left Super),
// KDE Plasma's launcher (KWin's modifier-only shortcut on Meta, which acts on
// the left Meta key alone only; right Super alone does nothing). A trigger key held to dictate is such a press:
// the desktop would open its menu as the dictation ends, and the menu would
// take the keyboard from the window the dictation is for.
//
// Read from the desktop's own settings each time they are asked for, so a
// change the user made there shows at once; they are only read, never
// changed. Only the settings of the desktop the session runs
// (XDG_CURRENT_DESKTOP) count: another desktop's files may be left from an
// earlier session.
//
// The Linux implementation runs `gsettings get` (arguments as a list, no
// shell; at most a second each) and reads the files itself. Tests install
// `FakeDesktopLoneKeys`.

#include "base/Registry.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace parlen {

// What the desktop does with a key pressed alone.
enum class LoneKeyAction {
    menu, // Cinnamon: opens the menu
    overview, // GNOME: opens the overview
    launcher, // KDE Plasma: opens the application launcher
};

struct LoneKeyBinding {
    QString keysym; // the key's X keysym name: "Super_R"
    LoneKeyAction action = LoneKeyAction::menu;
};

class LinuxDesktopLoneKeys;

class DesktopLoneKeys {
public:
    using DefaultImplementation = LinuxDesktopLoneKeys;
    virtual ~DesktopLoneKeys() = default;
    static DesktopLoneKeys& shared() { return Registry<DesktopLoneKeys>::get(); }

    // The keys the desktop acts on pressed alone, as its settings say now.
    virtual QList<LoneKeyBinding> bindings() = 0;

    // Whether the desktop acts on the key of `keysym` pressed alone.
    bool binds(const QString& keysym);
};

class LinuxDesktopLoneKeys : public DesktopLoneKeys {
public:
    QList<LoneKeyBinding> bindings() override;

    // The keys a keybinding value names on their own ("Super_L::Super_R":
    // alternatives apart by "::"); a combination ("<Super>d") names none.
    // "Super" stands for either Super key.
    static QStringList loneKeysOf(const QString& value);
    // A string as `gsettings get` prints it ("'Super_L'"); none when the
    // output is not one.
    static std::optional<QString> gsettingsString(const QByteArray& output);
    // The strings of a list as `gsettings get` prints it ("['a', 'b']", "@as []").
    static QStringList gsettingsStrings(const QByteArray& output);
    // The value of Meta in KWin's [ModifierOnlyShortcuts] group, as kwinrc
    // holds it; none where the file does not set it (KWin's default then
    // opens the launcher).
    static std::optional<QString> kwinMetaShortcut(const QByteArray& kwinrc);
};

// The desktop in a test: the keys are set by hand.
class FakeDesktopLoneKeys : public DesktopLoneKeys {
public:
    QList<LoneKeyBinding> bindings() override { return bound; }
    QList<LoneKeyBinding> bound;
};

} // namespace parlen
