#include "sync/backup/BackupDocument.h"

#include "base/Json.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>

namespace parlen::backup {

namespace {

constexpr auto Iso = json::DateFormat::Iso8601;

template <typename T>
QJsonArray toArray(const QList<T>& items)
{
    QJsonArray array;
    for (const T& item : items)
        array.append(item.toJson(Iso));
    return array;
}

template <typename T>
void setList(json::ObjectWriter& writer, const QString& key, const std::optional<QList<T>>& items)
{
    if (items)
        writer.set(key, QJsonValue(toArray(*items)));
}

QJsonObject settingsObject(const ExportedSettings& s)
{
    json::ObjectWriter w(Iso);
    w.set(QStringLiteral("version"), s.version);
    w.set(QStringLiteral("exportDate"), s.exportDate);
    w.set(QStringLiteral("language"), s.language);
    w.set(QStringLiteral("appearanceMode"), s.appearanceMode);
    w.set(QStringLiteral("triggerKey"), s.triggerKey);
    w.set(QStringLiteral("commandTriggerKey"), s.commandTriggerKey);
    w.set(QStringLiteral("holdDelay"), s.holdDelay);
    w.set(QStringLiteral("autoInsertText"), s.autoInsertText);
    w.set(QStringLiteral("autoCopyToClipboard"), s.autoCopyToClipboard);
    w.set(QStringLiteral("offlineModeEnabled"), s.offlineModeEnabled);
    w.set(QStringLiteral("selectedLocalModel"), s.selectedLocalModel);
    w.set(QStringLiteral("dualLanguageMode"), s.dualLanguageMode);
    w.set(QStringLiteral("transcriptionMode"), s.transcriptionMode);
    w.set(QStringLiteral("sonioxLanguage"), s.sonioxLanguage);
    w.set(QStringLiteral("sonioxSpeedLevel"), s.sonioxSpeedLevel);
    w.set(QStringLiteral("sonioxPreviewEnabled"), s.sonioxPreviewEnabled);
    w.set(QStringLiteral("shortcutHistoryEnabled"), s.shortcutHistoryEnabled);
    w.set(QStringLiteral("shortcutOfflineEnabled"), s.shortcutOfflineEnabled);
    w.set(QStringLiteral("shortcutModelCycleEnabled"), s.shortcutModelCycleEnabled);
    setList(w, QStringLiteral("presets"), s.presets);
    w.set(QStringLiteral("selectedPresetId"), s.selectedPresetId);
    setList(w, QStringLiteral("dictionary"), s.dictionary);
    setList(w, QStringLiteral("textExpansions"), s.textExpansions);
    setList(w, QStringLiteral("webRules"), s.webRules);
    return w.object();
}

// An optional array of records: absent or null gives nothing; anything but
// an array, or one element its own form refuses, fails the reader.
template <typename T, typename Decode>
std::optional<QList<T>> readList(json::ObjectReader& reader, const QJsonObject& object, const QString& key,
                                 const QString& path, Decode decode)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull() || !reader.ok())
        return std::nullopt;
    if (!value.isArray()) {
        reader.fail(QStringLiteral("%1%2: expected an array").arg(path, key));
        return std::nullopt;
    }
    const QJsonArray array = value.toArray();
    QList<T> items;
    items.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        QString error;
        std::optional<T> item = decode(array.at(i), Iso, &error);
        if (!item) {
            reader.fail(QStringLiteral("%1%2[%3]: %4").arg(path, key).arg(i).arg(error));
            return std::nullopt;
        }
        items.append(std::move(*item));
    }
    return items;
}

// The reader's own messages name the key alone; say where it is.
QString located(const QString& path, const QString& error)
{
    return error.startsWith(QLatin1Char('"')) ? path + error : error;
}

std::optional<ExportedSettings> readSettings(const QJsonObject& object, QString* error)
{
    json::ObjectReader r(object, Iso);
    ExportedSettings s;
    s.version = r.string(QStringLiteral("version"));
    s.exportDate = r.date(QStringLiteral("exportDate"));
    s.language = r.optString(QStringLiteral("language"));
    s.appearanceMode = r.optString(QStringLiteral("appearanceMode"));
    s.triggerKey = r.optString(QStringLiteral("triggerKey"));
    s.commandTriggerKey = r.optString(QStringLiteral("commandTriggerKey"));
    s.holdDelay = r.optNumber(QStringLiteral("holdDelay"));
    s.autoInsertText = r.optBoolean(QStringLiteral("autoInsertText"));
    s.autoCopyToClipboard = r.optBoolean(QStringLiteral("autoCopyToClipboard"));
    s.offlineModeEnabled = r.optBoolean(QStringLiteral("offlineModeEnabled"));
    s.selectedLocalModel = r.optString(QStringLiteral("selectedLocalModel"));
    s.dualLanguageMode = r.optBoolean(QStringLiteral("dualLanguageMode"));
    s.transcriptionMode = r.optString(QStringLiteral("transcriptionMode"));
    s.sonioxLanguage = r.optString(QStringLiteral("sonioxLanguage"));
    s.sonioxSpeedLevel = r.optInteger(QStringLiteral("sonioxSpeedLevel"));
    s.sonioxPreviewEnabled = r.optBoolean(QStringLiteral("sonioxPreviewEnabled"));
    // Checked for its type like every field, then dropped.
    r.optString(QStringLiteral("sonioxApiKey"));
    s.shortcutHistoryEnabled = r.optBoolean(QStringLiteral("shortcutHistoryEnabled"));
    s.shortcutOfflineEnabled = r.optBoolean(QStringLiteral("shortcutOfflineEnabled"));
    s.shortcutModelCycleEnabled = r.optBoolean(QStringLiteral("shortcutModelCycleEnabled"));
    s.selectedPresetId = r.optUuid(QStringLiteral("selectedPresetId"));
    const QString path = QStringLiteral("settings.");
    s.presets = readList<Preset>(r, object, QStringLiteral("presets"), path, &Preset::fromJson);
    s.dictionary = readList<DictionaryEntry>(r, object, QStringLiteral("dictionary"), path, &DictionaryEntry::fromJson);
    s.textExpansions =
        readList<TextExpansion>(r, object, QStringLiteral("textExpansions"), path, &TextExpansion::fromJson);
    s.webRules = readList<WebPresetRule>(r, object, QStringLiteral("webRules"), path, &WebPresetRule::fromJson);
    if (!r.ok()) {
        *error = located(path, r.error());
        return std::nullopt;
    }
    return s;
}

} // namespace

Outcome<QByteArray> encode(const FullBackupData& d)
{
    const auto finite = [](const std::optional<double>& value) { return !value || std::isfinite(*value); };
    if (!finite(d.settings.holdDelay))
        return Outcome<QByteArray>::failure(QStringLiteral("settings.holdDelay is not a finite number"));
    if (d.history) {
        for (const DictationRecord& record : *d.history) {
            if (!std::isfinite(record.durationSeconds))
                return Outcome<QByteArray>::failure(QStringLiteral("a history record's duration is not a finite number"));
        }
    }
    json::ObjectWriter w(Iso);
    w.set(QStringLiteral("version"), d.version);
    w.set(QStringLiteral("appVersion"), d.appVersion);
    w.set(QStringLiteral("exportDate"), d.exportDate);
    w.set(QStringLiteral("settings"), QJsonValue(settingsObject(d.settings)));
    setList(w, QStringLiteral("history"), d.history);
    if (d.archivedStatistics)
        w.set(QStringLiteral("archivedStatistics"), QJsonValue(d.archivedStatistics->toJson()));
    setList(w, QStringLiteral("appRules"), d.appRules);
    // QJsonObject keeps its keys sorted, so the text has them in ascending order.
    return QJsonDocument(w.object()).toJson(QJsonDocument::Indented);
}

Outcome<FullBackupData> decode(QByteArrayView bytes)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes.toByteArray(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return Outcome<FullBackupData>::failure(
            QStringLiteral("not valid JSON (%1 at offset %2)").arg(parseError.errorString()).arg(parseError.offset));
    if (!document.isObject())
        return Outcome<FullBackupData>::failure(QStringLiteral("not a JSON object"));
    const QJsonObject object = document.object();
    json::ObjectReader r(object, Iso);
    FullBackupData d;
    d.version = r.string(QStringLiteral("version"));
    d.appVersion = r.string(QStringLiteral("appVersion"));
    d.exportDate = r.date(QStringLiteral("exportDate"));
    const QJsonValue settings = object.value(QStringLiteral("settings"));
    if (r.ok() && !settings.isObject())
        r.fail(settings.isUndefined() || settings.isNull() ? QStringLiteral("\"settings\": missing")
                                                            : QStringLiteral("\"settings\": expected an object"));
    if (!r.ok())
        return Outcome<FullBackupData>::failure(r.error());
    QString settingsError;
    std::optional<ExportedSettings> readSettingsObject = readSettings(settings.toObject(), &settingsError);
    if (!readSettingsObject)
        return Outcome<FullBackupData>::failure(settingsError);
    d.settings = std::move(*readSettingsObject);
    d.history = readList<DictationRecord>(r, object, QStringLiteral("history"), QString(), &DictationRecord::fromJson);
    const QJsonValue statistics = object.value(QStringLiteral("archivedStatistics"));
    if (r.ok() && !statistics.isUndefined() && !statistics.isNull()) {
        QString error;
        d.archivedStatistics = ArchivedStatistics::fromJson(statistics, &error);
        if (!d.archivedStatistics)
            r.fail(QStringLiteral("archivedStatistics: ") + error);
    }
    d.appRules = readList<AppPresetRule>(r, object, QStringLiteral("appRules"), QString(), &AppPresetRule::fromJson);
    if (!r.ok())
        return Outcome<FullBackupData>::failure(r.error());
    return d;
}

QString fileName(const QDate& localDate)
{
    return QStringLiteral("Parlen_Backup_") + localDate.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('.')
        + fileExtension;
}

QString withBackupExtension(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString folder = path.left(slash + 1);
    QString name = path.mid(slash + 1);
    // A leading dot starts a hidden name, not an extension.
    if (const qsizetype dot = name.lastIndexOf(QLatin1Char('.')); dot > 0)
        name.truncate(dot);
    const QString parlenSuffix = QLatin1Char('.') + fileExtension;
    while (name.size() > parlenSuffix.size() && name.endsWith(parlenSuffix))
        name.chop(parlenSuffix.size());
    return folder + name + parlenSuffix;
}

} // namespace parlen::backup
