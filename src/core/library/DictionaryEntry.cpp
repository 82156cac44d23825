#include "core/library/DictionaryEntry.h"

#include "base/Clock.h"
#include "core/sync/EditClock.h"

#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonDocument>

namespace parlen {

DictionaryEntry::DictionaryEntry(QUuid id, QString word, bool isEnabled, QString note,
                                 std::optional<QDateTime> modifiedAt)
    : id(id), word(std::move(word)), isEnabled(isEnabled), note(std::move(note)),
      modifiedAt(modifiedAt ? std::move(modifiedAt) : std::optional<QDateTime>(editTime()))
{
}

QJsonObject DictionaryEntry::toJson(json::DateFormat dates) const
{
    json::ObjectWriter writer(dates);
    writer.set(QStringLiteral("id"), id)
        .set(QStringLiteral("word"), word)
        .set(QStringLiteral("isEnabled"), isEnabled)
        .set(QStringLiteral("note"), note)
        .set(QStringLiteral("modifiedAt"), modifiedAt);
    return writer.object();
}

std::optional<DictionaryEntry> DictionaryEntry::fromJson(const QJsonValue& value, json::DateFormat dates, QString* error)
{
    if (!value.isObject()) {
        if (error)
            *error = QStringLiteral("not an object");
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    json::ObjectReader reader(object, dates);
    DictionaryEntry entry;
    entry.id = reader.uuid(QStringLiteral("id"));
    // The spelling: "word", else the older "correctWord", else nothing; never an error.
    const QJsonValue word = object.value(QStringLiteral("word"));
    const QJsonValue correctWord = object.value(QStringLiteral("correctWord"));
    entry.word = word.isString() ? word.toString() : correctWord.isString() ? correctWord.toString() : QString();
    entry.isEnabled = reader.optBoolean(QStringLiteral("isEnabled")).value_or(true);
    entry.note = reader.optString(QStringLiteral("note")).value_or(QString());
    entry.modifiedAt = reader.optDate(QStringLiteral("modifiedAt"));
    if (!reader.ok()) {
        if (error)
            *error = reader.error();
        return std::nullopt;
    }
    return entry;
}

QByteArray DictionaryEntry::encodeList(const QList<DictionaryEntry>& entries)
{
    QJsonArray array;
    for (const DictionaryEntry& entry : entries)
        array.append(entry.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

CloudRecord DictionaryEntry::toRecord(const CloudRecordZone& zone) const
{
    CloudRecord record(recordType, json::uuidString(id), zone);
    record.setString(QStringLiteral("word"), word);
    record.setInt64(QStringLiteral("isEnabled"), isEnabled ? 1 : 0);
    record.setString(QStringLiteral("note"), note);
    record.setDate(QStringLiteral("modifiedAt"), modifiedAt.value_or(Clock::shared().now()));
    return record;
}

std::optional<DictionaryEntry> DictionaryEntry::fromRecord(const CloudRecord& record)
{
    const std::optional<QUuid> id = json::parseUuid(record.recordName());
    if (!id)
        return std::nullopt;
    const std::optional<QString> word = record.string(QStringLiteral("word"));
    if (!word)
        return std::nullopt;
    const std::optional<qint64> enabled = record.int64(QStringLiteral("isEnabled"));
    return DictionaryEntry(*id, *word, !enabled || *enabled == 1, record.string(QStringLiteral("note")).value_or(QString()),
                           record.date(QStringLiteral("modifiedAt")));
}

size_t qHash(const DictionaryEntry& entry, size_t seed)
{
    QtPrivate::QHashCombine combine;
    seed = combine(seed, entry.id);
    seed = combine(seed, entry.word);
    seed = combine(seed, entry.isEnabled);
    seed = combine(seed, entry.note);
    seed = combine(seed, entry.modifiedAt.has_value());
    if (entry.modifiedAt)
        seed = combine(seed, entry.modifiedAt->toMSecsSinceEpoch());
    return seed;
}

} // namespace parlen
