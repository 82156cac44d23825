#pragma once
// One synced list of the user's data as the sync service sees it: build the
// record of an item, list what a full upload sends, merge a record that came
// from the cloud (last writer wins on "modifiedAt"), and apply a deletion.
// `ListCollection` implements it over any list of values with a UUID `id`
// and an optional `modifiedAt`; the store's four lists are made by
// `makeStoreCollections`, the two preset-rule lists by `makeRuleCollections`.

#include "core/sync/CloudRecord.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace parlen {

class SyncedCollection {
public:
    virtual ~SyncedCollection() = default;
    virtual QString recordType() const = 0;

    enum class Lookup { found, absent, deferred };
    // The record of the first item with `id`; `deferred` when the item exists but its record cannot be made now.
    virtual Lookup recordFor(const QUuid& id, const CloudRecordZone& zone, CloudRecord* out) const = 0;
    // The ids a full upload sends, in list order.
    virtual QList<QUuid> uploadIds() const = 0;
    // Nothing when no item has `id`; else the item's `modifiedAt` (which may be missing itself).
    virtual std::optional<std::optional<QDateTime>> localModifiedAt(const QUuid& id) const = 0;
    enum class MergeResult {
        merged,    // taken in (or older than the copy here)
        skipped,   // not an item of this list; it never will be
        later,     // cannot be read now (its key is out of reach): it must come again
    };
    // Merges one cloud record of this type, logs, and has the owner save the list without queueing it.
    virtual MergeResult merge(const CloudRecord& record) = 0;
    // Removes every item with `id`, logs, and has the owner save the list without queueing it.
    virtual void removeFromCloud(const QUuid& id) = 0;
    // Writes now what merges and removals left waiting; nothing when it is stored, else why not.
    virtual std::optional<QString> store() = 0;
};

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
        std::function<std::optional<CloudRecord>(const Item&, const CloudRecordZone&)> toRecord;
        std::function<std::optional<Item>(const CloudRecord&)> fromRecord;
        // For a record `fromRecord` could not read: whether it may become readable later (a sealed text).
        std::function<bool(const CloudRecord&)> readableLater;
        // Writes what `save` scheduled now; nothing when stored, else why not. Unset: `save` stores at once.
        std::function<std::optional<QString>()> storeNow;
        std::function<bool(const Item&)> uploads = [](const Item&) { return true; };
        // Where a new item goes; the end by default.
        std::function<qsizetype(const QList<Item>&, const Item&)> insertionIndex;
        // Fields that belong to this device and survive a replacement by the cloud copy.
        std::function<void(const Item& local, Item& cloud)> keepDeviceFields;
        std::function<QString(const Item&)> addedLine;
        std::function<QString(const Item&)> updatedLine;
        QString deletedLine;
    };

    explicit ListCollection(Access access) : m_access(std::move(access)) { }

    QString recordType() const override { return m_access.recordType; }

    Lookup recordFor(const QUuid& id, const CloudRecordZone& zone, CloudRecord* out) const override
    {
        for (const Item& item : m_access.items()) {
            if (item.id != id)
                continue;
            auto record = m_access.toRecord(item, zone);
            if (!record)
                return Lookup::deferred;
            *out = std::move(*record);
            return Lookup::found;
        }
        return Lookup::absent;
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

    MergeResult merge(const CloudRecord& record) override;
    void removeFromCloud(const QUuid& id) override;
    std::optional<QString> store() override { return m_access.storeNow ? m_access.storeNow() : std::nullopt; }

private:
    Access m_access;
};

using SyncedCollections = std::vector<std::unique_ptr<SyncedCollection>>;

// The record of an item whose record can always be made.
template <typename Item>
std::optional<CloudRecord> plainRecord(const Item& item, const CloudRecordZone& zone)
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
// Newest first: a new history record goes before the first record older than it.
qsizetype historyInsertionIndex(const QList<DictationRecord>& history, const DictationRecord& record);
// Whether a history record that could not be read may be readable once the sync key can be had.
bool historyRecordReadableLater(const CloudRecord& record);
// The recording saved on this device stays linked when the cloud copy replaces the record.
void keepHistoryDeviceFields(const DictationRecord& local, DictationRecord& cloud);

void logSync(const QString& line);

template <typename Item>
SyncedCollection::MergeResult ListCollection<Item>::merge(const CloudRecord& record)
{
    std::optional<Item> cloud = m_access.fromRecord(record);
    if (!cloud)
        return m_access.readableLater && m_access.readableLater(record) ? MergeResult::later : MergeResult::skipped;
    // The record's own date decides: a copy without one is as old as can be.
    const std::optional<QDateTime> cloudDate = record.date(QStringLiteral("modifiedAt"));
    QList<Item> items = m_access.items();
    qsizetype found = -1;
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (items[i].id == cloud->id) {
            found = i;
            break;
        }
    }
    if (found < 0) {
        const qsizetype at = m_access.insertionIndex ? m_access.insertionIndex(items, *cloud) : items.size();
        items.insert(at, *cloud);
        m_access.setItems(std::move(items));
        logSync(m_access.addedLine(*cloud));
    } else if (isStrictlyLater(cloudDate, items[found].modifiedAt)) {
        if (m_access.keepDeviceFields)
            m_access.keepDeviceFields(items[found], *cloud);
        items[found] = *cloud;
        m_access.setItems(std::move(items));
        logSync(m_access.updatedLine(*cloud));
    }
    m_access.save();
    return MergeResult::merged;
}

template <typename Item>
void ListCollection<Item>::removeFromCloud(const QUuid& id)
{
    QList<Item> items = m_access.items();
    const qsizetype removed = items.removeIf([&](const Item& item) { return item.id == id; });
    if (removed > 0)
        m_access.setItems(std::move(items));
    m_access.save();
    logSync(m_access.deletedLine + id.toString(QUuid::WithoutBraces).toUpper());
}

} // namespace parlen
