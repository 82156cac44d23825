#include "ui/settings/GeneralSettingsTab.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/PermissionStatus.h"
#include "core/store/AppState.h"
#include "core/sync/SyncSwitch.h"
#include "sync/CloudSyncService.h"
#include "sync/SyncAccount.h"
#include "ui/settings/SyncAccountDialog.h"
#include "core/system/LaunchAtLoginManager.h"
#include "platform/SettingsStore.h"
#include "ui/settings/SettingsWidgets.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <qcoro/qcorotask.h>

namespace parlen {

namespace {

struct LanguageChoice {
    AppLanguage language;
    const char16_t* flag;
    const char16_t* name;
};
// The names are written in each language itself and never translated.
constexpr LanguageChoice mainLanguages[] {
    { AppLanguage::czech, u"🇨🇿", u"Čeština" },
    { AppLanguage::slovak, u"🇸🇰", u"Slovenčina" },
    { AppLanguage::english, u"🇺🇸", u"English" },
};

// The granted label and the request button of a permission; one of them shows.
PermissionControl* permissionControl(const QString& buttonText, const std::function<void()>& request, QWidget* parent)
{
    auto* control = new PermissionControl(parent);
    auto* row = new QHBoxLayout(control);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addStretch(1);
    control->granted = new QWidget(control);
    auto* grantedRow = new QHBoxLayout(control->granted);
    grantedRow->setContentsMargins(0, 0, 0, 0);
    grantedRow->setSpacing(4);
    grantedRow->addWidget(new SymbolView(QStringLiteral("checkmark"), 13, QPalette::Highlight, control->granted));
    auto* text = makeLabel(L(LocalizedString::granted), AppFont::font(12), control->granted, QPalette::Highlight);
    text->setObjectName(QStringLiteral("grantedLabel"));
    grantedRow->addWidget(text);
    row->addWidget(control->granted);
    control->button = new PrimaryButton(buttonText, control);
    QObject::connect(control->button, &QPushButton::clicked, control, request);
    row->addWidget(control->button);
    return control;
}

} // namespace

GeneralSettingsTab::GeneralSettingsTab(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new SettingsPage(L(LocalizedString::generalTitle), 20, this);
    layout->addWidget(page);
    AppState& store = AppState::shared();
    LocalizationManager& localization = LocalizationManager::shared();

    // ---- language and appearance ----
    auto* looks = new SettingsGroup(L(LocalizedString::appLanguage) + QStringLiteral(" & ") + L(LocalizedString::appearance));
    auto* chips = new QWidget;
    auto* chipRow = new QHBoxLayout(chips);
    chipRow->setContentsMargins(0, 0, 0, 0);
    chipRow->setSpacing(6);
    for (const LanguageChoice& choice : mainLanguages) {
        auto* chip = new LanguageChip(QString::fromUtf16(choice.flag), QString::fromUtf16(choice.name), chips);
        chip->setObjectName(QStringLiteral("languageChip_") + appLanguageCode(choice.language));
        chip->setSelected(localization.currentLanguage() == choice.language);
        const AppLanguage language = choice.language;
        // The window makes the page again in the new language.
        connect(chip, &QAbstractButton::clicked, this, [language] { LocalizationManager::shared().setCurrentLanguage(language); });
        chipRow->addWidget(chip);
        m_chips.emplace(language, chip);
    }
    connect(&localization, &LocalizationManager::currentLanguageChanged, this, [this](AppLanguage language) {
        for (const auto& [chipLanguage, chip] : m_chips)
            chip->setSelected(chipLanguage == language);
    });
    looks->addRow(new SettingsRow(L(LocalizedString::appLanguage), chips));
    looks->addDivider();
    m_appearance = new SegmentedControl;
    m_appearance->setObjectName(QStringLiteral("appearancePicker"));
    m_appearance->setFixedWidth(220);
    m_appearance->addSegment(L(LocalizedString::appearanceLight), QStringLiteral("light"));
    m_appearance->addSegment(L(LocalizedString::appearanceDark), QStringLiteral("dark"));
    m_appearance->addSegment(L(LocalizedString::appearanceSystem), QStringLiteral("system"));
    m_appearance->setValue(store.appearanceMode());
    connect(m_appearance, &SegmentedControl::valueChosen, this,
            [](const QVariant& value) { AppState::shared().setAppearanceMode(value.toString()); });
    connect(&store, &AppState::appearanceModeChanged, this,
            [this] { m_appearance->setValue(AppState::shared().appearanceMode()); });
    looks->addRow(new SettingsRow(L(LocalizedString::appearance), m_appearance));
    page->addWidget(looks);

    // ---- launch and sync ----
    auto* launch = new SettingsGroup(L(LocalizedString::launchSection));
    m_launch = new ToggleSwitch;
    m_launch->setObjectName(QStringLiteral("launchAtLoginSwitch"));
    m_launch->setChecked(SettingsStore::shared().boolean(launchAtLoginKey, false));
    connect(m_launch, &QAbstractButton::clicked, this, &GeneralSettingsTab::setLaunchAtLogin);
    launch->addRow(new SettingsRow(L(LocalizedString::launchAtLoginShort), m_launch));
    launch->addDivider();
    auto* syncControl = new QWidget;
    auto* syncRow = new QHBoxLayout(syncControl);
    syncRow->setContentsMargins(0, 0, 0, 0);
    syncRow->setSpacing(8);
    m_syncSign = new SymbolView(QStringLiteral("cloud-off"), 14, AppColors::orange(), syncControl);
    m_syncSign->setObjectName(QStringLiteral("syncProblemSign"));
    syncRow->addWidget(m_syncSign);
    // Once an account is set up it can be changed here.
    m_changeAccount = new QPushButton(L(LocalizedString::syncChangeAccount), syncControl);
    m_changeAccount->setObjectName(QStringLiteral("syncChangeAccountButton"));
    m_changeAccount->setFont(AppFont::body());
    connect(m_changeAccount, &QPushButton::clicked, this, &GeneralSettingsTab::openSyncAccountDialog);
    syncRow->addWidget(m_changeAccount);
    m_sync = new ToggleSwitch(syncControl);
    m_sync->setObjectName(QStringLiteral("syncSwitch"));
    connect(m_sync, &QAbstractButton::clicked, this, [this](bool on) {
        // Sync needs an account first: the set-up opens from the switch, and
        // sync is on only once an account is connected (a cancelled set-up
        // leaves it off).
        if (on && SettingsStore::shared().string(SyncAccount::serverUrlKey, QString()).isEmpty()) {
            showSyncState();
            openSyncAccountDialog();
            return;
        }
        SyncSwitch::shared().setSyncEnabled(on);
    });
    syncRow->addWidget(m_sync);
    SyncSwitch& sync = SyncSwitch::shared();
    connect(&sync, &SyncSwitch::isSyncEnabledChanged, this, &GeneralSettingsTab::showSyncState);
    connect(&sync, &SyncSwitch::syncStatusChanged, this, &GeneralSettingsTab::showSyncState);
    launch->addRow(new SettingsRow(L(LocalizedString::cloudSync), syncControl));
    page->addWidget(launch);
    showSyncState();

    // ---- permissions ----
    auto* permissions = new SettingsGroup(L(LocalizedString::permissionsTitle));
    m_microphone = permissionControl(L(LocalizedString::grant), [] {
        // The answer reaches the page through the published flag.
        [](PermissionStatus& status) -> QCoro::Task<> { co_await status.requestMicrophone(); }(PermissionStatus::shared());
    }, this);
    m_microphone->setObjectName(QStringLiteral("microphonePermission"));
    permissions->addRow(new SettingsRow(L(LocalizedString::microphonePermission), m_microphone));
    permissions->addDivider();
    m_accessibility = permissionControl(L(LocalizedString::openSettings), [] { PermissionStatus::shared().requestAccessibility(); }, this);
    m_accessibility->setObjectName(QStringLiteral("accessibilityPermission"));
    permissions->addRow(new SettingsRow(L(LocalizedString::accessibilityPermission), m_accessibility));
    page->addWidget(permissions);
    PermissionStatus& status = PermissionStatus::shared();
    connect(&status, &PermissionStatus::hasMicrophoneChanged, this, &GeneralSettingsTab::showPermissions);
    connect(&status, &PermissionStatus::hasAccessibilityChanged, this, &GeneralSettingsTab::showPermissions);
    showPermissions();
}

void PermissionControl::setGranted(bool isGranted)
{
    granted->setVisible(isGranted);
    button->setVisible(!isGranted);
}

QWidget* PermissionControl::shown() const
{
    return granted->isVisibleTo(this) ? granted : static_cast<QWidget*>(button);
}

QWidget* GeneralSettingsTab::microphoneControl() const
{
    return m_microphone->shown();
}

QWidget* GeneralSettingsTab::accessibilityControl() const
{
    return m_accessibility->shown();
}

void GeneralSettingsTab::setLaunchAtLogin(bool enabled)
{
    SettingsStore::shared().setValue(launchAtLoginKey, enabled);
    if (LaunchAtLoginManager::setEnabled(enabled))
        return;
    // The change did not take effect (the manager has told the user why):
    // the switch and the stored flag show what is really registered.
    SettingsStore::shared().setValue(launchAtLoginKey, !enabled);
    m_launch->setChecked(!enabled);
}

void GeneralSettingsTab::openSyncAccountDialog()
{
    auto* dialog = new SyncAccountDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &SyncAccountDialog::connected, this, [this] {
        if (!SyncSwitch::shared().isSyncEnabled())
            SyncSwitch::shared().setSyncEnabled(true);
        CloudSyncService::shared().reconnect();
        showSyncState();
    });
    dialog->open();
}

void GeneralSettingsTab::showSyncState()
{
    const SyncSwitch& sync = SyncSwitch::shared();
    m_sync->setChecked(sync.isSyncEnabled());
    const SyncSwitch::Status status = sync.syncStatus();
    const bool problem = sync.isSyncEnabled() && (status == SyncSwitch::Status::noAccount || status == SyncSwitch::Status::error);
    m_syncSign->setVisible(problem);
    m_changeAccount->setVisible(!SettingsStore::shared().string(SyncAccount::serverUrlKey, QString()).isEmpty());
    if (status == SyncSwitch::Status::error) {
        m_syncSign->setIconName(QStringLiteral("cloud-alert"));
        m_syncSign->setColor(AppColors::red());
        m_syncSign->setAccessibleName(L(LocalizedString::syncError));
    } else {
        m_syncSign->setAccessibleName(L(LocalizedString::syncNoAccount));
        m_syncSign->setIconName(QStringLiteral("cloud-off"));
        m_syncSign->setColor(AppColors::orange());
    }
}

void GeneralSettingsTab::showPermissions()
{
    const PermissionStatus& status = PermissionStatus::shared();
    m_microphone->setGranted(status.hasMicrophone());
    m_accessibility->setGranted(status.hasAccessibility());
}

} // namespace parlen
