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

#include <optional>

namespace parlen::history_json {

QByteArray encode(const QList<DictationRecord>& records);
// The same JSON after `headroom` and before `tailroom` bytes of unset space
// (where a sealed box puts its nonce and tag).
QByteArray encode(const QList<DictationRecord>& records, qsizetype headroom, qsizetype tailroom);

struct Decoded {
    QList<DictationRecord> records;
    // Elements that are not valid records; they are left out and logged with `logTag`.
    int skipped = 0;
};
// Nothing when `json` is not one well-formed JSON array. Elements that are
// well-formed JSON but not valid records are skipped one by one.
std::optional<Decoded> decode(QByteArrayView json, const QString& logTag);

} // namespace parlen::history_json
