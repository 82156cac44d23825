// The lists kept in the settings (presets, dictionary, text expansions), the
// statistics cache and the export form of history records, element by
// element as the store reads them. An element that is read must write and
// read back.
#include "FuzzSupport.h"

#include "base/Json.h"
#include "core/history/DictationRecord.h"
#include "core/history/DictationStatistics.h"
#include "core/library/DictionaryEntry.h"
#include "core/library/Preset.h"
#include "core/library/TextExpansion.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdlib>

using namespace parlen;

namespace {

template <typename T, typename Decode, typename Encode>
void readList(const QJsonArray& array, Decode decode, Encode encode)
{
    const QList<T> items = json::decodeList<T>(
        array, [&](const QJsonValue& element, QString* error) { return decode(element, error); }, QStringLiteral("[Fuzz]"),
        QStringLiteral("element"));
    for (const T& item : items) {
        if (!decode(QJsonValue(encode(item)), nullptr))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    const QDateTime when(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC);
    const DictionaryEntry entry(QUuid::createUuid(), QStringLiteral("Parlen"), true, QStringLiteral("název"), when);
    fuzz::writeSeeds({
        { "presets.json", QJsonDocument(Preset::toJsonArray(Preset::defaultPresets())).toJson(QJsonDocument::Compact) },
        { "dictionary.json", DictionaryEntry::encodeList({ entry }) },
        { "expansions.json",
          TextExpansion::encodeList({ TextExpansion(QUuid::createUuid(), QStringLiteral("podpis"), QStringLiteral("S pozdravem {datum}")) }) },
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    const QJsonArray array = document.isArray() ? document.array() : QJsonArray { document.object() };
    for (const json::DateFormat dates : { json::DateFormat::SecondsSince2001, json::DateFormat::Iso8601 }) {
        readList<Preset>(
            array, [&](const QJsonValue& v, QString* e) { return Preset::fromJson(v, dates, e); },
            [&](const Preset& p) { return p.toJson(dates); });
        readList<DictionaryEntry>(
            array, [&](const QJsonValue& v, QString* e) { return DictionaryEntry::fromJson(v, dates, e); },
            [&](const DictionaryEntry& d) { return d.toJson(dates); });
        readList<TextExpansion>(
            array, [&](const QJsonValue& v, QString* e) { return TextExpansion::fromJson(v, dates, e); },
            [&](const TextExpansion& t) { return t.toJson(dates); });
        readList<DictationRecord>(
            array, [&](const QJsonValue& v, QString* e) { return DictationRecord::fromJson(v, dates, e); },
            [&](const DictationRecord& r) { return r.toJson(dates); });
    }
    readList<ArchivedStatistics>(
        array, [](const QJsonValue& v, QString* e) { return ArchivedStatistics::fromJson(v, e); },
        [](const ArchivedStatistics& s) { return s.toJson(); });
    return 0;
}
