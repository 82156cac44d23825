#pragma once
// The Dictation page's card for sessions whose keyboard this program cannot
// watch (Wayland): the keys the desktop bound through its global-shortcuts
// portal, with a button to its own dialog for them where it has one, and the
// commands to bind in the desktop's keyboard settings otherwise. Each line
// runs only for the key pressed alone, never for a shortcut with it: GNOME and
// KDE take key combinations, whose press toggles; sway, Wayfire and labwc
// toggle when the key is let go with no other key pressed meanwhile.

#include "input/TriggerKey.h"

#include <QStringList>
#include <QWidget>

class QAbstractButton;
class QLabel;

namespace parlen {

class DesktopShortcutsSection : public QWidget {
    Q_OBJECT
public:
    explicit DesktopShortcutsSection(QWidget* parent = nullptr);

    // Whether the page needs the card: the keyboard is out of sight here.
    static bool isNeeded();

    // The commands for GNOME's and KDE's shortcut settings, and the lines of
    // sway's config. They name `parlen-trigger`, which reaches the running
    // program within milliseconds; `parlen --toggle` would load the whole
    // program first.
    static QStringList toggleLines();
    static QStringList swayLines(TriggerKey dictationKey, TriggerKey commandKey);
    // Wayfire's command plugin (wayfire.ini): a modifier bound alone runs its
    // command when it is let go soon after its press with no other key
    // between; a key that is no modifier runs it at its press.
    static QStringList wayfireLines(TriggerKey dictationKey, TriggerKey commandKey);
    // labwc's keybinds (rc.xml) run one command per key, here at the release
    // of the key pressed alone.
    static QStringList labwcLines(TriggerKey dictationKey, TriggerKey commandKey);
    // A desktop's description of a bound key ("Meta+Shift+Space",
    // "<Control><Alt>d") in this program's notation ("Super+Shift+Space",
    // "Ctrl+Alt+D"): Ctrl, Alt, Super, Shift in that order, then the key.
    // A description it cannot read is shown as the desktop gave it.
    static QString desktopKeyText(const QString& description);

    QLabel* boundLabel() const { return m_bound; }
    QAbstractButton* configureButton() const { return m_configure; }
    QLabel* swayLabel() const { return m_sway; }
    QLabel* wayfireLabel() const { return m_wayfire; }
    QLabel* labwcLabel() const { return m_labwc; }

    // Shows the current state (called on every change it follows).
    void refresh();

private:
    QLabel* m_bound = nullptr;
    QAbstractButton* m_configure = nullptr;
    QLabel* m_sway = nullptr;
    QLabel* m_wayfire = nullptr;
    QLabel* m_labwc = nullptr;
};

} // namespace parlen
