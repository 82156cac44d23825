#pragma once
// The history's JSON array, written and read directly between records and
// UTF-8 bytes. It is the same JSON as `DictationRecord::toJson` / `fromJson`
// give (dates as seconds since 2001, upper-case UUIDs, absent optionals left
// out, strict types), only without the generic JSON object model in between,
// which is too slow for a history of 100,000 records.

#include "core/history/DictationRecord.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QSet>
#include <QUuid>

#include <optional>

namespace parlen::history_json {

QByteArray encode(const QList<DictationRecord>& records);
// The same JSON after `headroom` and before `tailroom` bytes of unset space
// (where a sealed box puts its nonce and tag).
QByteArray encode(const QList<DictationRecord>& records, qsizetype headroom, qsizetype tailroom);

// The records followed by the ids of records deleted from a history that
// could not be written, as elements of their own that no record reader takes
// for a record: {"deletedRecordId": "<UUID>"}. Without deletions it is the
// plain array.
QByteArray encode(const QList<DictationRecord>& records, const QSet<QUuid>& deletedIds);

struct Decoded {
    QList<DictationRecord> records;
    // Elements that are not valid records; they are left out and logged with `logTag`.
    int skipped = 0;
    // The deletion elements, when the caller asks for them; otherwise they are skipped elements.
    QSet<QUuid> deletedIds;
};
// Nothing when `json` is not one well-formed JSON array. Elements that are
// well-formed JSON but not valid records are skipped one by one.
std::optional<Decoded> decode(QByteArrayView json, const QString& logTag, bool withDeletions = false);

} // namespace parlen::history_json
