// Two installations syncing through one real WebDAV server (Apache on
// loopback): everything added, edited and deleted on either side arrives on
// the other, also when made while sync was off or the server was down, and no
// history text is readable on the server.

#include "sync/CloudRecordJson.h"
#include "sync/CloudSyncService.h"
#include "sync/SyncKeyTransfer.h"
#include "support/WebDavServer.h"
#include "sync/SyncDevices.h"

#include "base/Clock.h"
#include "base/Json.h"
#include "core/localization/LocalizationManager.h"
#include "core/sync/EditClock.h"
#include "core/sync/SyncFieldEncryption.h"
#include "platform/WebDavCloudDatabase.h"
#include "support/FaultShim.h"
#include "support/FullDisk.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"

#include <QDirIterator>
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

namespace parlen {
namespace {

using test::awaitTask;
using Device = test::SyncDevices::Device;

const QString passphrase = QStringLiteral("correct horse battery");

// Apache tells its own time, which the test's virtual clock does not follow: here the server's clock is the
// test's clock, and a device learns how far its own is off from that.
class WebDavOnTestClock : public WebDavCloudDatabase {
public:
    WebDavOnTestClock(WebDavAccount account, const VirtualClock& serverClock)
        : WebDavCloudDatabase(std::move(account))
        , m_serverClock(serverClock)
    {
    }
    std::optional<Milliseconds> serverClockOffset() const override
    {
        return Milliseconds(Clock::shared().now().msecsTo(m_serverClock.now()));
    }

private:
    const VirtualClock& m_serverClock;
};

class TwoDeviceSyncTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << server.startError().toStdString(); }

    CloudSyncService::DatabaseFactory factory()
    {
        return
            [this]() -> std::shared_ptr<CloudDatabase> { return std::make_shared<WebDavOnTestClock>(server.account(), clock); };
    }

    Device& addDevice(const QString& name, SyncKeyTransfer::Result expected)
    {
        Device& device = devices.add(name, factory());
        WebDavCloudDatabase database(server.account());
        auto joined = awaitTask(SyncKeyTransfer::join(database, CloudSyncService::zoneName, {}, passphrase));
        EXPECT_EQ(joined.result, expected) << joined.description.toStdString();
        return device;
    }

    // A later wall-clock time, so each edit is newer than the one before.
    void tick() { clock.setNow(clock.now().addSecs(2)); }

    // Two sync rounds on each device, one right after the other (the server calls the tags of documents
    // written a moment ago weak): whatever either changed has reached the other, and nothing is left to send.
    void syncBoth(Device& a, Device& b)
    {
        for (int round = 0; round < 2; ++round) {
            devices.sync(a);
            devices.sync(b);
        }
        for (Device* device : { &a, &b }) {
            devices.activate(*device);
            EXPECT_TRUE(device->sync->engine()->state().pendingChanges.isEmpty()) << device->name.toStdString();
        }
    }

    // As `devices.sync`, but the fetch runs also after a failed send, and what failed is said: "send: …",
    // "fetch: …", or nothing when both succeeded.
    QString syncTold(Device& device)
    {
        devices.activate(device);
        device.state->flushPendingWrites();
        SyncEngine* engine = device.sync->engine();
        if (!engine)
            return QStringLiteral("no sync engine");
        QStringList failures;
        if (const std::optional<CloudError> sent = awaitTask(engine->sendChanges(false)))
            failures.append(QStringLiteral("send: ") + sent->description);
        devices.activate(device);
        if (const std::optional<CloudError> fetched = awaitTask(engine->fetchChanges()))
            failures.append(QStringLiteral("fetch: ") + fetched->description);
        devices.activate(device);
        device.state->flushPendingWrites();
        return failures.join(QStringLiteral("; "));
    }

    template <typename Item>
    static QStringList describe(const QList<Item>& items, std::function<QString(const Item&)> text)
    {
        QStringList out;
        for (const Item& item : items)
            out.append(json::uuidString(item.id) + QLatin1Char(' ') + text(item));
        out.sort();
        return out;
    }

    struct Snapshot {
        QStringList presets, dictionary, expansions, history;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot(Device& device)
    {
        devices.activate(device);
        const AppState& state = *device.state;
        QList<Preset> presets;
        for (const Preset& p : state.presets())
            if (!p.isDefault)
                presets.append(p);
        QList<TextExpansion> expansions;
        for (const TextExpansion& e : state.textExpansions())
            if (!e.isDefault)
                expansions.append(e);
        return {
            describe<Preset>(presets, [](const Preset& p) { return p.name + QLatin1Char('|') + p.systemPrompt; }),
            describe<DictionaryEntry>(state.dictionary(), [](const DictionaryEntry& e) { return e.word; }),
            describe<TextExpansion>(expansions, [](const TextExpansion& e) { return e.triggerPhrase + QLatin1Char('|') + e.expandedText; }),
            describe<DictationRecord>(state.history(), [](const DictationRecord& r) { return r.processedText; }),
        };
    }

    QString wordOn(Device& device, const QUuid& id)
    {
        devices.activate(device);
        for (const DictionaryEntry& e : device.state->dictionary())
            if (e.id == id)
                return e.word;
        return QString();
    }
    // An edit made while apart from the server; its stamp.
    QDateTime edit(Device& device, DictionaryEntry entry, const QString& word)
    {
        devices.activate(device);
        entry.word = word;
        device.state->updateDictionaryEntry(entry);
        device.state->flushPendingWrites();
        for (const DictionaryEntry& e : device.state->dictionary())
            if (e.id == entry.id)
                return e.modifiedAt.value_or(QDateTime());
        return {};
    }

    DictationRecord record(const QString& text)
    {
        return DictationRecord(QUuid::createUuid(), clock.now(), text, text, QStringLiteral("Přepis"), 3.5);
    }

    // Changes the server's copy of an item by hand, as an edit of the file on the share would.
    void rewriteOnServer(const QString& recordType, const QUuid& id, const std::function<void(CloudRecord&)>& change)
    {
        WebDavCloudDatabase database(server.account());
        const QString name = json::uuidString(id);
        const auto document = awaitTask(database.fetchRecord(CloudSyncService::zoneName, recordType, name));
        ASSERT_TRUE(document.ok()) << document.error().description.toStdString();
        std::optional<CloudRecord> record = record_json::decode(document.value().data);
        ASSERT_TRUE(record);
        change(*record);
        const auto saved = awaitTask(database.saveRecord(CloudSyncService::zoneName, recordType, name,
                                                         record_json::encode(*record), document.value().etag));
        ASSERT_TRUE(saved.ok()) << saved.error().description.toStdString();
    }

    // Every document the server keeps, as one text.
    QByteArray serverContents()
    {
        QByteArray all;
        QDirIterator it(server.documentRoot(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly))
                all += file.readAll();
        }
        return all;
    }

    VirtualClock clock { QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC) };
    ScopedInstall<Clock> installClock { clock };
    test::WebDavServer server;
    test::SyncDevices devices { clock };
};

TEST_F(TwoDeviceSyncTest, EditsOnEitherSideConvergeAndHistoryTextsStaySealed)
{
    Device& a = addDevice(QStringLiteral("A"), SyncKeyTransfer::Result::published);
    AppState& stateA = *a.state;
    const Preset preset = Preset::make({ .name = QStringLiteral("Formální e-mail"), .systemPrompt = QStringLiteral("Přepiš formálně.") });
    stateA.addPreset(preset);
    const DictionaryEntry word(QUuid::createUuid(), QStringLiteral("Kubernetes"));
    stateA.addDictionaryEntry(word);
    const TextExpansion expansion(QUuid::createUuid(), QStringLiteral("můj podpis"), QStringLiteral("S pozdravem, Jana"));
    stateA.addTextExpansion(expansion);
    const DictationRecord secret = record(QStringLiteral("Tajná schůzka v pondělí"));
    stateA.addRecord(secret);
    devices.sync(a);

    Device& b = addDevice(QStringLiteral("B"), SyncKeyTransfer::Result::joined);
    syncBoth(a, b);
    EXPECT_EQ(snapshot(a), snapshot(b));
    devices.activate(b);
    ASSERT_EQ(b.state->history().size(), 1);
    EXPECT_EQ(b.state->history()[0].originalText, secret.originalText);

    // Edits on B: a preset changed, a word deleted and one added, a record added.
    tick();
    devices.activate(b);
    Preset renamed = b.state->presets()[b.state->presets().size() - 1];
    ASSERT_EQ(renamed.id, preset.id);
    renamed.name = QStringLiteral("Úřední e-mail");
    b.state->updatePreset(renamed);
    b.state->deleteDictionaryEntry(word);
    b.state->addDictionaryEntry(DictionaryEntry(QUuid::createUuid(), QStringLiteral("PostgreSQL")));
    b.state->addRecord(record(QStringLiteral("Druhý diktát z notebooku")));
    // … and on A at the same time: an expansion changed, a record deleted.
    tick();
    devices.activate(a);
    TextExpansion changed = a.state->textExpansions()[a.state->textExpansions().size() - 1];
    ASSERT_EQ(changed.id, expansion.id);
    changed.expandedText = QStringLiteral("Hezký den, Jana");
    a.state->updateTextExpansion(changed);
    a.state->deleteRecord(secret.id);
    syncBoth(a, b);

    const Snapshot converged = snapshot(a);
    EXPECT_EQ(converged, snapshot(b));
    EXPECT_EQ(converged.dictionary, QStringList { json::uuidString(b.state->dictionary()[0].id) + QStringLiteral(" PostgreSQL") });
    EXPECT_TRUE(converged.presets[0].contains(QStringLiteral("Úřední e-mail")));
    EXPECT_TRUE(converged.expansions[0].contains(QStringLiteral("Hezký den, Jana")));
    ASSERT_EQ(converged.history.size(), 1);
    EXPECT_TRUE(converged.history[0].contains(QStringLiteral("Druhý diktát z notebooku")));

    const QByteArray stored = serverContents();
    EXPECT_TRUE(stored.contains("PostgreSQL")); // the library is stored as it is
    EXPECT_FALSE(stored.contains("Druhý diktát"));
    EXPECT_FALSE(stored.contains(QStringLiteral("Druhý diktát").toUtf8()));
    EXPECT_FALSE(stored.contains("notebooku"));
}

TEST_F(TwoDeviceSyncTest, ChangesMadeWhileSyncIsOffOrTheServerIsDownAreSentLater)
{
    Device& a = addDevice(QStringLiteral("A"), SyncKeyTransfer::Result::published);
    const DictionaryEntry first(QUuid::createUuid(), QStringLiteral("Grafana"));
    a.state->addDictionaryEntry(first);
    devices.sync(a);
    Device& b = addDevice(QStringLiteral("B"), SyncKeyTransfer::Result::joined);
    syncBoth(a, b);

    // Sync off on A: a deletion and an addition, then a restart of the program.
    devices.activate(a);
    a.sync->setSyncEnabled(false);
    tick();
    a.state->deleteDictionaryEntry(first);
    const DictionaryEntry offline(QUuid::createUuid(), QStringLiteral("Prometheus"));
    a.state->addDictionaryEntry(offline);
    a.state->flushPendingWrites();
    devices.restart(a);
    devices.activate(a);
    EXPECT_EQ(a.sync->engine(), nullptr);
    a.sync->setSyncEnabled(true);

    // The server goes down: A's sync fails with a clear error and keeps everything.
    server.stop();
    devices.sync(a);
    devices.activate(a);
    EXPECT_EQ(a.sync->syncStatus(), CloudSyncService::SyncStatus::error);
    EXPECT_EQ(a.sync->lastError(), L(LocalizedString::syncErrorServerUnavailable));
    EXPECT_EQ(a.sync->engine()->state().pendingChanges.size(), 2);

    ASSERT_TRUE(server.start());
    syncBoth(a, b);
    devices.activate(a);
    EXPECT_TRUE(a.sync->lastError().isEmpty());
    EXPECT_NE(a.sync->syncStatus(), CloudSyncService::SyncStatus::error);
    devices.activate(b);
    ASSERT_EQ(b.state->dictionary().size(), 1);
    EXPECT_EQ(b.state->dictionary()[0].word, QStringLiteral("Prometheus"));
    EXPECT_EQ(snapshot(a), snapshot(b));
}

TEST_F(TwoDeviceSyncTest, PresetRulesTravelBothWaysAndStayStored)
{
    // A has rules before sync first runs: the first full upload takes them.
    const QUuid presetId = QUuid::createUuid();
    const AppPresetRule evolution = AppPresetRule::make(QStringLiteral("org.gnome.Evolution"), QStringLiteral("Evolution"), presetId);
    const WebPresetRule gmail = WebPresetRule::make(QStringLiteral("mail.google.com"), QStringLiteral("Gmail"), presetId);
    Device& a = devices.add(QStringLiteral("A"), factory(), [&](MemoryDefaults& defaults) {
        defaults.setValue(AppContextService::appRulesKey, AppPresetRule::encodeList({ evolution }));
        defaults.setValue(AppContextService::webRulesKey, WebPresetRule::encodeList({ gmail }));
    });
    {
        WebDavCloudDatabase database(server.account());
        ASSERT_EQ(awaitTask(SyncKeyTransfer::join(database, CloudSyncService::zoneName, {}, passphrase)).result,
                  SyncKeyTransfer::Result::published);
    }
    devices.sync(a);
    Device& b = addDevice(QStringLiteral("B"), SyncKeyTransfer::Result::joined);
    syncBoth(a, b);
    devices.activate(b);
    EXPECT_EQ(b.context->rules(), QList<AppPresetRule> { evolution });
    EXPECT_EQ(b.context->webRules(), QList<WebPresetRule> { gmail });

    // B switches the mail rule off and adds a website rule; A deletes the Gmail rule meanwhile.
    tick();
    AppPresetRule off = evolution;
    off.isEnabled = false;
    off.modifiedAt = clock.now();
    b.context->updateAppRule(off);
    const WebPresetRule claude = WebPresetRule::make(QStringLiteral("claude.ai"), QStringLiteral("Claude"), presetId);
    b.context->addWebRule(claude);
    tick();
    devices.activate(a);
    a.context->deleteWebRule(gmail);
    syncBoth(a, b);

    for (Device* device : { &a, &b }) {
        SCOPED_TRACE(device->name.toStdString());
        devices.activate(*device);
        EXPECT_EQ(device->context->rules(), QList<AppPresetRule> { off });
        EXPECT_EQ(device->context->webRules(), QList<WebPresetRule> { claude });
    }
    EXPECT_FALSE(serverContents().contains("mail.google.com"));

    // What arrived is stored: a restart reads the same rules, and nothing is left to send.
    devices.restart(a);
    devices.activate(a);
    EXPECT_EQ(a.context->rules(), QList<AppPresetRule> { off });
    EXPECT_EQ(a.context->webRules(), QList<WebPresetRule> { claude });
    EXPECT_TRUE(a.sync->engine()->state().pendingChanges.isEmpty());
}

TEST_F(TwoDeviceSyncTest, AWrongPassphraseOnTheSecondDeviceChangesNothing)
{
    Device& a = addDevice(QStringLiteral("A"), SyncKeyTransfer::Result::published);
    Device& b = devices.add(QStringLiteral("B"), factory());
    devices.activate(b);
    WebDavCloudDatabase database(server.account());
    auto wrong = awaitTask(SyncKeyTransfer::join(database, CloudSyncService::zoneName, {}, QStringLiteral("not the passphrase")));
    EXPECT_EQ(wrong.result, SyncKeyTransfer::Result::wrongPassphrase);
    EXPECT_EQ(b.keyring.read(SyncFieldEncryption::serviceName, SyncFieldEncryption::keyAccount).status, SecretStatus::notFound);
    auto right = awaitTask(SyncKeyTransfer::join(database, CloudSyncService::zoneName, {}, passphrase));
    EXPECT_EQ(right.result, SyncKeyTransfer::Result::joined);
    EXPECT_EQ(b.keyring.read(SyncFieldEncryption::serviceName, SyncFieldEncryption::keyAccount).data,
              a.keyring.read(SyncFieldEncryption::serviceName, SyncFieldEncryption::keyAccount).data);
    // The server holds the key only wrapped.
    EXPECT_FALSE(serverContents().contains(a.keyring.read(SyncFieldEncryption::serviceName, SyncFieldEncryption::keyAccount).data.toBase64()));
}

TEST_F(TwoDeviceSyncTest, ARecordCountsAsReceivedOnlyOnceItIsStored)
{
    Device& a = addDevice(QStringLiteral("A"), SyncKeyTransfer::Result::published);
    Device& b = addDevice(QStringLiteral("B"), SyncKeyTransfer::Result::joined);
    syncBoth(a, b);

    // B is killed right after a fetch, before its store's delayed write would have run.
    devices.activate(a);
    const DictationRecord first = record(QStringLiteral("Diktát před pádem"));
    a.state->addRecord(first);
    devices.sync(a);
    devices.activate(b);
    awaitTask(b.sync->syncNow());
    devices.kill(b);
    devices.sync(b);
    devices.activate(b);
    ASSERT_EQ(b.state->history().size(), 1);
    EXPECT_EQ(b.state->history()[0].originalText, first.originalText);

    // B's keyring is locked: the record cannot be opened, and the fetch says so instead of succeeding.
    tick();
    devices.activate(a);
    const DictationRecord second = record(QStringLiteral("Diktát při zamčené klíčence"));
    a.state->addRecord(second);
    devices.sync(a);
    devices.activate(b);
    b.keyring.locked = true;
    devices.sync(b);
    devices.activate(b);
    EXPECT_EQ(b.sync->syncStatus(), CloudSyncService::SyncStatus::error);
    EXPECT_EQ(b.sync->lastError(), L(LocalizedString::syncErrorNotStored));
    EXPECT_EQ(b.state->history().size(), 1);

    // Unlocked (and after a kill): every record A sent is there.
    b.keyring.locked = false;
    devices.kill(b);
    devices.sync(b);
    devices.activate(b);
    EXPECT_TRUE(b.sync->lastError().isEmpty());
    devices.kill(b);
    devices.activate(b);
    EXPECT_EQ(snapshot(a).history, snapshot(b).history);
    EXPECT_EQ(snapshot(b).history.size(), 2);
}

TEST_F(TwoDeviceSyncTest, ADeletionNotSentYetSurvivesARestartAndReachesTheOtherDevice)
{
    Device& a = addDevice(QStringLiteral("A"), SyncKeyTransfer::Result::published);
    const DictionaryEntry word(QUuid::createUuid(), QStringLiteral("Kubernetes"));
    a.state->addDictionaryEntry(word);
    const TextExpansion expansion(QUuid::createUuid(), QStringLiteral("můj podpis"), QStringLiteral("S pozdravem, Jana"));
    a.state->addTextExpansion(expansion);
    const Preset preset = Preset::make({ .name = QStringLiteral("Formální e-mail"), .systemPrompt = QStringLiteral("Přepiš formálně.") });
    a.state->addPreset(preset);
    devices.sync(a);
    Device& b = addDevice(QStringLiteral("B"), SyncKeyTransfer::Result::joined);
    syncBoth(a, b);
    ASSERT_EQ(snapshot(b).dictionary.size(), 1);

    // Offline on A: all three deleted, then the program quits at once.
    server.stop();
    tick();
    devices.activate(a);
    a.state->deleteDictionaryEntry(word);
    a.state->deleteTextExpansion(expansion);
    a.state->deletePreset(a.state->presets()[a.state->presets().size() - 1]);
    devices.restart(a);
    ASSERT_TRUE(server.start());

    // The start-up fetch of the library finds the server's copies, which must not come back.
    devices.activate(a);
    awaitTask(a.sync->directZoneFetch());
    const Snapshot empty {};
    EXPECT_EQ(snapshot(a), empty);

    // A full upload and the following syncs leave them deleted on both devices.
    devices.activate(a);
    a.sync->scheduleFullUpload();
    syncBoth(a, b);
    EXPECT_EQ(snapshot(a), empty);
    EXPECT_EQ(snapshot(b), empty);
    devices.restart(b);
    EXPECT_EQ(snapshot(b), empty);
}

TEST_F(TwoDeviceSyncTest, ReformattingAnOldHistoryRecordReachesTheOtherDevice)
{
    Device& a = addDevice(QStringLiteral("A"), SyncKeyTransfer::Result::published);
    QList<DictationRecord> records;
    for (int i = 0; i < 14; ++i) {
        tick();
        records.append(record(QStringLiteral("Diktát číslo %1").arg(i)));
        a.state->addRecord(records.last());
    }
    devices.sync(a);
    Device& b = addDevice(QStringLiteral("B"), SyncKeyTransfer::Result::joined);
    syncBoth(a, b);
    ASSERT_EQ(snapshot(b).history.size(), 14);

    // The oldest record, far below the newest ten, gets a new text.
    tick();
    devices.activate(a);
    DictationRecord reformatted = records.first();
    reformatted.processedText = QStringLiteral("Přeformátovaný nejstarší diktát");
    reformatted.modifiedAt = clock.now();
    a.state->updateRecord(reformatted);
    syncBoth(a, b);
    devices.sync(b); // A's save may have gone out in the last step of the rounds
    devices.activate(b);
    EXPECT_EQ(snapshot(a), snapshot(b));
    EXPECT_TRUE(snapshot(b).history.join(QLatin1Char('\n')).contains(QStringLiteral("Přeformátovaný nejstarší diktát")));
}

TEST_F(TwoDeviceSyncTest, OfflineEditsOfOneEntryEndWithTheLaterOneWhateverEitherClockSays)
{
    Device& a = addDevice(QStringLiteral("A"), SyncKeyTransfer::Result::published);
    Device& b = addDevice(QStringLiteral("B"), SyncKeyTransfer::Result::joined);
    const struct {
        const char* name;
        int skewHoursOfB;
        bool aEditsFirst;
    } cases[] = {
        { "clocks right, A first", 0, true },      { "clocks right, B first", 0, false },
        { "B an hour ahead, A first", 1, true },   { "B an hour ahead, B first", 1, false },
        { "B an hour behind, A first", -1, true }, { "B an hour behind, B first", -1, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b.clock.skew = std::chrono::hours(c.skewHoursOfB);
        devices.activate(a);
        const DictionaryEntry entry(QUuid::createUuid(), QStringLiteral("Kubernetes"));
        a.state->addDictionaryEntry(entry);
        syncBoth(a, b);
        auto wordOn = [&](Device& device) {
            devices.activate(device);
            for (const DictionaryEntry& e : device.state->dictionary())
                if (e.id == entry.id)
                    return e.word;
            return QString();
        };
        ASSERT_EQ(wordOn(b), entry.word);

        // Both change the entry while apart from the server, minutes after each other; the later edit stands.
        auto edit = [&](Device& device, const QString& word) {
            devices.activate(device);
            DictionaryEntry changed = entry;
            changed.word = word;
            device.state->updateDictionaryEntry(changed);
            device.state->flushPendingWrites();
        };
        Device& first = c.aEditsFirst ? a : b;
        Device& second = c.aEditsFirst ? b : a;
        edit(first, QStringLiteral("Kubernetes (first)"));
        clock.setNow(clock.now().addSecs(600));
        edit(second, QStringLiteral("Kubernetes (second)"));
        clock.setNow(clock.now().addSecs(60));
        syncBoth(a, b);
        EXPECT_EQ(wordOn(a), QStringLiteral("Kubernetes (second)"));
        EXPECT_EQ(wordOn(b), QStringLiteral("Kubernetes (second)"));

        // A later edit on A, the device whose clock is right, wins too.
        clock.setNow(clock.now().addSecs(600));
        edit(a, QStringLiteral("Kubernetes (third)"));
        syncBoth(a, b);
        EXPECT_EQ(wordOn(a), QStringLiteral("Kubernetes (third)"));
        EXPECT_EQ(wordOn(b), QStringLiteral("Kubernetes (third)"));
        clock.setNow(clock.now().addSecs(600));
    }
}

TEST_F(TwoDeviceSyncTest, AStampFarAheadOnTheShareLeavesTheLaterOfTwoOfflineEditsWinning)
{
    Device& a = addDevice(QStringLiteral("A"), SyncKeyTransfer::Result::published);
    Device& b = addDevice(QStringLiteral("B"), SyncKeyTransfer::Result::joined);
    syncBoth(a, b);
    const QDateTime endOfTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC);
    const QDateTime nextCentury(QDate(2100, 1, 1), QTime(0, 0), Qt::UTC);
    const struct {
        const char* name;
        QDateTime stamp;
        bool aEditsFirst;
    } cases[] = {
        { "9999, A first", endOfTime, true },
        { "9999, B first", endOfTime, false },
        { "2100, A first", nextCentury, true },
        { "2100, B first", nextCentury, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        devices.activate(a);
        const DictionaryEntry entry(QUuid::createUuid(), QStringLiteral("Kubernetes"));
        a.state->addDictionaryEntry(entry);
        syncBoth(a, b);
        // A record put on the share by hand, stamped far ahead; both devices fetch it.
        const DictionaryEntry stray(QUuid::createUuid(), QStringLiteral("Zbloudilé slovo"), true, {}, c.stamp);
        {
            WebDavCloudDatabase database(server.account());
            const auto put = awaitTask(database.saveRecord(CloudSyncService::zoneName, DictionaryEntry::recordType,
                                                           json::uuidString(stray.id), record_json::encode(stray.toRecord({})),
                                                           std::nullopt));
            ASSERT_TRUE(put.ok()) << put.error().description.toStdString();
        }
        syncBoth(a, b);
        ASSERT_EQ(wordOn(b, stray.id), stray.word);
        ASSERT_EQ(wordOn(b, entry.id), entry.word);
        EXPECT_TRUE(logs.contains(QStringLiteral("ahead of the server's time (the furthest ")
                                  + c.stamp.toString(Qt::ISODateWithMs)));
        // B starts again, with the floor an earlier version would have kept from that record.
        b.defaults.setValue(CloudSyncService::earliestEditStampKey, c.stamp.addMSecs(1));
        devices.restart(b);

        // Both change the entry while apart from the server, minutes after each other; the later edit stands.
        Device& first = c.aEditsFirst ? a : b;
        Device& second = c.aEditsFirst ? b : a;
        const QDateTime firstStamp = edit(first, entry, QStringLiteral("Kubernetes (first)"));
        clock.setNow(clock.now().addSecs(600));
        const QDateTime secondStamp = edit(second, entry, QStringLiteral("Kubernetes (second)"));
        EXPECT_LT(firstStamp, secondStamp);
        EXPECT_LT(secondStamp, clock.now().addSecs(60));
        clock.setNow(clock.now().addSecs(60));
        syncBoth(a, b);
        EXPECT_EQ(wordOn(a, entry.id), QStringLiteral("Kubernetes (second)"));
        EXPECT_EQ(wordOn(b, entry.id), QStringLiteral("Kubernetes (second)"));
        clock.setNow(clock.now().addSecs(600));
    }
}

TEST_F(TwoDeviceSyncTest, AnEditOfEveryKindWinsOverTheCopyItWasMadeOnStampedAtTheEndOfTime)
{
    Device& a = addDevice(QStringLiteral("A"), SyncKeyTransfer::Result::published);
    const Preset preset = Preset::make(
        { .name = QStringLiteral("Formální e-mail"), .systemPrompt = QStringLiteral("Přepiš formálně.") });
    a.state->addPreset(preset);
    const DictionaryEntry word(QUuid::createUuid(), QStringLiteral("Kubernetes"));
    a.state->addDictionaryEntry(word);
    const TextExpansion expansion(QUuid::createUuid(), QStringLiteral("můj podpis"), QStringLiteral("S pozdravem, Jana"));
    a.state->addTextExpansion(expansion);
    const DictationRecord dictation = record(QStringLiteral("Schůzka v pondělí"));
    a.state->addRecord(dictation);
    const AppPresetRule appRule = AppPresetRule::make(QStringLiteral("org.gnome.Evolution"), QStringLiteral("Evolution"),
                                                      preset.id);
    a.context->addAppRule(appRule);
    const WebPresetRule webRule = WebPresetRule::make(QStringLiteral("mail.google.com"), QStringLiteral("Gmail"), preset.id);
    a.context->addWebRule(webRule);
    devices.sync(a);
    Device& b = addDevice(QStringLiteral("B"), SyncKeyTransfer::Result::joined);
    syncBoth(a, b);
    // The server's copies are stamped at the end of 9999 by hand; both devices take them.
    const QDateTime endOfTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC);
    const QList<std::pair<QString, QUuid>> items {
        { Preset::recordType, preset.id },           { DictionaryEntry::recordType, word.id },
        { TextExpansion::recordType, expansion.id }, { DictationRecord::recordType, dictation.id },
        { AppPresetRule::recordType, appRule.id },   { WebPresetRule::recordType, webRule.id }
    };
    for (const auto& [recordType, id] : items)
        rewriteOnServer(recordType, id, [&](CloudRecord& record) { record.setDate(QStringLiteral("modifiedAt"), endOfTime); });
    syncBoth(a, b);

    // Each edits all of them on the copy it holds, B first: each time, both end with that edit.
    for (Device* editor : { &b, &a }) {
        SCOPED_TRACE(editor->name.toStdString());
        tick();
        devices.activate(*editor);
        const QString mark = QStringLiteral(" (%1)").arg(editor->name);
        const auto find = [](const auto& list, const QUuid& id) {
            return *std::find_if(list.cbegin(), list.cend(), [&](const auto& item) { return item.id == id; });
        };
        Preset renamed = find(editor->state->presets(), preset.id);
        renamed.name = QStringLiteral("Úřední e-mail") + mark;
        editor->state->updatePreset(renamed);
        DictionaryEntry respelled = find(editor->state->dictionary(), word.id);
        respelled.word = QStringLiteral("Kubernetes") + mark;
        editor->state->updateDictionaryEntry(respelled);
        TextExpansion rewritten = find(editor->state->textExpansions(), expansion.id);
        rewritten.expandedText = QStringLiteral("Hezký den, Jana") + mark;
        editor->state->updateTextExpansion(rewritten);
        DictationRecord restyled = find(editor->state->history(), dictation.id);
        restyled.processedText = QStringLiteral("Schůzka v úterý") + mark;
        restyled.modifiedAt = editTime(); // as restyling a record stamps it
        editor->state->updateRecord(restyled);
        // As the rule editors stamp them.
        AppPresetRule retitled = find(editor->context->rules(), appRule.id);
        retitled.appName = QStringLiteral("Evolution") + mark;
        retitled.modifiedAt = editTime();
        editor->context->updateAppRule(retitled);
        WebPresetRule renamedSite = find(editor->context->webRules(), webRule.id);
        renamedSite.displayName = QStringLiteral("Gmail") + mark;
        renamedSite.modifiedAt = editTime();
        editor->context->updateWebRule(renamedSite);
        syncBoth(a, b);

        const Snapshot converged = snapshot(a);
        EXPECT_EQ(converged, snapshot(b));
        EXPECT_TRUE(converged.presets.join(QLatin1Char('\n')).contains(QStringLiteral("Úřední e-mail") + mark));
        EXPECT_TRUE(converged.dictionary.join(QLatin1Char('\n')).contains(QStringLiteral("Kubernetes") + mark));
        EXPECT_TRUE(converged.expansions.join(QLatin1Char('\n')).contains(QStringLiteral("Hezký den, Jana") + mark));
        EXPECT_TRUE(converged.history.join(QLatin1Char('\n')).contains(QStringLiteral("Schůzka v úterý") + mark));
        for (Device* device : { &a, &b }) {
            devices.activate(*device);
            EXPECT_EQ(find(device->context->rules(), appRule.id).appName, QStringLiteral("Evolution") + mark)
                << device->name.toStdString();
            EXPECT_EQ(find(device->context->webRules(), webRule.id).displayName, QStringLiteral("Gmail") + mark)
                << device->name.toStdString();
        }
    }
}

TEST_F(TwoDeviceSyncTest, ACopyHereLaterThanTheServersGoesUpAgainSoBothDevicesEndEqual)
{
    Device& a = addDevice(QStringLiteral("A"), SyncKeyTransfer::Result::published);
    Device& b = addDevice(QStringLiteral("B"), SyncKeyTransfer::Result::joined);
    for (const bool directFetch : { false, true }) {
        SCOPED_TRACE(directFetch ? "direct zone fetch" : "fetch");
        devices.activate(a);
        const DictionaryEntry entry(QUuid::createUuid(), QStringLiteral("Kubernetes"));
        a.state->addDictionaryEntry(entry);
        syncBoth(a, b);
        // B's edit reaches the server; then, before A has fetched it, the server's copy is changed by hand to a
        // copy stamped between A's and B's.
        tick();
        const QDateTime between = clock.now();
        tick();
        edit(b, entry, QStringLiteral("Kubernetes (B)"));
        devices.sync(b);
        rewriteOnServer(DictionaryEntry::recordType, entry.id, [&](CloudRecord& record) {
            record.setString(QStringLiteral("word"), QStringLiteral("Kubernetes (by hand)"));
            record.setDate(QStringLiteral("modifiedAt"), between);
        });
        // A takes that copy (later than its own), B passes over it (earlier than its own): B's goes up again.
        if (directFetch) {
            for (Device* device : { &a, &b }) {
                devices.activate(*device);
                awaitTask(device->sync->directZoneFetch());
            }
            EXPECT_EQ(wordOn(a, entry.id), QStringLiteral("Kubernetes (by hand)"));
            devices.activate(b);
            EXPECT_TRUE(b.sync->engine()->state().pendingChanges.contains(
                PendingChange { PendingChange::Kind::save, DictionaryEntry::recordType, json::uuidString(entry.id) }));
        }
        syncBoth(a, b);
        devices.sync(a);
        EXPECT_EQ(wordOn(a, entry.id), QStringLiteral("Kubernetes (B)"));
        EXPECT_EQ(wordOn(b, entry.id), QStringLiteral("Kubernetes (B)"));
        tick();
    }
}

TEST_F(TwoDeviceSyncTest, TwoOfflineEditsWithOneStampEndEqualOnBothDevices)
{
    Device& a = addDevice(QStringLiteral("A"), SyncKeyTransfer::Result::published);
    Device& b = addDevice(QStringLiteral("B"), SyncKeyTransfer::Result::joined);
    for (const bool aSyncsFirst : { true, false }) {
        SCOPED_TRACE(aSyncsFirst ? "A syncs first" : "B syncs first");
        devices.activate(a);
        const DictionaryEntry entry(QUuid::createUuid(), QStringLiteral("Kubernetes"));
        a.state->addDictionaryEntry(entry);
        syncBoth(a, b);

        // Both change the entry at one moment: the two stamps are equal, and no clock says which came later.
        clock.setNow(clock.now().addSecs(600));
        const QDateTime stampA = edit(a, entry, QStringLiteral("Kubernetes (A)"));
        const QDateTime stampB = edit(b, entry, QStringLiteral("Kubernetes (B)"));
        ASSERT_EQ(stampA, stampB);
        Device& firstToSync = aSyncsFirst ? a : b;
        Device& secondToSync = aSyncsFirst ? b : a;
        devices.sync(firstToSync);
        syncBoth(secondToSync, firstToSync);
        // The copy the server took first stands on both.
        const QString expected = aSyncsFirst ? QStringLiteral("Kubernetes (A)") : QStringLiteral("Kubernetes (B)");
        EXPECT_EQ(wordOn(a, entry.id), expected);
        EXPECT_EQ(wordOn(b, entry.id), expected);
        clock.setNow(clock.now().addSecs(600));
    }
}

// B starts while its history file cannot be read once (an I/O error, access refused): what its first sync
// fetches is taken into the history as the sync rules say once it is read, not into the empty list it starts
// with. A's deletion stands and B's later edit of a record A edited too is kept, on both devices, after the
// sync and after later starts.
TEST_F(TwoDeviceSyncTest, ChangesFetchedWhileTheHistoryCouldNotBeReadMeetItsRecordsByTheSyncRules)
{
    using test::Fault;
    Device& a = addDevice(QStringLiteral("A"), SyncKeyTransfer::Result::published);
    Device& b = addDevice(QStringLiteral("B"), SyncKeyTransfer::Result::joined);
    const struct {
        const char* name;
        Fault::Call call;
        int error;
    } cases[] = {
        { "I/O error on a read", Fault::Read, EIO },
        { "access refused at the open", Fault::Open, EACCES },
        { "I/O error at the open", Fault::Open, EIO },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devices.activate(a);
        const DictationRecord doomed = record(QStringLiteral("Diktát ke smazání"));
        const DictationRecord edited = record(QStringLiteral("Diktát k úpravě"));
        a.state->addRecord(doomed);
        a.state->addRecord(edited);
        syncBoth(a, b);
        devices.activate(b);
        ASSERT_EQ(snapshot(b).history, snapshot(a).history);

        // A deletes one record and edits the other; B edits that one 5 s later, apart from the server.
        tick();
        devices.activate(a);
        a.state->deleteRecord(doomed.id);
        DictationRecord onA = edited;
        onA.processedText = QStringLiteral("Úprava na A");
        onA.modifiedAt = clock.now();
        a.state->updateRecord(onA);
        devices.sync(a);
        clock.setNow(clock.now().addSecs(5));
        devices.activate(b);
        DictationRecord onB = edited;
        onB.processedText = QStringLiteral("Pozdější úprava na B");
        onB.modifiedAt = clock.now();
        b.state->updateRecord(onB);
        b.state->flushPendingWrites();

        // B starts again while one read of its history fails, and syncs.
        {
            test::ScopedFault fault(
                { .call = c.call, .path = b.dir.filePath(EncryptedStorage::fileName).toStdString(), .error = c.error });
            devices.restart(b);
            EXPECT_EQ(fault.hits(), 1);
            EXPECT_FALSE(b.state->isHistoryLoaded());
            syncBoth(a, b);
            devices.sync(a); // B's copy goes up again in the last step of the rounds
        }
        const QStringList expected { json::uuidString(edited.id) + QStringLiteral(" Pozdější úprava na B") };
        EXPECT_EQ(snapshot(a).history, expected);
        EXPECT_EQ(snapshot(b).history, expected);
        for (int start = 0; start < 2; ++start) {
            devices.restart(b);
            syncBoth(a, b);
            EXPECT_EQ(snapshot(a).history, expected);
            EXPECT_EQ(snapshot(b).history, expected);
        }
        devices.activate(a);
        a.state->clearHistory();
        syncBoth(a, b);
        tick();
    }
}

// B fetches while its start-up read of the history still waits for the keyring: the fetch waits for that read with
// the interface going on (a dictation that finishes meanwhile is taken in), and then merges by the sync rules. Sync
// ended meanwhile, nothing of the fetch is applied; the next sync brings it.
TEST_F(TwoDeviceSyncTest, AFetchWaitsForTheHistoryStillBeingReadWhileTheInterfaceGoesOn)
{
    Device& a = addDevice(QStringLiteral("A"), SyncKeyTransfer::Result::published);
    Device& b = addDevice(QStringLiteral("B"), SyncKeyTransfer::Result::joined);
    for (const bool syncEnds : { false, true }) {
        SCOPED_TRACE(syncEnds ? "sync ended during the wait" : "the read ends");
        devices.activate(a);
        const DictationRecord doomed = record(QStringLiteral("Diktát ke smazání"));
        const DictationRecord edited = record(QStringLiteral("Diktát k úpravě"));
        a.state->addRecord(doomed);
        a.state->addRecord(edited);
        syncBoth(a, b);
        tick();
        devices.activate(a);
        a.state->deleteRecord(doomed.id);
        DictationRecord onA = edited;
        onA.processedText = QStringLiteral("Úprava na A");
        onA.modifiedAt = clock.now();
        a.state->updateRecord(onA);
        devices.sync(a);

        devices.activate(b);
        b.state->flushPendingWrites();
        b.keyring.holdHistoryKey();
        devices.restart(b, false, false);
        ASSERT_FALSE(b.state->isHistoryLoaded());
        test::LogCapture logs;
        const auto synced = test::launch(b.sync->syncNow());
        ASSERT_TRUE(test::waitUntil([&] {
            return *synced
                || logs.contains(QStringLiteral("[CloudSync] Fetched DictationRecord changes wait until the list is read"));
        }));
        ASSERT_FALSE(*synced) << "the fetch gave up on the history";
        const DictationRecord dictated = record(QStringLiteral("Diktát během čekání"));
        bool ran = false;
        QTimer::singleShot(0, b.state.get(), [&] {
            b.state->addRecord(dictated);
            ran = true;
        });
        ASSERT_TRUE(test::waitUntil([&] { return ran; }));
        EXPECT_FALSE(*synced);
        if (syncEnds) {
            b.sync.reset();
            devices.activate(b);
        }
        b.keyring.releaseHistoryKey();
        ASSERT_TRUE(test::waitUntil([&] { return *synced && b.state->isHistoryLoaded(); }));

        QStringList expected { json::uuidString(edited.id) + QStringLiteral(" Úprava na A"),
                               json::uuidString(dictated.id) + QStringLiteral(" Diktát během čekání") };
        expected.sort();
        if (syncEnds) {
            // Sync starts again (the store's next write is queued there).
            b.sync = std::make_unique<CloudSyncService>(b.factory, makeSyncedCollections());
            devices.activate(b);
            b.sync->start();
        } else {
            EXPECT_EQ(snapshot(b).history, expected);
        }
        devices.restart(b);
        syncBoth(a, b);
        EXPECT_EQ(snapshot(a).history, expected);
        EXPECT_EQ(snapshot(b).history, expected);
        devices.activate(a);
        a.state->clearHistory();
        syncBoth(a, b);
        tick();
    }
}

// B's history is on a full disk when one record is deleted there, or the whole history is cleared: the quit
// tells that the deletion is not saved, and once the disk has room the records are gone from both devices.
// Each case runs on a server and devices of its own.
class UnstoredDeletionSyncTest : public TwoDeviceSyncTest, public ::testing::WithParamInterface<bool> { };

TEST_P(UnstoredDeletionSyncTest, ADeletionThatCouldNotBeStoredIsToldAtTheQuitAndStandsOnEveryDevice)
{
    const bool clearAll = GetParam();
    test::FullDisk disk(4 * 1024 * 1024);
    PARLEN_REQUIRE_FULL_DISK(disk);
    Device& a = addDevice(QStringLiteral("A"), SyncKeyTransfer::Result::published);
    Device& b = addDevice(QStringLiteral("B"), SyncKeyTransfer::Result::joined);
    b.storage = std::make_unique<EncryptedStorage>(disk.path());
    devices.restart(b);
    devices.activate(a);
    const QList<DictationRecord> records { record(QStringLiteral("První diktát")), record(QStringLiteral("Druhý diktát")) };
    for (const DictationRecord& r : records)
        a.state->addRecord(r);
    syncBoth(a, b);
    ASSERT_EQ(snapshot(b).history.size(), 2);

    disk.fill();
    tick();
    devices.activate(b);
    if (clearAll)
        b.state->clearHistory();
    else
        b.state->deleteRecord(records[0].id);
    devices.sync(b);
    devices.sync(a);
    // The quit.
    devices.activate(b);
    b.state->flushPendingWrites();
    EXPECT_EQ(b.state->historyDeletionsNotKept(), clearAll ? 2 : 1);
    EXPECT_EQ(b.state->historyRecordsNotKept(), 0) << "deletions, not dictations lost";
    EXPECT_FALSE(b.state->historyNotKeptReason().isEmpty());

    disk.makeRoom();
    devices.kill(b);
    syncBoth(a, b);
    const QStringList expected = clearAll ? QStringList {}
                                          : QStringList { json::uuidString(records[1].id) + QStringLiteral(" Druhý diktát") };
    EXPECT_EQ(snapshot(a).history, expected);
    EXPECT_EQ(snapshot(b).history, expected);
    devices.restart(b);
    EXPECT_EQ(snapshot(b).history, expected);
}

INSTANTIATE_TEST_SUITE_P(OneOrAll, UnstoredDeletionSyncTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TheHistoryCleared" : "OneRecordDeleted"; });

// Two devices hold the same 20 records; B's history is on a disk that is full or read-only when B clears it, or
// deletes every record (all at once, or one at a time with a sync after each). Every fetch of either device
// succeeds throughout, A is empty as soon as it has synced, and once B's disk has room again (before B's quit,
// or only after it: the quit then tells the deletions not kept) B is empty too, after later starts as well, and
// the two go on syncing. Each case runs on a server and devices of its own.
struct EmptiedHistoryCase {
    enum class How { clear, deleteAll, deleteOneByOne };
    How how;
    bool readOnly;
    bool roomBeforeQuit;
};

std::string caseName(const EmptiedHistoryCase& c)
{
    using How = EmptiedHistoryCase::How;
    std::string name = c.how == How::clear ? "Cleared" : c.how == How::deleteAll ? "AllDeleted" : "DeletedOneByOne";
    name += c.readOnly ? "OnAReadOnlyDisk" : "OnAFullDisk";
    name += c.roomBeforeQuit ? "RoomBeforeTheQuit" : "RoomAfterTheQuit";
    return name;
}

void PrintTo(const EmptiedHistoryCase& c, std::ostream* out)
{
    *out << caseName(c);
}

class EmptiedHistorySyncTest : public TwoDeviceSyncTest, public ::testing::WithParamInterface<EmptiedHistoryCase> { };

TEST_P(EmptiedHistorySyncTest, AHistoryEmptiedOnAFaultyDiskEndsEmptyOnEveryDeviceAndTheSyncGoesOn)
{
    using How = EmptiedHistoryCase::How;
    const EmptiedHistoryCase c = GetParam();
    test::FullDisk disk(4 * 1024 * 1024);
    PARLEN_REQUIRE_FULL_DISK(disk);
    Device& a = addDevice(QStringLiteral("A"), SyncKeyTransfer::Result::published);
    Device& b = addDevice(QStringLiteral("B"), SyncKeyTransfer::Result::joined);
    b.storage = std::make_unique<EncryptedStorage>(disk.path());
    devices.restart(b);
    const auto syncBothTold = [&] {
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(syncTold(a), QString()) << "A";
            EXPECT_EQ(syncTold(b), QString()) << "B";
        }
    };

    devices.activate(a);
    QList<QUuid> ids;
    for (int i = 0; i < 20; ++i) {
        const DictationRecord r = record(QStringLiteral("Diktát %1").arg(i + 1));
        a.state->addRecord(r);
        ids.append(r.id);
    }
    syncBothTold();
    ASSERT_EQ(snapshot(b).history.size(), 20);
    ASSERT_EQ(snapshot(b).history, snapshot(a).history);

    if (c.readOnly) {
        if (!disk.setReadOnly(true))
            GTEST_SKIP() << "the small file system cannot be made read-only here";
    } else {
        disk.fill();
    }
    tick();
    devices.activate(b);
    switch (c.how) {
    case How::clear:
        b.state->clearHistory();
        break;
    case How::deleteAll:
        b.state->deleteRecords(ids);
        break;
    case How::deleteOneByOne:
        for (const QUuid& id : std::as_const(ids)) {
            devices.activate(b);
            b.state->deleteRecord(id);
            EXPECT_EQ(syncTold(b), QString()) << "B";
            EXPECT_EQ(syncTold(a), QString()) << "A";
        }
        break;
    }
    syncBothTold();
    EXPECT_EQ(snapshot(a).history, QStringList {});
    EXPECT_EQ(snapshot(b).history, QStringList {});

    const auto makeRoom = [&] {
        if (c.readOnly)
            EXPECT_TRUE(disk.setReadOnly(false));
        else
            disk.makeRoom();
    };
    devices.activate(b);
    if (c.roomBeforeQuit) {
        makeRoom();
        // The quit stores the deletions, and tells nothing.
        b.state->flushPendingWrites();
        EXPECT_EQ(b.state->historyDeletionsNotKept(), 0);
        EXPECT_EQ(b.state->historyNotKeptReason(), QString());
    } else {
        // The quit tells that the deletions are not kept; the disk has room by the next start.
        b.state->flushPendingWrites();
        EXPECT_EQ(b.state->historyDeletionsNotKept(), 20);
        EXPECT_FALSE(b.state->historyNotKeptReason().isEmpty());
        makeRoom();
    }
    devices.kill(b);
    syncBothTold();
    EXPECT_EQ(snapshot(a).history, QStringList {});
    EXPECT_EQ(snapshot(b).history, QStringList {});
    devices.restart(b);
    syncBothTold();
    EXPECT_EQ(snapshot(a).history, QStringList {});
    EXPECT_EQ(snapshot(b).history, QStringList {});

    // Both go on syncing: a dictation made on either device reaches the other.
    tick();
    devices.activate(a);
    a.state->addRecord(record(QStringLiteral("Nový diktát na A")));
    devices.activate(b);
    b.state->addRecord(record(QStringLiteral("Nový diktát na B")));
    syncBothTold();
    EXPECT_EQ(snapshot(a).history.size(), 2);
    EXPECT_EQ(snapshot(b).history, snapshot(a).history);
}

std::vector<EmptiedHistoryCase> emptiedHistoryCases()
{
    using How = EmptiedHistoryCase::How;
    std::vector<EmptiedHistoryCase> cases;
    for (const How how : { How::clear, How::deleteAll, How::deleteOneByOne })
        for (const bool readOnly : { false, true })
            for (const bool roomBeforeQuit : { false, true })
                cases.push_back({ how, readOnly, roomBeforeQuit });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, EmptiedHistorySyncTest, ::testing::ValuesIn(emptiedHistoryCases()),
                         [](const auto& info) { return caseName(info.param); });

} // namespace
} // namespace parlen
