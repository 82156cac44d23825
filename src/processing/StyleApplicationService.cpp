#include "processing/StyleApplicationService.h"

#include "core/store/AppState.h"
#include "core/system/KeychainManager.h"
#include "base/Log.h"
#include "processing/TextProcessor.h"
#include "core/text/TextUnits.h"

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
    }
    return {};
}

bool OnlineTextProvider::isAvailable()
{
    const TextProcessingService service = textProcessingServiceFromSetting(AppState::shared().textProcessingService());
    const std::optional<QString> key = KeychainManager::shared().load(textProcessingServiceKeyAccount(service));
    return key && !key->isEmpty();
}

QCoro::Task<QString> OnlineTextProvider::processText(QString text, Preset style, CancelToken cancel)
{
    co_return co_await TextProcessor::shared().process(text, style.systemPrompt, true, cancel);
}

bool StyleApplicationService::isAvailable() const
{
    const AppState& store = AppState::shared();
    if (store.offlineModeEnabled() || store.isAutoOffline())
        return isOfflineProviderAvailable();
    return OnlineTextProvider::isAvailable();
}

QCoro::Task<Outcome<QString>> StyleApplicationService::processOffline(QString, Preset, CancelToken)
{
    co_return failure({ StyleApplicationError::Kind::offlineProviderUnavailable, {} });
}

QCoro::Task<Outcome<QString>> StyleApplicationService::applyStyle(Preset style, QString text, CancelToken cancel)
{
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
    } else if (OnlineTextProvider::isAvailable()) {
        log(QStringLiteral("[StyleApplicationService] Using online provider"));
    } else {
        log(QStringLiteral("[StyleApplicationService] Online provider not available, trying offline"));
        if (!isOfflineProviderAvailable())
            co_return failure({ StyleApplicationError::Kind::noProviderAvailable, {} });
        offline = true;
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
        output = co_await OnlineTextProvider::processText(text, style, cancel);
    }
    if (cancel.isCancelled()) {
        log(QStringLiteral("[StyleApplicationService] Cancelled"));
        co_return Outcome<QString>::failure(QStringLiteral("cancelled"));
    }
    log(QStringLiteral("[StyleApplicationService] LLM processing completed"));
    log(QStringLiteral("[StyleApplicationService] Style application completed: %1 chars").arg(text::characterCount(output)));
    co_return output;
}

} // namespace parlen
