#pragma once
// The interface language and the lookup of interface texts.
//
// One manager for the process (`LocalizationManager::shared()`), living on the
// main thread. The chosen language is a published property; it is kept in the
// settings under "appLanguage" and defaults to Czech. Texts come from one
// string table per language (resources/strings/<code>.json, key name → text);
// a text missing from the chosen language's table is taken from the Czech
// table, and where Czech has none either the key's name is shown.
//
// Texts may be templates with Qt's %1, %2 … placeholders; callers fill them
// with QString::arg. The lookup never formats.

#include "core/localization/AppLanguage.h"
#include "core/localization/LocalizedString.h"
#include "base/Registry.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <optional>

namespace parlen {

class LocalizationManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(parlen::AppLanguage currentLanguage READ currentLanguage WRITE setCurrentLanguage NOTIFY
                   currentLanguageChanged)

public:
    // Key name → text.
    using StringTable = QHash<QString, QString>;
    // Gives a language's table, or none when the language has no table; a
    // table that is present but unreadable is given as an empty one.
    using TableSource = std::function<std::optional<StringTable>(AppLanguage)>;

    static constexpr const char* settingsKey = "appLanguage";

    // Reads the stored language from the settings (Czech when absent or not a
    // known code). `source` defaults to the tables bundled with the program.
    explicit LocalizationManager(TableSource source = {});
    ~LocalizationManager() override;

    static LocalizationManager& shared() { return Registry<LocalizationManager>::get(); }

    AppLanguage currentLanguage() const;
    // Every write, also of the language already chosen, notifies observers,
    // stores the choice and queues the refresh of the built-in texts.
    void setCurrentLanguage(AppLanguage language);

    // The text of `key` in the current language, else in Czech, else the key's name.
    QString text(LocalizedString key);
    // The text of `key` in `language`, else in Czech, else the key's name.
    QString text(LocalizedString key, AppLanguage language);

    // The bundled table of `language`, parsed; none when the program carries none.
    static std::optional<StringTable> bundledTable(AppLanguage language);
    // Parses a table file: a JSON object of strings. Any other content gives
    // none and a reason in `error`; entries whose value is not a string are
    // left out and named in `error`.
    static std::optional<StringTable> parseTable(const QByteArray& json, QString* error = nullptr);

signals:
    void currentLanguageChanged(parlen::AppLanguage language);
    // Queued on the main thread after every language write. The state store
    // connects this to its refresh of the built-in presets' texts followed by
    // the refresh of the default text expansions' texts, in that order.
    void builtInTextsRefreshRequested();

private:
    void languageDidChange();
    // The table of `language`, loaded on first use. A language without a table
    // is not remembered, so the next lookup asks again.
    const StringTable* table(AppLanguage language);
    // The table's text for `key`, or the key's name when the table has none.
    QString lookUp(AppLanguage language, const QString& name);

    TableSource m_source;
    mutable QMutex m_mutex; // guards the fields below
    AppLanguage m_currentLanguage = AppLanguage::czech;
    std::map<AppLanguage, StringTable> m_tableCache;
};

// The text of `key` in the current interface language.
inline QString L(LocalizedString key)
{
    return LocalizationManager::shared().text(key);
}

} // namespace parlen
