#pragma once
// The Shortcuts page: the thirteen global shortcuts in two groups, each with
// its key caps, a switch and a reset button, and a button that restores all
// defaults. A click on a shortcut's keys records a new combination: the next
// key pressed with Ctrl, Alt or Super (or Shift with a key that types
// nothing) becomes the shortcut unless another shortcut already has it, which
// an alert then names. Escape cancels. While recording, every key press of the
// program goes to the recorder and the global shortcuts are paused, so a
// combination that is already taken reaches the recorder too.

#include "input/RecordedKey.h"
#include "input/ShortcutManager.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <map>
#include <optional>

class QAbstractButton;
class QKeyEvent;
class QLabel;


namespace parlen {

class SymbolButton;
class ToggleSwitch;

// Whether a combination may become a global shortcut: Ctrl, Alt or Super held,
// or Shift with a key that types no character (F-keys, arrows, Escape…).
bool isAcceptableShortcut(quint16 keyCode, quint64 modifiers);

class ShortcutSettingsRow : public QWidget {
    Q_OBJECT
public:
    ShortcutSettingsRow(ShortcutAction action, QWidget* parent = nullptr);
    void showShortcut(const CustomShortcut& shortcut, bool recording);
    ShortcutAction action() const { return m_action; }
    QAbstractButton* recordButton() const { return m_record; }
    ToggleSwitch* enabledSwitch() const { return m_switch; }
    SymbolButton* resetButton() const { return m_reset; }
    // The texts the record button shows: its key caps, or the prompt / "none" text.
    QStringList shownParts() const;

signals:
    void recordRequested();
    void toggleRequested();
    void resetRequested();

private:
    ShortcutAction m_action;
    QLabel* m_caption = nullptr;
    QAbstractButton* m_record = nullptr;
    QWidget* m_caps = nullptr;
    ToggleSwitch* m_switch = nullptr;
    SymbolButton* m_reset = nullptr;
};

class ShortcutSettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit ShortcutSettingsTab(QWidget* parent = nullptr);
    ~ShortcutSettingsTab() override;

    ShortcutSettingsRow* row(ShortcutAction action) const { return m_rows.at(action); }
    QAbstractButton* resetAllButton() const { return m_resetAll; }
    std::optional<ShortcutAction> recordingAction() const { return m_recording; }
    // The alert naming the action that holds a combination; none while none is shown.
    QMessageBox* conflictAlert() const { return m_alert; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void startRecording(ShortcutAction action);
    void stopRecording();
    void record(quint16 keyCode, quint64 modifiers);
    void toggle(ShortcutAction action);
    void showConflict(ShortcutAction holder);
    void showShortcuts();

    std::map<ShortcutAction, ShortcutSettingsRow*> m_rows;
    QAbstractButton* m_resetAll = nullptr;
    std::optional<ShortcutAction> m_recording;
    QPointer<QMessageBox> m_alert;
};

} // namespace parlen
