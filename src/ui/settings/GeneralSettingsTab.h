#pragma once
// The General page: interface language, appearance, starting at login, the
// sync switch with a sign when sync has a problem and, once a sync account is
// set up, a button to change it, and the microphone and
// accessibility permissions with a button for each one that is missing.
//
// Every control writes at once (the language to the localization manager, the
// appearance to the store, sync to the sync switch) and follows changes made
// elsewhere while the page is shown.

#include "core/localization/AppLanguage.h"

#include <QWidget>

#include <map>

class QPushButton;

namespace parlen {

class LanguageChip;
class PrimaryButton;
class SegmentedControl;
class SymbolView;
class ToggleSwitch;

// A permission's granted label, or its request button while it is missing.
class PermissionControl : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    void setGranted(bool isGranted);
    QWidget* shown() const;

    QWidget* granted = nullptr;
    PrimaryButton* button = nullptr;
};

class GeneralSettingsTab : public QWidget {
    Q_OBJECT
public:
    static inline const QString launchAtLoginKey = QStringLiteral("launchAtLogin");

    explicit GeneralSettingsTab(QWidget* parent = nullptr);

    LanguageChip* languageChip(AppLanguage language) const { return m_chips.at(language); }
    SegmentedControl* appearancePicker() const { return m_appearance; }
    ToggleSwitch* launchAtLoginSwitch() const { return m_launch; }
    ToggleSwitch* syncSwitch() const { return m_sync; }
    // The sign beside the sync switch; hidden while sync has no problem.
    SymbolView* syncProblemSign() const { return m_syncSign; }
    // Opens the sync account dialog; shown once an account is set up.
    QPushButton* changeAccountButton() const { return m_changeAccount; }
    // The granted label or the request button of each permission.
    QWidget* microphoneControl() const;
    QWidget* accessibilityControl() const;

private:
    void setLaunchAtLogin(bool enabled);
    void showSyncState();
    void openSyncAccountDialog();
    void showPermissions();

    std::map<AppLanguage, LanguageChip*> m_chips;
    SegmentedControl* m_appearance = nullptr;
    ToggleSwitch* m_launch = nullptr;
    ToggleSwitch* m_sync = nullptr;
    SymbolView* m_syncSign = nullptr;
    QPushButton* m_changeAccount = nullptr;
    PermissionControl* m_microphone = nullptr;
    PermissionControl* m_accessibility = nullptr;
};

} // namespace parlen
