#pragma once
// The stored form of a record on the user's server: one JSON document with
// the record type, the record name and the fields, each field tagged with its
// kind so it reads back as it was written:
//
//   {"recordType": "Preset", "recordName": "0B5A…", "fields": {
//       "name": {"string": "Email"}, "isEnabled": {"int64": 1},
//       "durationSeconds": {"double": 2.5}, "modifiedAt": {"date": "2025-03-01T12:00:00.250Z"},
//       "blob": {"bytes": "<base64>"}}}

#include "core/sync/CloudRecord.h"

#include <QByteArray>

#include <optional>

namespace parlen::record_json {

QByteArray encode(const CloudRecord& record);
// Nothing for a document that is not such a record; a field of an unknown kind is left out.
std::optional<CloudRecord> decode(const QByteArray& data, const CloudRecordZone& zone = {}, QString* error = nullptr);

} // namespace parlen::record_json
