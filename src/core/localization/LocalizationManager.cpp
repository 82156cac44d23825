#include "core/localization/LocalizationManager.h"

#include "base/Log.h"
#include "platform/SettingsStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMetaObject>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>

// The string tables are compiled into this static library; registering them
// from here keeps the linker from dropping them.
static void registerStringResources()
{
    Q_INIT_RESOURCE(strings);
}

namespace parlen {

LocalizationManager::LocalizationManager(TableSource source) : m_source(std::move(source))
{
    if (!m_source)
        m_source = &LocalizationManager::bundledTable;
    if (auto* app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());

    const QString code = SettingsStore::shared().string(QString::fromLatin1(settingsKey), QStringLiteral("cs"));
    m_currentLanguage = appLanguageFromCode(code).value_or(AppLanguage::czech);
}

LocalizationManager::~LocalizationManager() = default;

AppLanguage LocalizationManager::currentLanguage() const
{
    QMutexLocker lock(&m_mutex);
    return m_currentLanguage;
}

void LocalizationManager::setCurrentLanguage(AppLanguage language)
{
    {
        QMutexLocker lock(&m_mutex);
        m_currentLanguage = language;
    }
    emit currentLanguageChanged(language);
    languageDidChange();
}

void LocalizationManager::languageDidChange()
{
    SettingsStore::shared().setValue(QString::fromLatin1(settingsKey), appLanguageCode(currentLanguage()));
    QMetaObject::invokeMethod(
        this, [this] { emit builtInTextsRefreshRequested(); }, Qt::QueuedConnection);
}

QString LocalizationManager::text(LocalizedString key)
{
    return text(key, currentLanguage());
}

QString LocalizationManager::text(LocalizedString key, AppLanguage language)
{
    const QString name = localizedStringName(key);
    const QString result = lookUp(language, name);
    if (result != name)
        return result;
    if (language == AppLanguage::czech)
        return result;
    return lookUp(AppLanguage::czech, name);
}

QString LocalizationManager::lookUp(AppLanguage language, const QString& name)
{
    QMutexLocker lock(&m_mutex);
    const StringTable* strings = table(language);
    if (!strings)
        return name;
    const auto it = strings->constFind(name);
    return it == strings->cend() ? name : *it;
}

const LocalizationManager::StringTable* LocalizationManager::table(AppLanguage language)
{
    if (const auto it = m_tableCache.find(language); it != m_tableCache.end())
        return &it->second;
    std::optional<StringTable> loaded = m_source(language);
    if (!loaded)
        return nullptr;
    return &m_tableCache.emplace(language, std::move(*loaded)).first->second;
}

std::optional<LocalizationManager::StringTable> LocalizationManager::bundledTable(AppLanguage language)
{
    static const bool registered = (registerStringResources(), true);
    Q_UNUSED(registered);

    const QString code = appLanguageCode(language);
    QFile file(QStringLiteral(":/strings/%1.json").arg(code));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QString error;
    std::optional<StringTable> table = parseTable(file.readAll(), &error);
    if (!error.isEmpty())
        log(QStringLiteral("[Localization] String table %1: %2").arg(code, error));
    return table ? std::move(table) : StringTable {};
}

std::optional<LocalizationManager::StringTable> LocalizationManager::parseTable(const QByteArray& json,
                                                                                 QString* error)
{
    if (error)
        error->clear();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("not valid JSON at offset %1: %2")
                         .arg(parseError.offset)
                         .arg(parseError.errorString());
        return std::nullopt;
    }
    if (!document.isObject()) {
        if (error)
            *error = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    StringTable table;
    table.reserve(object.size());
    QStringList skipped;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.value().isString())
            table.insert(it.key(), it.value().toString());
        else
            skipped.append(it.key());
    }
    if (!skipped.isEmpty() && error)
        *error = QStringLiteral("entries without a text: %1").arg(skipped.join(QStringLiteral(", ")));
    return table;
}

} // namespace parlen
