#pragma once
// Rewriting a text according to a preset (a "style") with a language model.
//
// Two providers can serve: the online provider sends the text to the cloud
// chat service through the text processor; the offline provider runs the
// local language model. Offline working (the offline-mode setting, or the
// store's automatic offline state) allows only the offline provider; online,
// the online provider serves when an API key is stored for the selected
// rewriting service, else the offline provider when it can run.
//
// Whatever provider rewrote the text, its output then goes through the
// post-processor (proper nouns, sentence capitals, repeats, Czech
// diacritics). Main thread.

#include "base/Cancellation.h"
#include "base/Outcome.h"
#include "base/Registry.h"
#include "core/library/Preset.h"
#include "core/system/ApiKeyCache.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace parlen {

// Why a style could not be applied. The description is what `applyStyle`
// fails with and callers log.
struct StyleApplicationError {
    // keyLocked: online, the keyring would not give the key (locked, its
    // unlock prompt declined, not running) and the offline provider cannot run.
    enum class Kind { processingFailed, offlineProviderUnavailable, noProviderAvailable, keyLocked };
    Kind kind = Kind::noProviderAvailable;
    QString message; // the provider's own description, for `processingFailed`

    QString description() const;
    // What the user is told, under the title `styleNotApplied` as a failed
    // online rewrite is: the reason in the interface language. The provider's
    // own description for `processingFailed`; what is missing for the others.
    QString userMessage() const;
    // The error `description` describes; nothing for any other text.
    static std::optional<StyleApplicationError> fromDescription(const QString& description);
};

// What the user is told when `applyStyle` failed with `error`: the error's
// `userMessage`, or the text itself when it is none of the descriptions.
QString styleFailureMessage(const QString& error);

// The cloud chat service as a rewriting provider.
class OnlineTextProvider {
public:
    OnlineTextProvider() = delete;
    // The API key of the rewriting service selected in the settings, through
    // the key cache: the kept answer at once, or the keyring's once it comes,
    // awaited and never in a nested event loop. Main thread.
    static QCoro::Task<ApiKeyCache::Answer> storedKey();
    // A non-empty API key is stored for the rewriting service selected in the
    // settings, as far as the key cache knows without asking the keyring: a
    // key not read yet, or that the keyring would not give, is not known to
    // be missing and counts (using it tells what the keyring says).
    static bool isAvailable();
    // The text processor's constrained rewrite with the preset's prompt, or
    // the message its failure is told with (empty when cancelled). `cancel`
    // ends the request.
    static QCoro::Task<Outcome<QString>> processText(QString text, Preset style, CancelToken cancel = {});
};

// The local language model as a rewriting provider.
class OfflineTextProvider {
public:
    OfflineTextProvider() = delete;
    // The selected model's file and the runner program are both present.
    static bool isAvailable();
    // Loads the selected model if needed and rewrites the text with the preset's prompt.
    static QCoro::Task<Outcome<QString>> processText(QString text, Preset style);
};

class StyleApplicationService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)
public:
    using DefaultImplementation = StyleApplicationService;
    StyleApplicationService() = default;
    ~StyleApplicationService() override = default;
    static StyleApplicationService& shared() { return Registry<StyleApplicationService>::get(); }

    // The rewritten text, or the reason no provider could rewrite it. A preset
    // whose prompt is blank gives the text back unchanged. `cancel` ends the
    // provider's work; a cancelled application fails.
    virtual QCoro::Task<Outcome<QString>> applyStyle(Preset style, QString text, CancelToken cancel = {});

    // Whether the provider the current mode calls for can run now (online: see
    // `OnlineTextProvider::isAvailable`; the keyring is never asked here).
    virtual bool isAvailable() const;

    // True while at least one application of a style is under way.
    bool isProcessing() const { return m_applicationsInFlight > 0; }

signals:
    void isProcessingChanged();

protected:
    // The local model and its runner are present.
    virtual bool isOfflineProviderAvailable() const { return OfflineTextProvider::isAvailable(); }
    virtual QCoro::Task<Outcome<QString>> processOffline(QString text, Preset style, CancelToken cancel);

    static Outcome<QString> failure(StyleApplicationError error) { return Outcome<QString>::failure(error.description()); }

private:
    void setApplicationsInFlight(int count);
    int m_applicationsInFlight = 0;
};

} // namespace parlen
