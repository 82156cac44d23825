#include "dictation/DictationError.h"

#include "base/Log.h"
#include "core/store/AppState.h"
#include "core/localization/LocalizationManager.h"
#include "core/NotificationHub.h"
#include "core/services/LocalWhisperService.h"
#include "core/services/ToastManager.h"
#include "dictation/DictationManager.h"
#include "platform/Clipboard.h"
#include "processing/TextInserter.h"
#include "input/VoiceActivationService.h"
#include "transcription/ModelSizeText.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace parlen {

std::function<void()> ErrorRecoveryAction::openSettings()
{
    return [] { NotificationHub::shared().post(QString::fromLatin1(Notifications::OpenSettings)); };
}

std::function<void()> ErrorRecoveryAction::openModelsPage()
{
    return [] {
        NotificationHub::shared().post(QString::fromLatin1(Notifications::OpenSettings),
                                       { { QStringLiteral("tab"), QStringLiteral("api") } });
    };
}

std::function<void()> ErrorRecoveryAction::downloadModel()
{
    return [] {
        LocalWhisperService& whisper = LocalWhisperService::shared();
        if (!whisper.downloadingModel()) {
            // Runs on its own; the engine reports its progress and outcome itself.
            whisper.downloadModel(offeredOfflineModel());
        }
        openModelsPage()();
    };
}

std::function<void()> ErrorRecoveryAction::switchToOffline()
{
    return [] { AppState::shared().setOfflineModeEnabled(true); };
}

std::function<void()> ErrorRecoveryAction::retryDictation()
{
    return [] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { DictationManager::shared().startDictation(false); },
            Qt::QueuedConnection);
    };
}

std::function<void()> ErrorRecoveryAction::retryTranscription()
{
    return [] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { DictationManager::shared().retryKeptRecording(); }, Qt::QueuedConnection);
    };
}

namespace {
QCoro::Task<> insertIntoActiveWindow(QString text)
{
    TextInserter& inserter = TextInserter::shared();
    const TargetWindow target = inserter.activeWindow();
    log(QStringLiteral("[DictationManager] Inserting the kept text into %1")
            .arg(target.isValid() ? target.description() : QStringLiteral("no window")));
    const std::optional<QString> before = co_await inserter.characterBeforeCursor(target);
    const InsertionResult result = co_await inserter.insertWithLeadingSpace(text, before, target,
                                                                            ClipboardAfterInsertion::restorePrevious);
    if (result.inserted()) {
        if (result.unconfirmed)
            ToastManager::shared().showInfo(L(LocalizedString::insertionUnconfirmed), L(LocalizedString::insertionFindInHistory));
    } else if (result.outcome == InsertionOutcome::partlyTyped) {
        showPartlyTypedToast(result);
    } else if (result.onClipboard) {
        ToastManager::shared().showInfo(L(LocalizedString::insertionLeftOnClipboard), L(LocalizedString::insertionPasteManually));
    } else {
        ToastManager::shared().showError(L(LocalizedString::insertionFailed), QString());
    }
}
} // namespace

std::function<void()> ErrorRecoveryAction::insertText(QString text)
{
    return [text] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [text] { insertIntoActiveWindow(text); }, Qt::QueuedConnection); // runs on by itself
    };
}

std::function<void()> ErrorRecoveryAction::copyText(QString text)
{
    return [text] { Clipboard::shared().setText(text); };
}

DictationErrorInfo DictationErrorInfo::textKeptNotPasted(const QString& text)
{
    DictationErrorInfo info;
    info.type = DictationErrorType::processingFailed;
    info.title = L(LocalizedString::dictationKeptNotPasted);
    info.message = L(LocalizedString::dictationKeptNotPasted);
    info.recoveryActions = {
        { L(LocalizedString::insertItem), QStringLiteral("text.insert"), ErrorRecoveryAction::insertText(text) },
        { L(LocalizedString::copyItem), QStringLiteral("doc.on.doc"), ErrorRecoveryAction::copyText(text) },
    };
    return info;
}

DictationErrorInfo DictationErrorInfo::transcriptionFailed(const QString& description)
{
    DictationErrorInfo info;
    info.type = DictationErrorType::transcriptionFailed;
    info.title = L(LocalizedString::error);
    info.message = description;
    info.recoveryActions = {
        { L(LocalizedString::errorTryAgain), QStringLiteral("arrow.clockwise"), ErrorRecoveryAction::retryTranscription() },
    };
    info.closedWithoutAction = [](bool byUser) { DictationManager::shared().errorCardClosed(byUser); };
    return info;
}

DictationErrorInfo DictationErrorInfo::partOfSpeechMissing(const QString& service)
{
    DictationErrorInfo info = transcriptionFailed(L(LocalizedString::streamingPartMayBeMissingMessage).arg(service));
    info.title = L(LocalizedString::streamingPartMayBeMissing);
    return info;
}

DictationErrorInfo DictationErrorInfo::apiKeyMissing()
{
    DictationErrorInfo info;
    info.type = DictationErrorType::noAPIKey;
    info.title = L(LocalizedString::errorNoAPIKey);
    info.message = L(LocalizedString::errorApiKeyMissing);
    info.recoveryActions = {
        { L(LocalizedString::errorOpenSettings), QStringLiteral("gear"), ErrorRecoveryAction::openSettings() },
        { L(LocalizedString::errorSwitchOffline), QStringLiteral("bolt.slash"), ErrorRecoveryAction::switchToOffline() },
    };
    return info;
}

namespace {
// The service whose key a transcription mode sends, as the cards name it.
QString keyServiceName(TranscriptionMode mode)
{
    return mode == TranscriptionMode::soniox ? QStringLiteral("Soniox") : QStringLiteral("OpenAI");
}
} // namespace

DictationErrorInfo DictationErrorInfo::nothingToDictateWith(TranscriptionMode mode)
{
    DictationErrorInfo info;
    info.type = DictationErrorType::noAPIKey;
    info.title = L(LocalizedString::errorNoAPIKey);
    info.message = L(LocalizedString::errorKeyOrModelNeeded).arg(keyServiceName(mode));
    info.recoveryActions = {
        { L(LocalizedString::errorEnterApiKey), QStringLiteral("gear"), ErrorRecoveryAction::openModelsPage() },
        { L(LocalizedString::errorDownloadModel), QStringLiteral("arrow.down.circle"), ErrorRecoveryAction::downloadModel(),
          true },
    };
    return info;
}

DictationErrorInfo DictationErrorInfo::keyringLocked(TranscriptionMode mode)
{
    DictationErrorInfo info;
    info.type = DictationErrorType::noAPIKey;
    info.title = L(LocalizedString::errorKeyringLocked);
    info.message = L(LocalizedString::errorKeyringLockedMessage).arg(keyServiceName(mode));
    info.recoveryActions = {
        { L(LocalizedString::errorTryAgain), QStringLiteral("arrow.clockwise"), ErrorRecoveryAction::retryDictation() },
    };
    return info;
}

namespace {
// The offer of the on-device model for what `message` names ("%1" the model, "%2" its size).
DictationErrorInfo modelOffer(LocalizedString message)
{
    DictationErrorInfo info;
    info.type = DictationErrorType::modelNotReady;
    info.title = L(LocalizedString::errorModelNotReady);
    const WhisperModelSize model = offeredOfflineModel();
    info.message = L(message).arg(model.displayName(), whisperModelSizeText(model));
    info.recoveryActions = {
        { L(LocalizedString::errorDownloadModel), QStringLiteral("arrow.down.circle"), ErrorRecoveryAction::downloadModel(),
          true },
    };
    return info;
}
} // namespace

DictationErrorInfo DictationErrorInfo::modelNotDownloaded()
{
    return modelOffer(LocalizedString::offlineModelOffer);
}

DictationErrorInfo DictationErrorInfo::voiceActivationModelNotDownloaded()
{
    return modelOffer(LocalizedString::voiceActivationModelOffer);
}

DictationErrorInfo DictationErrorInfo::voiceActivationStopped(bool modelFailed)
{
    DictationErrorInfo info;
    // As a capture that could not start, or a model that could not be used, is typed.
    info.type = modelFailed ? DictationErrorType::modelNotReady : DictationErrorType::transcriptionFailed;
    info.title = L(LocalizedString::voiceActivation);
    info.message = L(modelFailed ? LocalizedString::voiceActivationStoppedModel
                                 : LocalizedString::voiceActivationStoppedMicrophone);
    info.recoveryActions = {
        { L(LocalizedString::errorTryAgain), QStringLiteral("arrow.clockwise"),
          [] {
              QMetaObject::invokeMethod(
                  QCoreApplication::instance(), [] { VoiceActivationService::shared().startListening(); }, Qt::QueuedConnection);
          } },
    };
    return info;
}

DictationErrorInfo DictationErrorInfo::streamingFailed(const QString& description)
{
    DictationErrorInfo info;
    info.type = DictationErrorType::noConnection;
    info.title = L(LocalizedString::errorNoConnection);
    info.message = description.isEmpty() ? L(LocalizedString::errorServerConnection) : description;
    info.recoveryActions = {
        { L(LocalizedString::errorSwitchOffline), QStringLiteral("bolt.slash"), ErrorRecoveryAction::switchToOffline() },
        { L(LocalizedString::errorTryAgain), QStringLiteral("arrow.clockwise"), ErrorRecoveryAction::retryDictation() },
    };
    return info;
}

DictationErrorInfo DictationErrorInfo::captureFailed(const QString& description, bool realtime)
{
    DictationErrorInfo info;
    info.message = description;
    if (realtime) {
        info.type = DictationErrorType::noConnection;
        info.title = L(LocalizedString::errorNoConnection);
        info.recoveryActions = {
            { L(LocalizedString::errorSwitchOffline), QStringLiteral("bolt.slash"), ErrorRecoveryAction::switchToOffline() },
            { L(LocalizedString::errorTryAgain), QStringLiteral("arrow.clockwise"), ErrorRecoveryAction::retryDictation() },
        };
    } else {
        info.type = DictationErrorType::transcriptionFailed;
        info.title = L(LocalizedString::error);
        info.recoveryActions = {
            { L(LocalizedString::errorTryAgain), QStringLiteral("arrow.clockwise"), ErrorRecoveryAction::retryDictation() },
        };
    }
    return info;
}

WhisperModelSize offeredOfflineModel()
{
    return LocalWhisperService::shared().activeModel().value_or(WhisperModelSize::recommendedForThisMachine());
}

std::optional<QString> runningModelDownloadText()
{
    const LocalWhisperService& whisper = LocalWhisperService::shared();
    const std::optional<WhisperModelSize> downloading = whisper.downloadingModel();
    if (!downloading)
        return std::nullopt;
    return L(LocalizedString::offlineModelDownloadProgress)
        .arg(downloading->displayName(), downloadPercentText(whisper.downloadProgress()));
}

QString OfflineModelNotReadyError::description() const
{
    return L(isLoading ? LocalizedString::errorOfflineModelLoading : LocalizedString::errorOfflineModelDownloading);
}

} // namespace parlen
