#include "dictation/DictationError.h"

#include "core/store/AppState.h"
#include "core/localization/LocalizationManager.h"
#include "core/NotificationHub.h"
#include "core/services/LocalWhisperService.h"
#include "dictation/DictationManager.h"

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
            const WhisperModelSize size = whisper.activeModel().value_or(WhisperModelSize::recommendedForThisMachine());
            // Runs on its own; the engine reports its progress and outcome itself.
            whisper.downloadModel(size);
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

DictationErrorInfo DictationErrorInfo::nothingToDictateWith(TranscriptionMode mode)
{
    DictationErrorInfo info;
    info.type = DictationErrorType::noAPIKey;
    info.title = L(LocalizedString::errorNoAPIKey);
    const QString service = mode == TranscriptionMode::soniox ? QStringLiteral("Soniox") : QStringLiteral("OpenAI");
    info.message = L(LocalizedString::errorKeyOrModelNeeded).arg(service);
    info.recoveryActions = {
        { L(LocalizedString::errorEnterApiKey), QStringLiteral("gear"), ErrorRecoveryAction::openModelsPage() },
        { L(LocalizedString::errorDownloadModel), QStringLiteral("arrow.down.circle"), ErrorRecoveryAction::downloadModel() },
    };
    return info;
}

DictationErrorInfo DictationErrorInfo::modelNotDownloaded()
{
    DictationErrorInfo info;
    info.type = DictationErrorType::modelNotReady;
    info.title = L(LocalizedString::errorModelNotReady);
    info.message = L(LocalizedString::errorOfflineModelNotDownloaded);
    info.recoveryActions = {
        { L(LocalizedString::errorDownloadModel), QStringLiteral("arrow.down.circle"), ErrorRecoveryAction::downloadModel() },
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

QString OfflineModelNotReadyError::description() const
{
    return L(isLoading ? LocalizedString::errorOfflineModelLoading : LocalizedString::errorOfflineModelDownloading);
}

} // namespace parlen
