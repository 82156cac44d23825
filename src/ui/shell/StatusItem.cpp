#include "ui/shell/StatusItem.h"

#include "base/Clock.h"
#include "core/NotificationHub.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/DictationControl.h"
#include "core/services/MessageService.h"
#include "core/store/AppState.h"
#include "input/ShortcutManager.h"
#include "input/VoiceActivationService.h"
#include "ui/shell/ShellIcons.h"
#include "ui/shell/TrayMenu.h"

#include <QCursor>
#include <QMenu>
#include <QMetaObject>
#include <QSystemTrayIcon>

namespace parlen {

StatusItem::StatusItem(QObject* parent)
    : QObject(parent), m_menu(std::make_unique<QMenu>()), m_tray(std::make_unique<QSystemTrayIcon>()),
      m_dictationState(DictationControl::shared().stateRawValue())
{
    m_menu->setObjectName(QStringLiteral("trayMenu"));
    m_tray->setContextMenu(m_menu.get());
    connect(m_menu.get(), &QMenu::aboutToShow, this, &StatusItem::rebuildMenu);
    connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            m_menu->popup(QCursor::pos());
    });

    AppState& store = AppState::shared();
    const auto labelAndMenu = [this] {
        refreshLabel();
        scheduleMenuRebuild();
    };
    connect(&MessageService::shared(), &MessageService::unreadCountChanged, this, labelAndMenu);
    connect(&NotificationHub::shared(), &NotificationHub::dictationStateChanged, this, [this](const QString& state) {
        m_dictationState = state;
        refreshLabel();
    });
    for (auto signal : { &AppState::offlineModeEnabledChanged, &AppState::isAutoOfflineChanged,
                         &AppState::selectedPresetChanged, &AppState::presetsChanged })
        connect(&store, signal, this, labelAndMenu);
    for (auto signal : { &AppState::historyChanged, &AppState::voiceActivationEnabledChanged })
        connect(&store, signal, this, &StatusItem::scheduleMenuRebuild);
    connect(&ShortcutManager::shared(), &ShortcutManager::shortcutsChanged, this, &StatusItem::scheduleMenuRebuild);
    for (auto signal : { &VoiceActivationService::isRecognizerAvailableChanged, &VoiceActivationService::hasGivenUpChanged })
        connect(&VoiceActivationService::shared(), signal, this, &StatusItem::scheduleMenuRebuild);
    connect(&LocalizationManager::shared(), &LocalizationManager::currentLanguageChanged, this,
            &StatusItem::scheduleMenuRebuild);

    refreshLabel();
    rebuildMenu();
}

StatusItem::~StatusItem()
{
    m_tray->hide();
}

void StatusItem::show()
{
    m_tray->show();
}

void StatusItem::showMessage(const QString& title, const QString& message)
{
    m_tray->showMessage(title, message, shellIcon(QStringLiteral("parlen")));
}

void StatusItem::refreshLabel()
{
    const AppState& store = AppState::shared();
    const TrayLabel label = composeTrayLabel(MessageService::shared().unreadCount(), m_dictationState,
                                             store.offlineModeEnabled(), store.isAutoOffline(), store.selectedPreset());
    if (m_labelPainted && label == m_label)
        return;
    m_label = label;
    m_labelPainted = true;
    m_tray->setIcon(parlen::trayIcon(label));
    m_tray->setToolTip(QStringLiteral("Parlen ") + label.text());
}

void StatusItem::scheduleMenuRebuild()
{
    if (m_menuRebuildQueued)
        return;
    m_menuRebuildQueued = true;
    QMetaObject::invokeMethod(this, [this] { rebuildMenu(); }, Qt::QueuedConnection);
}

void StatusItem::rebuildMenu()
{
    m_menuRebuildQueued = false;
    // Not while the menu is on screen: its items are in use.
    if (m_menu->isVisible() && sender() != m_menu.get())
        return;
    buildTrayMenu(m_menu.get(), Clock::shared().now().toLocalTime().date());
}

} // namespace parlen
