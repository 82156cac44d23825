#pragma once
// One synced list of the user's data as the sync service sees it: build the
// record of an item, list what a full upload sends, merge a record that came
// from the cloud (last writer wins on "modifiedAt"; of two different copies
// with one stamp, the server's stands on every device), and apply a deletion.
// `ListCollection` implements it over any list of values with a UUID `id`
// and an optional `modifiedAt`; the store's four lists are made by
// `makeStoreCollections`, the two preset-rule lists by `makeRuleCollections`.

#include "core/sync/CloudRecord.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace parlen {

// The sync key for the records of one call, read before it (awaited: `SyncFieldEncryption::keyAwaited`); nothing
// inside when none could be had. Nothing in a collection asks the keyring itself.
using SyncKey = std::optional<QByteArray>;

class SyncedCollection {
public:
    virtual ~SyncedCollection() = default;
    virtual QString recordType() const = 0;

    enum class Lookup { found, absent, deferred };
    // The record of the first item with `id` (sealed with `key` where it is sealed); `deferred` when the item exists
    // but its record cannot be made now.
    virtual Lookup recordFor(const QUuid& id, const CloudRecordZone& zone, const SyncKey& key, CloudRecord* out) const = 0;
    // The ids a full upload sends, in list order.
    virtual QList<QUuid> uploadIds() const = 0;
    // Nothing when no item has `id`; else the item's `modifiedAt` (which may be missing itself).
    virtual std::optional<std::optional<QDateTime>> localModifiedAt(const QUuid& id) const = 0;
    enum class MergeResult {
        merged,    // taken in (or older than the copy here)
        skipped,   // not an item of this list; it never will be
        later,     // cannot be read now (its key is out of reach): it must come again
    };
    struct Merged {
        MergeResult result;
        QString line; // what the merge did, for the log; empty when it changed nothing
        // The copy here is later than the record and was kept: it must go to the server, or this device and
        // the others (which take the server's copy) would hold different copies for good.
        bool newerHere = false;
    };
    // Merges cloud records of this type (sealed ones opened with `key`) as merging them one after another would,
    // with one change of the list and one save without queueing it; nothing is logged: the lines come back, one
    // per record, in order.
    virtual QList<Merged> mergeAll(const QList<CloudRecord>& records, const SyncKey& key) = 0;
    // Removes every item with one of `ids` with one change of the list and one save without queueing it;
    // nothing is logged: the lines come back, one per id, in order.
    virtual QStringList removeAllFromCloud(const QList<QUuid>& ids) = 0;
    // Merges one cloud record of this type, logs, and has the owner save the list without queueing it.
    MergeResult merge(const CloudRecord& record, const SyncKey& key);
    // Removes every item with `id`, logs, and has the owner save the list without queueing it.
    void removeFromCloud(const QUuid& id);
    // Writes now what merges and removals left waiting; nothing when it is stored, else why not.
    virtual std::optional<QString> store() = 0;
    // Whether the removal of the item `id` made here has reached this device's file.
    virtual bool isRemovalStored(const QUuid&) const { return true; }
    // Whether the list holds every item now. One that does not takes in no merge or removal.
    virtual bool isWhole() const { return true; }
    // Reads what the list lacks, if it can, without holding up the interface thread (its events run meanwhile):
    // true when the list is whole. The caller checks after the wait whether it still exists.
    virtual QCoro::Task<bool> readWhole();
};

inline QCoro::Task<bool> SyncedCollection::readWhole()
{
    co_return isWhole();
}

// The log line of a deletion that is not applied because its list has not been read.
inline QString deletionWaitsLine(const QString& recordType, const QUuid& id)
{
    return QStringLiteral("[CloudSync] The deletion of %1/%2 waits until the list is read")
        .arg(recordType, id.toString(QUuid::WithoutBraces).toUpper());
}

// A missing date compares as the distant past.
inline bool isStrictlyLater(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b)
{
    if (!a || !a->isValid())
        return false;
    if (!b || !b->isValid())
        return true;
    return *a > *b;
}

template <typename Item>
class ListCollection : public SyncedCollection {
public:
    struct Access {
        QString recordType;
        std::function<const QList<Item>&()> items;
        std::function<void(QList<Item>)> setItems;
        std::function<void()> save; // without queueing
        std::function<std::optional<CloudRecord>(const Item&, const CloudRecordZone&, const SyncKey&)> toRecord;
        std::function<std::optional<Item>(const CloudRecord&)> fromRecord;
        // For a list whose records are sealed: reads one with the sync key given, so that nothing in a merge asks
        // the keyring or lets other work run in its middle (a record added meanwhile would be lost when the merged
        // copy replaces the list). Unset: `fromRecord`.
        std::function<std::optional<Item>(const CloudRecord&, const SyncKey&)> fromSealedRecord;
        // For a record `fromRecord` could not read: whether it may become readable later (a sealed text).
        std::function<bool(const CloudRecord&)> readableLater;
        // Writes what `save` scheduled now; nothing when stored, else why not. Unset: `save` stores at once.
        std::function<std::optional<QString>()> storeNow;
        std::function<bool(const Item&)> uploads = [](const Item&) { return true; };
        // Puts new items (in the order they came) where adding them one at a time would have; the end by default.
        std::function<void(QList<Item>& items, QList<Item> added)> placeNew;
        // Fields that belong to this device and survive a replacement by the cloud copy.
        std::function<void(const Item& local, Item& cloud)> keepDeviceFields;
        std::function<QString(const Item&)> addedLine;
        std::function<QString(const Item&)> updatedLine;
        QString deletedLine;
        // For a list read from its file after the start (the history): whether it holds every item now. While it
        // does not, an item that is not in it may be in the part not read yet: a save of such an item waits.
        // Nothing is merged into a list that is not whole, nor removed from it, as the file's copies would then be
        // judged by nothing: what came must come again.
        std::function<bool()> isWhole;
        // Reads what the list lacks, if it can, awaited: the interface thread runs its events while the list is
        // read; true when the list is whole (unset: `isWhole`). The sync reads a list so before it merges into it.
        std::function<QCoro::Task<bool>()> readWhole;
        // Whether the removal of the item `id` has reached this device's file (unset: at once).
        std::function<bool(const QUuid&)> isRemovalStored;
    };

    explicit ListCollection(Access access) : m_access(std::move(access)) { }

    QString recordType() const override { return m_access.recordType; }

    Lookup recordFor(const QUuid& id, const CloudRecordZone& zone, const SyncKey& key, CloudRecord* out) const override
    {
        for (const Item& item : m_access.items()) {
            if (item.id != id)
                continue;
            auto record = m_access.toRecord(item, zone, key);
            if (!record)
                return Lookup::deferred;
            *out = std::move(*record);
            return Lookup::found;
        }
        return m_access.isWhole && !m_access.isWhole() ? Lookup::deferred : Lookup::absent;
    }

    QList<QUuid> uploadIds() const override
    {
        QList<QUuid> ids;
        for (const Item& item : m_access.items())
            if (m_access.uploads(item))
                ids.append(item.id);
        return ids;
    }

    std::optional<std::optional<QDateTime>> localModifiedAt(const QUuid& id) const override
    {
        for (const Item& item : m_access.items())
            if (item.id == id)
                return item.modifiedAt;
        return std::nullopt;
    }

    QList<Merged> mergeAll(const QList<CloudRecord>& records, const SyncKey& key) override;
    QStringList removeAllFromCloud(const QList<QUuid>& ids) override;
    std::optional<QString> store() override { return m_access.storeNow ? m_access.storeNow() : std::nullopt; }
    bool isRemovalStored(const QUuid& id) const override { return !m_access.isRemovalStored || m_access.isRemovalStored(id); }
    bool isWhole() const override { return !m_access.isWhole || m_access.isWhole(); }
    // Not a coroutine itself: the task it hands back refers to nothing of this object.
    QCoro::Task<bool> readWhole() override { return m_access.readWhole ? m_access.readWhole() : SyncedCollection::readWhole(); }

private:
    Access m_access;
};

using SyncedCollections = std::vector<std::unique_ptr<SyncedCollection>>;

// The record of an item whose record can always be made.
template <typename Item>
std::optional<CloudRecord> plainRecord(const Item& item, const CloudRecordZone& zone, const SyncKey&)
{
    return item.toRecord(zone);
}

// Presets, dictionary, text expansions and history of `AppState::shared()`, in that order.
SyncedCollections makeStoreCollections();
// Application rules and website rules of `AppContextService::shared()`, in that order.
SyncedCollections makeRuleCollections();
// Everything that syncs: the store's lists, then the rule lists.
SyncedCollections makeSyncedCollections();

struct DictationRecord;
// Newest first: a new history record goes before the first record older than it, after those of its own date.
void placeNewHistoryRecords(QList<DictationRecord>& history, QList<DictationRecord> added);
// Whether a history record that could not be read may be readable once the sync key can be had.
bool historyRecordReadableLater(const CloudRecord& record);
// The recording saved on this device stays linked when the cloud copy replaces the record.
void keepHistoryDeviceFields(const DictationRecord& local, DictationRecord& cloud);

void logSync(const QString& line);

inline SyncedCollection::MergeResult SyncedCollection::merge(const CloudRecord& record, const SyncKey& key)
{
    const Merged merged = mergeAll({ record }, key).constFirst();
    if (!merged.line.isEmpty())
        logSync(merged.line);
    return merged.result;
}

inline void SyncedCollection::removeFromCloud(const QUuid& id)
{
    for (const QString& line : removeAllFromCloud({ id }))
        logSync(line);
}

template <typename Item>
QList<SyncedCollection::Merged> ListCollection<Item>::mergeAll(const QList<CloudRecord>& records, const SyncKey& key)
{
    QList<Merged> results;
    results.reserve(records.size());
    if (!isWhole()) {
        for (qsizetype i = 0; i < records.size(); ++i)
            results.append({ MergeResult::later, {} });
        return results;
    }
    const auto readRecord = [&](const CloudRecord& record) {
        return m_access.fromSealedRecord ? m_access.fromSealedRecord(record, key) : m_access.fromRecord(record);
    };
    QList<Item> items = m_access.items();
    // New items wait here and go into the list together at the end.
    QList<Item> added;
    // Where the first item with an id is: in `items` from 0 up, in `added` from -1 down. Made for batches only:
    // one record is found faster by looking through the list.
    QHash<QUuid, qsizetype> where;
    const bool indexed = records.size() > 1;
    if (indexed) {
        where.reserve(items.size() + records.size());
        for (qsizetype i = items.size() - 1; i >= 0; --i)
            where.insert(items.at(i).id, i);
    }
    const auto find = [&](const QUuid& id) -> std::optional<qsizetype> {
        if (indexed) {
            const auto it = where.constFind(id);
            return it == where.constEnd() ? std::nullopt : std::optional(*it);
        }
        for (qsizetype i = 0; i < items.size(); ++i)
            if (items.at(i).id == id)
                return i;
        return std::nullopt;
    };
    bool read = false;
    bool changed = false;
    for (const CloudRecord& record : records) {
        std::optional<Item> cloud = readRecord(record);
        if (!cloud) {
            const bool later = m_access.readableLater && m_access.readableLater(record);
            results.append({ later ? MergeResult::later : MergeResult::skipped, {} });
            continue;
        }
        read = true;
        // The record's own date decides: a copy without one is as old as can be.
        const std::optional<QDateTime> cloudDate = record.date(QStringLiteral("modifiedAt"));
        const std::optional<qsizetype> found = find(cloud->id);
        if (!found) {
            if (indexed)
                where.insert(cloud->id, -1 - added.size());
            results.append({ MergeResult::merged, m_access.addedLine(*cloud) });
            added.append(std::move(*cloud));
            continue;
        }
        const Item& local = *found >= 0 ? items.at(*found) : added.at(-1 - *found);
        // Two copies with one stamp are two devices' edits that no clock tells apart: the copy on the server
        // stands, on every device alike (so a device whose save met it takes it and does not send its own again),
        // and the devices end equal. Equal copies change nothing.
        const bool tie = !isStrictlyLater(cloudDate, local.modifiedAt) && !isStrictlyLater(local.modifiedAt, cloudDate)
            && cloudDate && cloudDate->isValid();
        if (!tie && !isStrictlyLater(cloudDate, local.modifiedAt)) {
            results.append({ MergeResult::merged, {}, isStrictlyLater(local.modifiedAt, cloudDate) && m_access.uploads(local) });
            continue;
        }
        if (m_access.keepDeviceFields)
            m_access.keepDeviceFields(local, *cloud);
        if (tie && *cloud == local) {
            results.append({ MergeResult::merged, {} });
            continue;
        }
        results.append({ MergeResult::merged, m_access.updatedLine(*cloud) });
        (*found >= 0 ? items[*found] : added[-1 - *found]) = std::move(*cloud);
        changed = true;
    }
    if (!added.isEmpty()) {
        if (m_access.placeNew)
            m_access.placeNew(items, std::move(added));
        else
            items.append(std::move(added));
        changed = true;
    }
    if (changed)
        m_access.setItems(std::move(items));
    if (read)
        m_access.save();
    return results;
}

template <typename Item>
QStringList ListCollection<Item>::removeAllFromCloud(const QList<QUuid>& ids)
{
    QStringList lines;
    if (ids.isEmpty())
        return lines;
    lines.reserve(ids.size());
    if (!isWhole()) {
        // Not stored: `store` says why, and the deletions come again.
        for (const QUuid& id : ids)
            lines.append(deletionWaitsLine(m_access.recordType, id));
        return lines;
    }
    QList<Item> items = m_access.items();
    const QSet<QUuid> gone(ids.cbegin(), ids.cend());
    if (items.removeIf([&](const Item& item) { return gone.contains(item.id); }) > 0)
        m_access.setItems(std::move(items));
    m_access.save();
    for (const QUuid& id : ids)
        lines.append(m_access.deletedLine + id.toString(QUuid::WithoutBraces).toUpper());
    return lines;
}

} // namespace parlen
