// Last writer wins on "modifiedAt", record by record; a missing date is the
// distant past; of two different copies with one stamp the server's stands;
// history records go in by date without re-sorting; fields that belong to this
// device survive. The edit clock's stamps.

#include "sync/SyncedCollection.h"

#include "base/Clock.h"
#include "core/history/DictationRecord.h"
#include "core/library/DictionaryEntry.h"
#include "core/sync/EditClock.h"
#include "sync/CloudRecordJson.h"

#include "support/LogCapture.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

namespace parlen {
namespace {

const QDateTime nine(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);

class MergeTest : public ::testing::Test {
protected:
    ListCollection<DictationRecord> collection { ListCollection<DictationRecord>::Access {
        .recordType = DictationRecord::recordType,
        .items = [this]() -> const QList<DictationRecord>& { return items; },
        .setItems = [this](QList<DictationRecord> list) { items = std::move(list); },
        .save = [this] { ++saves; },
        .toRecord = [](const DictationRecord& r, const CloudRecordZone& zone,
                       const SyncKey& key) { return r.toRecord(zone, key); },
        .fromRecord = DictationRecord::fromRecord,
        .uploads = [](const DictationRecord&) { return true; },
        .placeNew = placeNewHistoryRecords,
        .keepDeviceFields = keepHistoryDeviceFields,
        .addedLine = [](const DictationRecord& r) { return QStringLiteral("added %1").arg(r.processedText); },
        .updatedLine = [](const DictationRecord& r) { return QStringLiteral("updated %1").arg(r.processedText); },
        .deletedLine = QStringLiteral("deleted "),
    } };

    static DictationRecord local(QUuid id, const QString& text, QDateTime date, std::optional<QDateTime> modifiedAt)
    {
        DictationRecord r(id, date, text, text, std::nullopt, 1.0, std::nullopt, QStringLiteral("rec.m4a"));
        r.modifiedAt = modifiedAt;
        return r;
    }
    // A cloud copy in plain form (no sealing), with or without its date.
    static CloudRecord cloud(QUuid id, const QString& text, QDateTime date, std::optional<QDateTime> modifiedAt)
    {
        CloudRecord record(DictationRecord::recordType, id.toString(QUuid::WithoutBraces).toUpper());
        record.setDate(QStringLiteral("date"), date);
        record.setString(QStringLiteral("originalText"), text);
        record.setString(QStringLiteral("processedText"), text);
        record.setDouble(QStringLiteral("durationSeconds"), 1.0);
        if (modifiedAt)
            record.setDate(QStringLiteral("modifiedAt"), *modifiedAt);
        return record;
    }

    VirtualClock clock { nine.addSecs(3600) };
    ScopedInstall<Clock> installClock { clock };
    QList<DictationRecord> items;
    int saves = 0;
    test::LogCapture logs;
};

TEST_F(MergeTest, TheStrictlyLaterCopyWinsAndAMissingDateIsTheDistantPast)
{
    struct Case {
        const char* name;
        std::optional<QDateTime> localDate;
        std::optional<QDateTime> cloudDate;
        bool cloudWins;
    };
    const QList<Case> cases {
        { "later", nine, nine.addSecs(1), true },
        { "equal: the server's copy stands", nine, nine, true },
        { "earlier", nine, nine.addSecs(-1), false },
        { "cloud without a date", nine, std::nullopt, false },
        { "local without a date", std::nullopt, nine, true },
        { "neither has one", std::nullopt, std::nullopt, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QUuid id = QUuid::createUuid();
        items = { local(id, QStringLiteral("tady"), nine, c.localDate) };
        saves = 0;
        collection.merge(cloud(id, QStringLiteral("odjinud"), nine, c.cloudDate), std::nullopt);
        EXPECT_EQ(items.size(), 1);
        EXPECT_EQ(items[0].processedText, c.cloudWins ? QStringLiteral("odjinud") : QStringLiteral("tady"));
        // The recording on this device stays linked either way.
        EXPECT_EQ(items[0].audioFileName, QStringLiteral("rec.m4a"));
        EXPECT_EQ(saves, 1); // a kept item is saved all the same
    }
}

TEST_F(MergeTest, TwoDevicesHoldingTwoCopiesWithOneStampBothEndWithTheServersAndAnEqualCopyChangesNothing)
{
    const QUuid id = QUuid::createUuid();
    // This device's copy against the server's, then the other device's against the same server copy.
    for (const QString& held : { QStringLiteral("tady"), QStringLiteral("odjinud") }) {
        SCOPED_TRACE(held.toStdString());
        items = { local(id, held, nine, nine) };
        items[0].isOffline = false; // as every dictation has it
        logs.clear();
        collection.merge(cloud(id, QStringLiteral("odjinud"), nine, nine), std::nullopt);
        ASSERT_EQ(items.size(), 1);
        EXPECT_EQ(items[0].processedText, QStringLiteral("odjinud"));
        EXPECT_EQ(items[0].audioFileName, QStringLiteral("rec.m4a"));
        // Taking the server's copy is said; finding the same copy says nothing.
        EXPECT_EQ(logs.contains(QStringLiteral("updated odjinud")), held != QStringLiteral("odjinud"));
    }
}

TEST_F(MergeTest, NewHistoryRecordsGoInByDateWithoutReordering)
{
    items = { local(QUuid::createUuid(), QStringLiteral("10"), nine.addSecs(3600), nine),
              local(QUuid::createUuid(), QStringLiteral("9"), nine, nine),
              local(QUuid::createUuid(), QStringLiteral("8"), nine.addSecs(-3600), nine) };
    collection.merge(cloud(QUuid::createUuid(), QStringLiteral("9b"), nine, nine), std::nullopt);
    collection.merge(cloud(QUuid::createUuid(), QStringLiteral("7"), nine.addSecs(-7200), nine), std::nullopt);
    collection.merge(cloud(QUuid::createUuid(), QStringLiteral("11"), nine.addSecs(7200), nine), std::nullopt);
    QStringList order;
    for (const DictationRecord& r : items)
        order << r.processedText;
    EXPECT_EQ(order, (QStringList { "11", "10", "9", "9b", "8", "7" }));
    EXPECT_TRUE(logs.contains(QStringLiteral("added 9b")));
    // A record that does not convert changes nothing.
    CloudRecord broken(DictationRecord::recordType, QStringLiteral("not-a-uuid"));
    collection.merge(broken, std::nullopt);
    EXPECT_EQ(items.size(), 6);
}

TEST_F(MergeTest, ABatchPlacesNewRecordsWhereAddingThemOneAtATimeWould)
{
    // Hours after nine: the list as it is, then the batch in the order it came. Names are "<hour><letter>".
    struct Case {
        const char* name;
        QList<std::pair<const char*, int>> held;
        QList<std::pair<const char*, int>> fetched;
        QStringList expected;
    };
    const QList<Case> cases {
        { "between, in no order",
          { { "3a", 3 }, { "1a", 1 } },
          { { "2a", 2 }, { "4a", 4 }, { "0a", 0 }, { "2b", 2 } },
          { "4a", "3a", "2a", "2b", "1a", "0a" } },
        { "equal dates keep the order they came in, after those held",
          { { "5a", 5 }, { "5b", 5 }, { "1a", 1 } },
          { { "5c", 5 }, { "1b", 1 }, { "5d", 5 } },
          { "5a", "5b", "5c", "5d", "1a", "1b" } },
        { "a list out of order",
          { { "1a", 1 }, { "4a", 4 }, { "2a", 2 } },
          { { "3a", 3 }, { "0a", 0 }, { "5a", 5 }, { "1b", 1 } },
          { "5a", "3a", "1a", "4a", "2a", "1b", "0a" } },
        { "an empty list", {}, { { "1a", 1 }, { "3a", 3 }, { "1b", 1 }, { "2a", 2 } }, { "3a", "2a", "1a", "1b" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        items.clear();
        for (const auto& [name, hour] : c.held)
            items.append(local(QUuid::createUuid(), QString::fromLatin1(name), nine.addSecs(hour * 3600), nine));
        QList<CloudRecord> batch;
        for (const auto& [name, hour] : c.fetched)
            batch.append(cloud(QUuid::createUuid(), QString::fromLatin1(name), nine.addSecs(hour * 3600), nine));
        const QList<SyncedCollection::Merged> merged = collection.mergeAll(batch, std::nullopt);
        QStringList order;
        for (const DictationRecord& r : items)
            order << r.processedText;
        EXPECT_EQ(order, c.expected);
        // One line per record, in the order they came.
        ASSERT_EQ(merged.size(), c.fetched.size());
        for (qsizetype i = 0; i < merged.size(); ++i)
            EXPECT_EQ(merged[i].line, QStringLiteral("added ") + QString::fromLatin1(c.fetched[i].first));
    }
}

TEST_F(MergeTest, ABatchTakesEachRecordAsTheOneBeforeItLeftTheListAndSavesOnce)
{
    const QUuid held = QUuid::createUuid();
    const QUuid fresh = QUuid::createUuid();
    items = { local(held, QStringLiteral("tady"), nine, nine) };
    const QList<SyncedCollection::Merged> merged = collection.mergeAll(
        {
            cloud(fresh, QStringLiteral("nový"), nine.addSecs(60), nine),
            cloud(held, QStringLiteral("změna"), nine, nine.addSecs(1)),
            // The record new in this batch, changed again later in it, and once more with an older copy.
            cloud(fresh, QStringLiteral("nový 2"), nine.addSecs(60), nine.addSecs(2)),
            cloud(fresh, QStringLiteral("starý"), nine.addSecs(60), nine.addSecs(1)),
            CloudRecord(DictationRecord::recordType, QStringLiteral("not-a-uuid")),
        },
        std::nullopt);
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].processedText, QStringLiteral("nový 2"));
    EXPECT_EQ(items[1].processedText, QStringLiteral("změna"));
    EXPECT_EQ(items[1].audioFileName, QStringLiteral("rec.m4a"));
    using Result = SyncedCollection::MergeResult;
    const QList<std::pair<Result, QString>> expected {
        { Result::merged, QStringLiteral("added nový") },
        { Result::merged, QStringLiteral("updated změna") },
        { Result::merged, QStringLiteral("updated nový 2") },
        { Result::merged, QString() },
        { Result::skipped, QString() },
    };
    ASSERT_EQ(merged.size(), expected.size());
    for (qsizetype i = 0; i < merged.size(); ++i) {
        EXPECT_EQ(merged[i].result, expected[i].first) << i;
        EXPECT_EQ(merged[i].line, expected[i].second) << i;
    }
    EXPECT_EQ(saves, 1);
}

TEST_F(MergeTest, ADeletionRemovesEveryCopyAndIsLoggedEvenWhenNothingWasThere)
{
    const QUuid id = QUuid::createUuid();
    items = { local(id, QStringLiteral("a"), nine, nine), local(QUuid::createUuid(), QStringLiteral("b"), nine, nine),
              local(id, QStringLiteral("c"), nine, nine) };
    collection.removeFromCloud(id);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].processedText, QStringLiteral("b"));
    const QUuid absent = QUuid::createUuid();
    collection.removeFromCloud(absent);
    EXPECT_TRUE(logs.contains(QStringLiteral("deleted ") + absent.toString(QUuid::WithoutBraces).toUpper()));
    EXPECT_EQ(saves, 2);
}

TEST(EditClock, StampsGoByTheServersClockAndNeverBelowAStampSeen)
{
    VirtualClock clock(nine);
    ScopedInstall<Clock> installClock { clock };
    EditClock edits;
    EXPECT_EQ(edits.now(), nine);
    // A device clock a moment off the server's is left alone; one an hour ahead is set back.
    EXPECT_FALSE(edits.noteServerOffset(Milliseconds(1500)));
    EXPECT_EQ(edits.now(), nine);
    EXPECT_TRUE(edits.noteServerOffset(std::chrono::hours(-1)));
    EXPECT_EQ(edits.now(), nine.addSecs(-3600));
    EXPECT_EQ(edits.onEditScale(nine), nine.addSecs(-3600));
    // The server's clock read a second differently: no jump back and forth.
    EXPECT_FALSE(edits.noteServerOffset(std::chrono::hours(-1) + Milliseconds(1000)));
    // After seeing a later stamp (another device's, a moment ahead of the server), the next edit is later still.
    const QDateTime serverTime = nine.addSecs(-3599);
    EXPECT_TRUE(edits.noteSeenStamp(serverTime.addSecs(1)).moved);
    EXPECT_FALSE(edits.noteSeenStamp(serverTime).moved);
    EXPECT_FALSE(edits.noteSeenStamp(serverTime.addSecs(1)).ahead);
    EXPECT_EQ(edits.now(), serverTime.addSecs(1).addMSecs(1));
    clock.advance(std::chrono::hours(1));
    EXPECT_EQ(edits.now(), nine);
}

TEST(EditClock, AStampFarAheadOfTheServersTimeCountsOnlyUpToItAndTwoEditsNeverShareAStampItDecides)
{
    VirtualClock clock(nine);
    ScopedInstall<Clock> installClock { clock };
    const QDateTime latest = nine.addMSecs(EditClock::measuringError.count() + EditClock::tolerance.count());
    for (const QDateTime& far : { QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC),
                                  QDateTime(QDate(2100, 1, 1), QTime(0, 0), Qt::UTC), nine.addSecs(3600) }) {
        SCOPED_TRACE(far.toString(Qt::ISODate).toStdString());
        EditClock edits;
        EXPECT_FALSE(edits.noteServerOffset(Milliseconds(400)));
        EXPECT_EQ(edits.latestCredibleStamp(), latest.addMSecs(400));
        const EditClock::Seen seen = edits.noteSeenStamp(far);
        EXPECT_TRUE(seen.moved);
        EXPECT_TRUE(seen.ahead);
        EXPECT_EQ(edits.earliestStamp(), latest.addMSecs(401));
        // Two edits in the same moment: each later than what was seen (as far as it counts), neither the same.
        const QDateTime first = edits.now();
        const QDateTime second = edits.now();
        EXPECT_EQ(first, latest.addMSecs(401));
        EXPECT_EQ(second, first.addMSecs(1));
        // Once the device's time has passed it, the time decides again.
        clock.advance(Milliseconds(4000));
        EXPECT_EQ(edits.now(), clock.now());
        clock.setNow(nine);
    }
}

TEST(EditClock, AFloorAheadOfTheServersTimeIsLoweredWhenRestoredAndWhenTheServersClockIsLearnt)
{
    VirtualClock clock(nine);
    ScopedInstall<Clock> installClock { clock };
    EditClock edits;
    // Kept by an earlier version from a record stamped far ahead.
    const qint64 latest = EditClock::measuringError.count() + EditClock::tolerance.count();
    EXPECT_TRUE(edits.restore(Milliseconds(0), QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 1), Qt::UTC)));
    EXPECT_EQ(edits.earliestStamp(), nine.addMSecs(latest + 1));
    EXPECT_FALSE(edits.restore(Milliseconds(0), nine.addSecs(-60)));
    EXPECT_EQ(edits.earliestStamp(), nine.addSecs(-60));
    // A device whose clock is an hour ahead stamped its first edits by it and saw them on the server before it
    // had heard the server's time; once it has, they count only up to the server's time.
    clock.setNow(nine.addSecs(3600));
    EXPECT_FALSE(edits.noteSeenStamp(nine.addSecs(3600)).ahead);
    EXPECT_TRUE(edits.noteServerOffset(std::chrono::hours(-1)));
    EXPECT_EQ(edits.earliestStamp(), nine.addMSecs(latest + 1));
    clock.advance(Milliseconds(4000));
    EXPECT_EQ(edits.now(), nine.addSecs(4));
}

TEST(EditClock, AnEditIsStampedAfterTheCopyItWasMadeOnWhateverItsStampAndMovesNoOtherStamp)
{
    VirtualClock clock(nine);
    ScopedInstall<Clock> installClock { clock };
    EditClock edits;
    EXPECT_FALSE(edits.noteServerOffset(Milliseconds(0)));
    const QDateTime endOfTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC);
    const struct {
        const char* name;
        std::optional<QDateTime> held;
        QDateTime expected;
    } cases[] = {
        { "no copy", std::nullopt, nine },
        { "an older copy", nine.addSecs(-60), nine },
        { "a copy an hour ahead", nine.addSecs(3600), nine.addSecs(3600).addMSecs(1) },
        { "a copy at the end of 9999", endOfTime, endOfTime.addMSecs(1) },
        // No later stamp can be stored or sent: the edit ties with the copy, and the server's copy decides.
        { "a copy at the last stamp there is", EditClock::latestStamp(), EditClock::latestStamp() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QDateTime stamp = edits.nowAfter(c.held);
        EXPECT_EQ(stamp, c.expected);
        // Only that item's stamp: an edit of another item is stamped by the clock.
        EXPECT_EQ(edits.now(), nine);
        // Kept as it is where the lists are stored and in what is sent.
        DictionaryEntry entry(QUuid::createUuid(), QStringLiteral("Kubernetes"), true, {}, stamp);
        EXPECT_EQ(DictionaryEntry::fromJson(entry.toJson(json::DateFormat::SecondsSince2001), json::DateFormat::SecondsSince2001)
                      ->modifiedAt,
                  stamp);
        EXPECT_EQ(record_json::decode(record_json::encode(entry.toRecord({})))->date(QStringLiteral("modifiedAt")), stamp);
    }
    // A stamp given with the edit stands when it is later than the copy; else the edit is stamped after the copy.
    EXPECT_EQ(edits.laterThan(nine.addSecs(5), nine), nine.addSecs(5));
    EXPECT_EQ(edits.laterThan(nine, endOfTime), endOfTime.addMSecs(1));
}

} // namespace
} // namespace parlen
