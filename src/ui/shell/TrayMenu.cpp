#include "ui/shell/TrayMenu.h"

#include "core/localization/LocalizationManager.h"
#include "core/localization/LocalizedNumbers.h"
#include "core/services/AppDelegate.h"
#include "core/services/DictationControl.h"
#include "core/services/MessageService.h"
#include "core/services/TranscriptHistoryPicker.h"
#include "core/store/AppState.h"
#include "ui/shell/KeyboardShortcutsController.h"
#include "ui/shell/MenuItems.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>

namespace parlen {

namespace {
QString todaysTotals(const QDate& today)
{
    const QDateTime startOfDay = today.startOfDay();
    QList<DictationRecord> records;
    for (const DictationRecord& record : AppState::shared().history()) {
        if (record.date >= startOfDay)
            records << record;
    }
    if (records.isEmpty())
        return {};
    const DictationStatistics totals = DictationStatistics::compute(records);
    if (totals.totalRecords <= 0)
        return {};
    return QStringLiteral("%1: %2 %3 \u00B7 %4 %5")
        .arg(L(LocalizedString::menuBarToday))
        .arg(totals.totalWords)
        .arg(L(pluralKey(totals.totalWords, LocalizedString::wordsCountOne, LocalizedString::wordsCountFew,
                         LocalizedString::wordsCount)))
        .arg(totals.totalRecords)
        .arg(L(pluralKey(totals.totalRecords, LocalizedString::menuBarRecordingsOne, LocalizedString::menuBarRecordingsFew,
                         LocalizedString::menuBarRecordings)));
}
} // namespace

void buildTrayMenu(QMenu* menu, const QDate& today)
{
    clearMenu(menu);
    AppState& store = AppState::shared();

    // What the program is for comes first.
    DictationControl& engine = DictationControl::shared();
    const bool recording = engine.stateRawValue() == QLatin1String("recording");
    QAction* dictation = menu->addAction(L(recording ? LocalizedString::stopDictationMenu : LocalizedString::startDictationMenu));
    dictation->setObjectName(QStringLiteral("dictationItem"));
    QObject::connect(dictation, &QAction::triggered, menu, [recording] {
        if (recording)
            DictationControl::shared().stopDictation();
        else
            DictationControl::shared().startDictation(false);
    });
    menu->addSeparator();

    const QString totals = todaysTotals(today);
    if (!totals.isEmpty()) {
        menu->addAction(totals)->setEnabled(false);
        menu->addSeparator();
    }

    // Only when there is something to read (the menu bar's Help menu always has the window).
    if (const int unread = MessageService::shared().unreadCount(); unread >= 1) {
        const QString messages = L(LocalizedString::developerMessages) + QStringLiteral(" (%1)").arg(unread);
        QObject::connect(menu->addAction(messages), &QAction::triggered, menu, [] { MessageService::shared().showWindow(); });
    }

    QMenu* styles = menu->addMenu(L(LocalizedString::menuBarStyles));
    if (const std::optional<Preset>& selected = store.selectedPreset())
        styles->setTitle(L(LocalizedString::menuBarStyles) + QLatin1Char('\t') + menuText(selected->displayShortName()));
    addStyleItems(styles, L(LocalizedString::menuBarManageStyles));

    QAction* history = menu->addAction(L(LocalizedString::menuBarHistory));
    showShortcut(history, ShortcutAction::showHistory);
    history->setEnabled(!store.history().isEmpty());
    QObject::connect(history, &QAction::triggered, menu, [] { TranscriptHistoryPicker::shared().toggle(); });

    if (offersOfflineMode()) {
        QString text = L(LocalizedString::workOffline);
        if (store.isAutoOffline() && !store.offlineModeEnabled())
            text += QStringLiteral(" (%1)").arg(L(LocalizedString::menuBarNoNetwork));
        addOfflineItem(menu, text);
    }
    addVoiceActivationItem(menu);

    menu->addSeparator();
    QObject::connect(menu->addAction(L(LocalizedString::keyboardShortcuts)), &QAction::triggered, menu,
                     [] { KeyboardShortcutsController::shared().show(); });
    QAction* settings = menu->addAction(L(LocalizedString::settings));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settings->setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(settings, &QAction::triggered, menu, [] {
        if (AppDelegate* delegate = AppDelegate::shared())
            delegate->showSettingsWindow();
    });
    QAction* quit = menu->addAction(L(LocalizedString::quitApp));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(quit, &QAction::triggered, menu, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

} // namespace parlen
