#include "processing/StyleApplicationService.h"

#include "core/localization/LocalizationManager.h"
#include "core/store/AppState.h"
#include "base/Log.h"
#include "processing/LocalLLMService.h"
#include "processing/LocalModelManager.h"
#include "processing/PostProcessor.h"
#include "processing/TextProcessor.h"
#include "core/text/TextUnits.h"

#include <QFileInfo>
#include <QPointer>

namespace parlen {

QString StyleApplicationError::description() const
{
    switch (kind) {
    case Kind::processingFailed:
        return QStringLiteral("Nepodařilo se zpracovat text: ") + message;
    case Kind::offlineProviderUnavailable:
        return QStringLiteral("Offline zpracování není dostupné. Zkontrolujte, zda je model stažený a llama.cpp nainstalovaný.");
    case Kind::noProviderAvailable:
        return QStringLiteral("Žádný provider není dostupný. Zkontrolujte připojení k internetu nebo offline nastavení.");
    case Kind::keyLocked:
        return QStringLiteral("Klíčenka nevydala API klíč (je zamčená nebo nedostupná).");
    }
    return {};
}

QString StyleApplicationError::userMessage() const
{
    switch (kind) {
    case Kind::processingFailed:
        // The offline provider fails this way too when the model is not there after loading.
        return styleFailureMessage(message);
    case Kind::offlineProviderUnavailable:
        // What the offline provider found missing, as the command mode tells it.
        if (!QFileInfo::exists(localModelPath(selectedLocalModel())))
            return L(LocalizedString::errorLocalModelHint);
        return L(LocalizedString::errorLlmCliNotFound);
    case Kind::noProviderAvailable:
        return L(LocalizedString::errorApiKeyAndOfflineUnavailable);
    case Kind::keyLocked:
        return L(LocalizedString::errorKeyringLockedMessage)
            .arg(textProcessingServiceLabel(textProcessingServiceFromSetting(AppState::shared().textProcessingService())));
    }
    return message;
}

std::optional<StyleApplicationError> StyleApplicationError::fromDescription(const QString& description)
{
    for (const Kind kind : { Kind::offlineProviderUnavailable, Kind::noProviderAvailable, Kind::keyLocked }) {
        if (description == StyleApplicationError { kind, {} }.description())
            return StyleApplicationError { kind, {} };
    }
    const QString failed = StyleApplicationError { Kind::processingFailed, {} }.description();
    if (description.startsWith(failed))
        return StyleApplicationError { Kind::processingFailed, description.mid(failed.size()) };
    return std::nullopt;
}

QString styleFailureMessage(const QString& error)
{
    const std::optional<StyleApplicationError> known = StyleApplicationError::fromDescription(error);
    return known ? known->userMessage() : error;
}

namespace {

QString selectedServiceKeyAccount()
{
    return textProcessingServiceKeyAccount(textProcessingServiceFromSetting(AppState::shared().textProcessingService()));
}

} // namespace

QCoro::Task<ApiKeyCache::Answer> OnlineTextProvider::storedKey()
{
    QCoro::Task<ApiKeyCache::Answer> reading = ApiKeyCache::shared().read(selectedServiceKeyAccount());
    co_return co_await std::move(reading);
}

bool OnlineTextProvider::isAvailable()
{
    const std::optional<ApiKeyCache::Answer> known = ApiKeyCache::shared().known(selectedServiceKeyAccount());
    return !known || known->present();
}

QCoro::Task<Outcome<QString>> OnlineTextProvider::processText(QString text, Preset style, CancelToken cancel)
{
    co_return co_await TextProcessor::shared().tryProcess(text, style.systemPrompt, true, cancel);
}

bool OfflineTextProvider::isAvailable()
{
    const LocalModelType model = selectedLocalModel();
    if (!QFileInfo::exists(localModelPath(model))) {
        log(QStringLiteral("[OfflineTextProvider] Model not downloaded: ") + localModelDisplayName(model));
        return false;
    }
    if (!QFileInfo::exists(LocalModelManager::llamaSimplePath())) {
        log(QStringLiteral("[OfflineTextProvider] llama.cpp runner not found"));
        return false;
    }
    return true;
}

QCoro::Task<Outcome<QString>> OfflineTextProvider::processText(QString text, Preset style)
{
    log(QStringLiteral("[OfflineTextProvider] Starting text processing with style: ") + style.name);
    log(QStringLiteral("[OfflineTextProvider] Ensuring model is loaded..."));
    const Outcome<> loaded = LocalModelManager::shared().ensureModelLoaded();
    if (!loaded) {
        log(QStringLiteral("[OfflineTextProvider] Failed to load model: ") + loaded.error());
        co_return Outcome<QString>::failure(loaded.error());
    }
    log(QStringLiteral("[OfflineTextProvider] Model loaded successfully"));
    LocalLLMService& llm = LocalLLMService::shared();
    if (!llm.isModelLoaded()) {
        log(QStringLiteral("[OfflineTextProvider] Model is not loaded after ensureModelLoaded"));
        co_return Outcome<QString>::failure(
            StyleApplicationError { StyleApplicationError::Kind::offlineProviderUnavailable, {} }.description());
    }
    log(QStringLiteral("[OfflineTextProvider] Processing text with LocalLLMService..."));
    Outcome<QString> result = co_await llm.processText(text, style.systemPrompt);
    if (!result) {
        log(QStringLiteral("[OfflineTextProvider] LocalLLMService processing failed: ") + result.error());
        co_return result;
    }
    log(QStringLiteral("[OfflineTextProvider] Text processing completed successfully"));
    co_return result;
}

bool StyleApplicationService::isAvailable() const
{
    const AppState& store = AppState::shared();
    if (store.offlineModeEnabled() || store.isAutoOffline())
        return isLocalModelReady(selectedLocalModel());
    return OnlineTextProvider::isAvailable();
}

// The local run has no way to stop part-way; a cancelled application still
// fails when it ends (see `applyStyle`).
QCoro::Task<Outcome<QString>> StyleApplicationService::processOffline(QString text, Preset style, CancelToken)
{
    co_return co_await OfflineTextProvider::processText(text, style);
}

void StyleApplicationService::setApplicationsInFlight(int count)
{
    const bool was = isProcessing();
    m_applicationsInFlight = count;
    if (was != isProcessing())
        emit isProcessingChanged();
}

QCoro::Task<Outcome<QString>> StyleApplicationService::applyStyle(Preset style, QString text, CancelToken cancel)
{
    setApplicationsInFlight(m_applicationsInFlight + 1);
    struct InFlight {
        QPointer<StyleApplicationService> service;
        ~InFlight()
        {
            if (service)
                service->setApplicationsInFlight(service->m_applicationsInFlight - 1);
        }
    } inFlight { this };
    log(QStringLiteral("[StyleApplicationService] Applying style '%1' to text (%2 chars)")
            .arg(style.name)
            .arg(text::characterCount(text)));
    if (style.systemPrompt.trimmed().isEmpty()) {
        log(QStringLiteral("[StyleApplicationService] Empty preset, returning original text"));
        co_return text;
    }

    const AppState& store = AppState::shared();
    bool offline = false;
    if (store.offlineModeEnabled() || store.isAutoOffline()) {
        if (!isOfflineProviderAvailable()) {
            log(QStringLiteral("[StyleApplicationService] Offline provider not available"));
            co_return failure({ StyleApplicationError::Kind::offlineProviderUnavailable, {} });
        }
        log(QStringLiteral("[StyleApplicationService] Using offline provider"));
        offline = true;
    } else {
        // Awaited: the keyring may take its time (an unlock prompt), and the
        // interface goes on meanwhile.
        const ApiKeyCache::Answer key = co_await OnlineTextProvider::storedKey();
        if (!inFlight.service || cancel.isCancelled())
            co_return Outcome<QString>::failure(QStringLiteral("cancelled"));
        if (key.present()) {
            log(QStringLiteral("[StyleApplicationService] Using online provider"));
        } else {
            log(QStringLiteral("[StyleApplicationService] Online provider not available, trying offline"));
            if (!isOfflineProviderAvailable()) {
                // A key behind a lock is not a missing one: the user is told to unlock the keyring.
                co_return failure({ key.unread() ? StyleApplicationError::Kind::keyLocked
                                                 : StyleApplicationError::Kind::noProviderAvailable,
                                    {} });
            }
            offline = true;
        }
    }

    QString output;
    if (offline) {
        Outcome<QString> processed = co_await processOffline(text, style, cancel);
        if (!processed) {
            log(QStringLiteral("[StyleApplicationService] LLM processing failed: ") + processed.error());
            co_return failure({ StyleApplicationError::Kind::processingFailed, processed.error() });
        }
        output = std::move(processed).value();
    } else {
        Outcome<QString> processed = co_await OnlineTextProvider::processText(text, style, cancel);
        if (!processed && !cancel.isCancelled()) {
            // The unchanged text is no rewrite: the caller tells the failure.
            log(QStringLiteral("[StyleApplicationService] Online processing failed: ") + processed.error());
            co_return failure({ StyleApplicationError::Kind::processingFailed, processed.error() });
        }
        if (processed)
            output = std::move(processed).value();
    }
    if (cancel.isCancelled()) {
        log(QStringLiteral("[StyleApplicationService] Cancelled"));
        co_return Outcome<QString>::failure(QStringLiteral("cancelled"));
    }
    log(QStringLiteral("[StyleApplicationService] LLM processing completed"));
    output = PostProcessor::shared().process(output, text);
    log(QStringLiteral("[StyleApplicationService] Style application completed: %1 chars").arg(text::characterCount(output)));
    co_return output;
}

} // namespace parlen
