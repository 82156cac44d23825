#include "ui/shell/MenuItems.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/AppDelegate.h"
#include "core/services/LocalWhisperService.h"
#include "core/store/AppState.h"
#include "core/services/DictationControl.h"
#include "core/services/DictationNotices.h"
#include "input/VoiceActivationService.h"
#include "platform/MachineFacts.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QMetaObject>

namespace parlen {

namespace {

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Runs `call` on the main thread once the menu action has returned.
void later(std::function<void()> call)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(call), Qt::QueuedConnection);
}

} // namespace

QString menuText(const QString& text)
{
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&")).replace(QLatin1Char('\t'), QLatin1Char(' '));
}

std::optional<QKeySequence> menuKeySequence(ShortcutAction action)
{
    const CustomShortcut shortcut = ShortcutManager::shared().shortcut(action);
    if (!shortcut.isEnabled)
        return std::nullopt;
    const std::optional<QString> key = CustomShortcut::keyName(shortcut.keyCode);
    if (!key || key->size() != 1)
        return std::nullopt;
    Qt::KeyboardModifiers modifiers;
    if (shortcut.modifiers & ModifierFlag::command)
        modifiers |= Qt::MetaModifier;
    if (shortcut.modifiers & ModifierFlag::option)
        modifiers |= Qt::AltModifier;
    if (shortcut.modifiers & ModifierFlag::shift)
        modifiers |= Qt::ShiftModifier;
    if (shortcut.modifiers & ModifierFlag::control)
        modifiers |= Qt::ControlModifier;
    // Printable Latin-1 keys have their upper-case character as their Qt key.
    const auto qtKey = Qt::Key(key->toUpper().at(0).unicode());
    return QKeySequence(QKeyCombination(modifiers, qtKey));
}

QString menuShortcutText(ShortcutAction action)
{
    const CustomShortcut shortcut = ShortcutManager::shared().shortcut(action);
    if (!shortcut.isEnabled)
        return {};
    return CustomShortcut::displayText(shortcut.keyCode, shortcut.modifiers);
}

void showShortcut(QAction* item, ShortcutAction action)
{
    item->setShortcutContext(Qt::WidgetShortcut);
    if (const std::optional<QKeySequence> sequence = menuKeySequence(action))
        item->setShortcut(*sequence);
    // A menu draws the text after a tab as the item's keys, instead of Qt's
    // own names ("Meta") and order: the keys read as on the shortcut page.
    const QString keys = menuShortcutText(action);
    if (!keys.isEmpty() && !item->text().contains(QLatin1Char('\t')))
        item->setText(item->text() + QLatin1Char('\t') + keys);
}

void addStyleItems(QMenu* menu, const QString& manageText)
{
    const AppState& store = AppState::shared();
    const std::optional<Preset>& selected = store.selectedPreset();
    const QList<Preset>& presets = store.presets();
    for (qsizetype position = 0; position < presets.size(); ++position) {
        const Preset& preset = presets.at(position);
        QAction* item = menu->addAction(menuText(preset.name));
        item->setCheckable(true);
        item->setChecked(selected && selected->id == preset.id);
        if (position < 9)
            showShortcut(item, ShortcutAction(int(ShortcutAction::selectPreset1) + int(position)));
        const QUuid id = preset.id;
        QObject::connect(item, &QAction::triggered, item, [id] { selectStyle(id); });
    }
    menu->addSeparator();
    QAction* manage = menu->addAction(manageText);
    QObject::connect(manage, &QAction::triggered, manage, [] {
        if (AppDelegate* delegate = AppDelegate::shared())
            delegate->showSettingsWindow(QStringLiteral("presets"));
    });
}

void addOfflineItem(QMenu* menu, const QString& text)
{
    QAction* offline = menu->addAction(text);
    offline->setCheckable(true);
    offline->setChecked(offlineSwitchIsOn());
    showShortcut(offline, ShortcutAction::toggleOffline);
    QObject::connect(offline, &QAction::triggered, offline, [] { toggleOfflineMode(); });
}

void addVoiceActivationItem(QMenu* menu)
{
    // Switched on without a model to listen with, or after the listener gave
    // up, nothing listens: the item says so instead of a check mark.
    QString text = L(LocalizedString::voiceActivation);
    const VoiceActivationService& listener = VoiceActivationService::shared();
    if (AppState::shared().voiceActivationEnabled() && !listener.isRecognizerAvailable())
        text += QStringLiteral(" (%1)").arg(L(LocalizedString::menuBarNoModel));
    else if (AppState::shared().voiceActivationEnabled() && listener.hasGivenUp())
        text += QStringLiteral(" (%1)").arg(L(LocalizedString::menuBarNotListening));
    QAction* voice = menu->addAction(text);
    voice->setCheckable(true);
    voice->setChecked(listener.isSwitchedOn());
    showShortcut(voice, ShortcutAction::toggleVoiceActivation);
    QObject::connect(voice, &QAction::triggered, voice, [] { toggleVoiceActivation(); });
}

void clearMenu(QMenu* menu)
{
    for (QAction* item : menu->actions()) {
        if (QMenu* submenu = item->menu(); submenu && submenu->parent() == menu)
            submenu->deleteLater();
    }
    menu->clear();
}

namespace {
std::optional<bool>& offlineModeOffered()
{
    static std::optional<bool> offered;
    return offered;
}
} // namespace

bool offersOfflineMode()
{
    return offlineModeOffered().value_or(MachineFacts::current().runsOnDeviceEnginesWell);
}

void setOffersOfflineMode(std::optional<bool> offered)
{
    offlineModeOffered() = offered;
}

bool offlineSwitchIsOn()
{
    const AppState& store = AppState::shared();
    return store.offlineModeEnabled() || store.isAutoOffline();
}

void selectStyle(const QUuid& id)
{
    AppState& store = AppState::shared();
    for (const Preset& preset : store.presets()) {
        if (preset.id != id)
            continue;
        // Kept as the user's choice, so it is still selected after a restart.
        store.selectPreset(preset, false);
        const QString name = preset.name;
        later([name] { DictationNotices::shared().showPresetChanged(name); });
        return;
    }
}

void toggleOfflineMode()
{
    AppState& store = AppState::shared();
    if (offlineSwitchIsOn()) {
        store.setOfflineModeEnabled(false);
        log(QStringLiteral("[MenuBar] Offline mode toggled to: false"));
        later([] { DictationControl::shared().showOnlineIndicator(); });
        return;
    }
    store.setOfflineModeEnabled(true);
    log(QStringLiteral("[MenuBar] Offline mode toggled to: true"));
    const LocalWhisperService& whisper = LocalWhisperService::shared();
    if (!whisper.isModelLoaded() && whisper.downloadedModels().isEmpty()) {
        // The model is hundreds of megabytes: the menu item only offers it.
        log(QStringLiteral("[MenuBar] No offline model downloaded - offering one"));
        later([] { DictationControl::shared().offerOfflineModel(); });
    } else if (!whisper.isModelLoaded() && !whisper.downloadingModel()) {
        later([] { LocalWhisperService::shared().prepareForOfflineUse(); });
    }
    later([] { DictationControl::shared().showOfflineIndicator(); });
}

void toggleVoiceActivation()
{
    const VoiceActivationService::Switched switched = VoiceActivationService::shared().toggleSwitch();
    log(QStringLiteral("[MenuBar] Voice activation toggled to: ") + boolText(switched != VoiceActivationService::Switched::off));
    if (switched == VoiceActivationService::Switched::onWithoutModel) {
        // As the offline switch does: the card offers the model, nothing downloads until asked.
        log(QStringLiteral("[MenuBar] No model to listen with - offering one"));
        later([] { DictationControl::shared().offerVoiceActivationModel(); });
    }
}

} // namespace parlen
