// Key presses the monitor acts on: Escape ends hands-free dictation and
// command mode, Ctrl+comma opens the settings while a window of this program
// has the focus, and the custom global shortcuts run their actions.
#include "input/HotKeyManager.h"

#include "base/Log.h"
#include "core/NotificationHub.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/LocalWhisperService.h"
#include "core/services/TranscriptHistoryPicker.h"
#include "core/store/AppState.h"
#include "core/services/DictationControl.h"
#include "input/ShortcutManager.h"
#include "input/VoiceActivationService.h"
#include "transcription/TranscriptionMode.h"

#include <QGuiApplication>

#include <algorithm>

namespace parlen {

namespace {

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString modeDisplayName(TranscriptionMode mode)
{
    switch (mode) {
    case TranscriptionMode::standard:
        return QStringLiteral("Whisper API");
    case TranscriptionMode::soniox:
        return QStringLiteral("Soniox");
    case TranscriptionMode::openaiRealtime:
        return L(LocalizedString::transcriptionModeOpenAI);
    }
    return QStringLiteral("Soniox");
}

// Command mode listens for the spoken instruction in "commandWaiting"; the
// engine's "commandRecording" counts the same.
bool isCommandListeningState(const QString& state)
{
    return state == QLatin1String("commandWaiting") || state == QLatin1String("commandRecording");
}

} // namespace

bool HotKeyManager::handleKeyDown(const KeyPress& press)
{
    const quint64 modifiersOnly = press.flags & ModifierFlag::deviceIndependentMask;

    if (press.keyCode == VirtualKey::escape && (m_isHandsFreeMode || m_isCommandMode)) {
        log(QStringLiteral("[HotKeyManager] ESC pressed - cancelling %1 mode")
                .arg(m_isHandsFreeMode ? QStringLiteral("hands-free") : QStringLiteral("command")));
        cancelCurrentMode();
        return true;
    }

    // The settings shortcut of this program's windows.
    if (modifiersOnly == ModifierFlag::control && press.keyCode == VirtualKey::comma) {
        if (QGuiApplication::applicationState() != Qt::ApplicationActive)
            return false;
        log(QStringLiteral("[HotKeyManager] Settings shortcut detected: Ctrl+,"));
        QMetaObject::invokeMethod(this, [] { NotificationHub::shared().post(QString::fromLatin1(Notifications::OpenSettings)); },
                                  Qt::QueuedConnection);
        return true;
    }

    const std::optional<ShortcutAction> action
        = ShortcutManager::shared().action(press.keyCode, press.flags & ModifierFlag::shortcutMask);
    if (!action)
        return false;
    return runShortcutAction(*action);
}

bool HotKeyManager::runShortcutAction(ShortcutAction action)
{
    switch (action) {
    case ShortcutAction::toggleOffline:
        log(QStringLiteral("[HotKeyManager] Offline mode toggle shortcut detected"));
        toggleOfflineMode();
        return true;
    case ShortcutAction::cycleModel:
        if (!isOnline()) {
            log(QStringLiteral("[HotKeyManager] Offline model cycle shortcut detected"));
            cycleOfflineModel();
        } else {
            log(QStringLiteral("[HotKeyManager] Online mode cycle shortcut detected"));
            cycleOnlineMode();
        }
        return true;
    case ShortcutAction::toggleVoiceActivation:
        log(QStringLiteral("[HotKeyManager] Voice activation toggle shortcut detected"));
        toggleVoiceActivation();
        return true;
    case ShortcutAction::showHistory:
        log(QStringLiteral("[HotKeyManager] Transcript history shortcut detected"));
        log(QStringLiteral("[HotKeyManager] Showing transcript history picker"));
        runTask([]() -> QCoro::Task<> {
            TranscriptHistoryPicker::shared().toggle();
            co_return;
        });
        return true;
    default:
        break;
    }

    const std::optional<int> index = shortcutActionPresetIndex(action);
    if (!index)
        return false;
    log(QStringLiteral("[HotKeyManager] Preset shortcut detected: index %1").arg(*index));
    runTask([index = *index]() -> QCoro::Task<> {
        AppState& store = AppState::shared();
        if (index < store.presets().size()) {
            store.selectPresetByIndex(index, true);
            log(QStringLiteral("[HotKeyManager] Preset changed to: ") + store.presets().at(index).name);
        }
        co_return;
    });
    return true;
}

void HotKeyManager::cancelCurrentMode()
{
    log(QStringLiteral("[HotKeyManager] Cancelling current mode - hands-free: %1, command: %2, commandHandsFree: %3")
            .arg(boolText(m_isHandsFreeMode), boolText(m_isCommandMode), boolText(m_isCommandHandsFreeMode)));
    const bool wasInMode = m_isHandsFreeMode || m_isCommandMode || m_isCommandHandsFreeMode;
    leaveModes();
    cancelHoldDelay();
    cancelCommandHold();
    if (wasInMode)
        runTask([] { return DictationControl::shared().cancelRecording(); });
}

void HotKeyManager::toggleOfflineMode()
{
    AppState& store = AppState::shared();
    const bool offline = !store.offlineModeEnabled();
    store.setOfflineModeEnabled(offline);
    log(QStringLiteral("[HotKeyManager] Offline mode toggled to: ") + boolText(offline));

    const QString state = DictationControl::shared().stateRawValue();
    if (state == QLatin1String("recording") || isCommandListeningState(state)) {
        log(QStringLiteral("[HotKeyManager] Recording is active, stopping and restarting in new mode..."));
        QPointer<HotKeyManager> self(this);
        runEngineCall([self]() -> QCoro::Task<> {
            if (self)
                co_await self->restartInNewMode();
        });
    }
    if (offline) {
        const LocalWhisperService& whisper = LocalWhisperService::shared();
        if (!whisper.isModelLoaded() && whisper.downloadedModels().isEmpty()) {
            // The model is hundreds of megabytes: a key press only offers it.
            log(QStringLiteral("[HotKeyManager] No offline model downloaded - offering one"));
            runTask([]() -> QCoro::Task<> {
                DictationControl::shared().offerOfflineModel();
                co_return;
            });
        } else if (!whisper.isModelLoaded() && !whisper.downloadingModel()) {
            QPointer<HotKeyManager> self(this);
            runTask([self]() -> QCoro::Task<> {
                if (self)
                    co_await self->ensureOfflineModel();
            });
        }
        runTask([]() -> QCoro::Task<> {
            DictationControl::shared().showOfflineIndicator();
            co_return;
        });
    } else {
        runTask([]() -> QCoro::Task<> {
            DictationControl::shared().showOnlineIndicator();
            co_return;
        });
    }
}

QCoro::Task<> HotKeyManager::restartInNewMode()
{
    QPointer<HotKeyManager> self(this);
    DictationControl& engine = DictationControl::shared();
    const QString state = engine.stateRawValue();
    const bool wasCommand = isCommandListeningState(state);
    // The selection and the window of a command go with it into the new mode.
    const std::optional<QString> selection = m_capturedSelectedText;
    const TargetWindow window = m_previousApp;
    if (state == QLatin1String("recording"))
        co_await engine.stopDictation();
    else if (wasCommand)
        co_await engine.stopCommandMode();
    const bool slept = co_await Clock::shared().sleep(restartPause);
    if (!slept || !self)
        co_return;
    if (wasCommand)
        co_await DictationControl::shared().startCommandMode(selection, window);
    else
        co_await DictationControl::shared().startDictation(false);
}

QCoro::Task<> HotKeyManager::ensureOfflineModel()
{
    co_await LocalWhisperService::shared().prepareForOfflineUse();
}

void HotKeyManager::cycleOfflineModel()
{
    LocalWhisperService& whisper = LocalWhisperService::shared();
    QList<WhisperModelSize> models(whisper.downloadedModels().begin(), whisper.downloadedModels().end());
    std::sort(models.begin(), models.end(),
              [](WhisperModelSize a, WhisperModelSize b) { return a.rawValue() < b.rawValue(); });
    if (models.size() < 2) {
        log(QStringLiteral("[HotKeyManager] Cannot cycle offline models - need at least 2 downloaded models (have: %1)")
                .arg(models.size()));
        return;
    }
    const WhisperModelSize current = whisper.activeModel().value_or(models.first());
    const qsizetype position = models.indexOf(current);
    if (position < 0) {
        const WhisperModelSize first = models.first();
        whisper.activateModel(first);
        const QString name = first.displayName();
        log(QStringLiteral("[HotKeyManager] Offline model changed to: ") + name);
        runTask([name]() -> QCoro::Task<> {
            DictationControl::shared().showOfflineModelChanged(name);
            co_return;
        });
        return;
    }
    const WhisperModelSize next = models.at((position + 1) % models.size());
    whisper.activateModel(next);
    const QString name = next.displayName();
    log(QStringLiteral("[HotKeyManager] Offline model changed: %1 -> %2").arg(current.displayName(), name));
    runTask([name]() -> QCoro::Task<> {
        DictationControl::shared().showOfflineModelChanged(name);
        co_return;
    });
}

void HotKeyManager::cycleOnlineMode()
{
    static const QList<TranscriptionMode> cycle { TranscriptionMode::soniox, TranscriptionMode::openaiRealtime };
    AppState& store = AppState::shared();
    const TranscriptionMode current = transcriptionModeFromSetting(store.transcriptionMode());
    const qsizetype position = cycle.indexOf(current);
    QString name;
    if (position < 0) {
        store.setTranscriptionMode(transcriptionModeRawValue(TranscriptionMode::soniox));
        name = modeDisplayName(TranscriptionMode::soniox);
        log(QStringLiteral("[HotKeyManager] Online transcription mode changed to: ") + name);
    } else {
        const TranscriptionMode next = cycle.at((position + 1) % cycle.size());
        store.setTranscriptionMode(transcriptionModeRawValue(next));
        name = modeDisplayName(next);
        log(QStringLiteral("[HotKeyManager] Online transcription mode changed: %1 -> %2").arg(modeDisplayName(current), name));
    }
    runTask([name]() -> QCoro::Task<> {
        DictationControl::shared().showModelChanged(name);
        co_return;
    });
}

void HotKeyManager::toggleVoiceActivation()
{
    const VoiceActivationService::Switched switched = VoiceActivationService::shared().toggleSwitch();
    log(QStringLiteral("[HotKeyManager] Voice activation toggled to: ")
        + boolText(switched != VoiceActivationService::Switched::off));
    if (switched == VoiceActivationService::Switched::onWithoutModel) {
        log(QStringLiteral("[HotKeyManager] No model to listen with - offering one"));
        runTask([]() -> QCoro::Task<> {
            DictationControl::shared().offerVoiceActivationModel();
            co_return;
        });
    }
}

} // namespace parlen
