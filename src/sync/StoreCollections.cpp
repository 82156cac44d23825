#include "sync/SyncedCollection.h"

#include "base/Log.h"
#include "core/store/AppState.h"

#include <algorithm>

namespace parlen {

void logSync(const QString& line)
{
    log(line);
}

void placeNewHistoryRecords(QList<DictationRecord>& history, QList<DictationRecord> added)
{
    // Added one at a time, each would go before the first record older than it. That place in the list as it was
    // comes later for an older record, and records of one date keep the order they came in: sorted that way, the
    // places are found with one walk along the list, even where the list itself is out of order.
    std::stable_sort(added.begin(), added.end(),
                     [](const DictationRecord& a, const DictationRecord& b) { return b.date < a.date; });
    QList<qsizetype> places;
    places.reserve(added.size());
    for (qsizetype i = 0; i < history.size() && places.size() < added.size(); ++i)
        while (places.size() < added.size() && history.at(i).date < added.at(places.size()).date)
            places.append(i);
    while (places.size() < added.size())
        places.append(history.size());
    // The list grows once and is filled from its end: each record held moves at most once.
    qsizetype from = history.size();
    history.insert(history.size(), added.size(), DictationRecord::blank());
    qsizetype to = history.size();
    for (qsizetype next = added.size() - 1; next >= 0; --next) {
        while (from > places.at(next))
            history[--to] = std::move(history[--from]);
        history[--to] = std::move(added[next]);
    }
}

bool historyRecordReadableLater(const CloudRecord& record)
{
    // A complete record whose sealed texts could not be opened: the key is out of reach for now.
    return record.int64(QStringLiteral("isEncrypted")) == 1 && record.date(QStringLiteral("date"))
        && record.string(QStringLiteral("originalText")) && record.string(QStringLiteral("processedText"))
        && record.number(QStringLiteral("durationSeconds"));
}

void keepHistoryDeviceFields(const DictationRecord& local, DictationRecord& cloud)
{
    if (!cloud.audioFileName)
        cloud.audioFileName = local.audioFileName;
}

SyncedCollections makeStoreCollections()
{
    SyncedCollections collections;

    collections.push_back(std::make_unique<ListCollection<Preset>>(ListCollection<Preset>::Access {
        .recordType = Preset::recordType,
        .items = [] () -> const QList<Preset>& { return AppState::shared().presets(); },
        .setItems = [](QList<Preset> items) { AppState::shared().setPresets(std::move(items)); },
        .save = [] { AppState::shared().savePresets(false); },
        .toRecord = plainRecord<Preset>,
        .fromRecord = Preset::fromRecord,
        .readableLater = {},
        .storeNow = [] () -> std::optional<QString> { AppState::shared().writePendingLibrary(); return std::nullopt; },
        .uploads = [](const Preset& preset) { return !preset.isDefault; },
        .placeNew = {},
        .keepDeviceFields = {},
        .addedLine = [](const Preset& p) { return QStringLiteral("[CloudSync] Added preset from cloud: ") + p.name; },
        .updatedLine = [](const Preset& p) { return QStringLiteral("[CloudSync] Updated preset: ") + p.name + QStringLiteral(" (cloud wins)"); },
        .deletedLine = QStringLiteral("[CloudSync] Deleted preset from cloud: "),
    }));

    collections.push_back(std::make_unique<ListCollection<DictionaryEntry>>(ListCollection<DictionaryEntry>::Access {
        .recordType = DictionaryEntry::recordType,
        .items = [] () -> const QList<DictionaryEntry>& { return AppState::shared().dictionary(); },
        .setItems = [](QList<DictionaryEntry> items) { AppState::shared().setDictionary(std::move(items)); },
        .save = [] { AppState::shared().saveDictionary(false); },
        .toRecord = plainRecord<DictionaryEntry>,
        .fromRecord = DictionaryEntry::fromRecord,
        .readableLater = {},
        .storeNow = [] () -> std::optional<QString> { AppState::shared().writePendingLibrary(); return std::nullopt; },
        .uploads = [](const DictionaryEntry&) { return true; },
        .placeNew = {},
        .keepDeviceFields = {},
        .addedLine = [](const DictionaryEntry& e) { return QStringLiteral("[CloudSync] Added dictionary entry from cloud: ") + e.word; },
        .updatedLine = [](const DictionaryEntry& e) {
            return QStringLiteral("[CloudSync] Updated dictionary entry: ") + e.word + QStringLiteral(" (cloud wins)");
        },
        .deletedLine = QStringLiteral("[CloudSync] Deleted dictionary entry from cloud: "),
    }));

    collections.push_back(std::make_unique<ListCollection<TextExpansion>>(ListCollection<TextExpansion>::Access {
        .recordType = TextExpansion::recordType,
        .items = [] () -> const QList<TextExpansion>& { return AppState::shared().textExpansions(); },
        .setItems = [](QList<TextExpansion> items) { AppState::shared().setTextExpansions(std::move(items)); },
        .save = [] { AppState::shared().saveTextExpansions(false); },
        .toRecord = plainRecord<TextExpansion>,
        .fromRecord = TextExpansion::fromRecord,
        .readableLater = {},
        .storeNow = [] () -> std::optional<QString> { AppState::shared().writePendingLibrary(); return std::nullopt; },
        .uploads = [](const TextExpansion& expansion) { return !expansion.isDefault; },
        .placeNew = {},
        .keepDeviceFields = {},
        .addedLine = [](const TextExpansion& e) { return QStringLiteral("[CloudSync] Added text expansion from cloud: ") + e.triggerPhrase; },
        .updatedLine = [](const TextExpansion& e) {
            return QStringLiteral("[CloudSync] Updated text expansion: ") + e.triggerPhrase + QStringLiteral(" (cloud wins)");
        },
        .deletedLine = QStringLiteral("[CloudSync] Deleted text expansion from cloud: "),
    }));

    collections.push_back(std::make_unique<ListCollection<DictationRecord>>(ListCollection<DictationRecord>::Access {
        .recordType = DictationRecord::recordType,
        .items = []() -> const QList<DictationRecord>& { return AppState::shared().history(); },
        .setItems = [](QList<DictationRecord> items) { AppState::shared().setHistory(std::move(items)); },
        .save = [] { AppState::shared().saveHistory(false); },
        .toRecord = [](const DictationRecord& record, const CloudRecordZone& zone,
                       const SyncKey& key) { return record.toRecord(zone, key); },
        .fromRecord = {},
        .fromSealedRecord = DictationRecord::fromRecordWithKey,
        .readableLater = historyRecordReadableLater,
        .storeNow = [] { return AppState::shared().writePendingHistory(); },
        .uploads = [](const DictationRecord&) { return true; },
        .placeNew = placeNewHistoryRecords,
        .keepDeviceFields = keepHistoryDeviceFields,
        .addedLine =
            [](const DictationRecord& r) {
                return QStringLiteral("[CloudSync] Added history record from cloud: %1 words").arg(r.wordCount);
            },
        .updatedLine = [](const DictationRecord&) { return QStringLiteral("[CloudSync] Updated history record (cloud wins)"); },
        .deletedLine = QStringLiteral("[CloudSync] Deleted history record from cloud: "),
        .isWhole = [] { return AppState::shared().isHistoryLoaded(); },
        .readWhole = [] { return AppState::shared().readHistory(); },
        .isRemovalStored = [](const QUuid& id) { return AppState::shared().isHistoryDeletionStored(id); },
    }));

    return collections;
}

} // namespace parlen
