#pragma once
// One correctly spelled word or phrase of the user's dictionary. Words of a
// transcript that are close to an enabled entry are replaced by its spelling.

#include "core/sync/CloudRecord.h"
#include "base/Json.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace parlen {

struct DictionaryEntry {
    QUuid id = QUuid::createUuid();
    QString word;
    bool isEnabled = true;
    QString note;
    std::optional<QDateTime> modifiedAt;

    static inline const QString recordType = QStringLiteral("DictionaryEntry");

    DictionaryEntry() = default;
    // A missing `modifiedAt` becomes the current time.
    DictionaryEntry(QUuid id, QString word, bool isEnabled = true, QString note = {},
                    std::optional<QDateTime> modifiedAt = std::nullopt);

    bool operator==(const DictionaryEntry&) const = default;

    // ---- JSON form ----
    // Keys "id", "word", "isEnabled", "note" and, when present, "modifiedAt".
    QJsonObject toJson(json::DateFormat dates = json::DateFormat::SecondsSince2001) const;
    // Reads the older form too: the spelling under "correctWord" when "word"
    // cannot be read; a word that cannot be read at all is empty. Fails (with
    // the reason in `error`) only on a missing or malformed "id" or a mistyped
    // "isEnabled", "note" or "modifiedAt". A missing `modifiedAt` stays absent.
    static std::optional<DictionaryEntry> fromJson(const QJsonValue& value,
                                                   json::DateFormat dates = json::DateFormat::SecondsSince2001,
                                                   QString* error = nullptr);
    // A compact JSON array of the entries.
    static QByteArray encodeList(const QList<DictionaryEntry>& entries);

    // ---- record form for sync ----
    // "word", "isEnabled" (1 or 0), "note", "modifiedAt" (now when the entry has none).
    CloudRecord toRecord(const CloudRecordZone& zone) const;
    // Nothing for a record without a UUID name or a string "word".
    static std::optional<DictionaryEntry> fromRecord(const CloudRecord& record);
};

size_t qHash(const DictionaryEntry& entry, size_t seed = 0);

} // namespace parlen

// Every member moves in memory as it is: a long dictionary grows by moving
// memory (an added entry does not move 100,000 entries one by one).
Q_DECLARE_TYPEINFO(parlen::DictionaryEntry, Q_RELOCATABLE_TYPE);
