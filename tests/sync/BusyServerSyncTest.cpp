// Two devices syncing through the in-memory WebDAV server while it holds a
// request until the test has acted, or takes its time over every request:
// what the user does while a fetch or a send waits for the server stands, and
// work that takes long is told as going on, not as a failure.

#include "sync/CloudRecordJson.h"
#include "sync/CloudSyncService.h"
#include "sync/SyncDevices.h"

#include "base/Clock.h"
#include "base/Json.h"
#include "core/localization/LocalizationManager.h"
#include "core/sync/EditClock.h"
#include "core/sync/SyncFieldEncryption.h"
#include "platform/WebDavCloudDatabase.h"
#include "support/FakeHttpServer.h"
#include "support/FakeWebDavServer.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace parlen {
namespace {

using test::awaitTask;
using test::FakeHttpServer;
using test::FakeWebDavServer;
using test::HttpResponse;
using Device = test::SyncDevices::Device;

template <typename Item>
std::optional<Item> itemWithId(const QList<Item>& items, const QUuid& id)
{
    for (const Item& item : items)
        if (item.id == id)
            return item;
    return std::nullopt;
}

// One kind of synced item, reached through the device's own store as the user reaches it; each carries a text
// that tells one edit from another.
struct SyncedKind {
    const char* name;
    QString recordType;
    std::function<void(Device&, const QUuid&, const QString&)> add;
    std::function<void(Device&, const QUuid&, const QString&)> edit;
    std::function<void(Device&, const QUuid&)> remove;
    // The item's text on the device; nothing when the device has no such item.
    std::function<std::optional<QString>(Device&, const QUuid&)> text;
};

AppState& storeOf(Device& device)
{
    return *device.state;
}

AppContextService& rulesOf(Device& device)
{
    return *device.context;
}

// A kind whose items `owner` lists with `items` and changes with `update`; an edit sets the field `text` and stamps
// the item as the editors do.
template <typename Item, typename Owner>
SyncedKind listedKind(const char* name, Owner& (*owner)(Device&), const QList<Item>& (Owner::*items)() const,
                      void (Owner::*update)(const Item&), QString Item::*text,
                      std::function<void(Device&, const QUuid&, const QString&)> add,
                      std::function<void(Device&, const Item&)> remove)
{
    const auto find = [owner, items](Device& d, const QUuid& id) { return itemWithId((owner(d).*items)(), id); };
    return {
        name,
        Item::recordType,
        std::move(add),
        [=](Device& d, const QUuid& id, const QString& value) {
            Item item = *find(d, id);
            item.*text = value;
            item.modifiedAt = editTime();
            (owner(d).*update)(item);
        },
        [=](Device& d, const QUuid& id) { remove(d, *find(d, id)); },
        [=](Device& d, const QUuid& id) -> std::optional<QString> {
            const std::optional<Item> item = find(d, id);
            return item ? std::optional((*item).*text) : std::nullopt;
        },
    };
}

QList<SyncedKind> syncedKinds()
{
    const QUuid presetId = QUuid::createUuid();
    return {
        listedKind<DictionaryEntry>(
            "a dictionary entry", storeOf, &AppState::dictionary, &AppState::updateDictionaryEntry, &DictionaryEntry::word,
            [](Device& d, const QUuid& id, const QString& text) { d.state->addDictionaryEntry(DictionaryEntry(id, text)); },
            [](Device& d, const DictionaryEntry& entry) { d.state->deleteDictionaryEntry(entry); }),
        listedKind<DictationRecord>(
            "a history record", storeOf, &AppState::history, &AppState::updateRecord, &DictationRecord::processedText,
            [](Device& d, const QUuid& id, const QString& text) {
                d.state->addRecord(DictationRecord(id, Clock::shared().now(), text, text, QStringLiteral("Přepis"), 2.0));
            },
            [](Device& d, const DictationRecord& record) { d.state->deleteRecord(record.id); }),
        listedKind<TextExpansion>(
            "a text expansion", storeOf, &AppState::textExpansions, &AppState::updateTextExpansion, &TextExpansion::expandedText,
            [](Device& d, const QUuid& id, const QString& text) {
                d.state->addTextExpansion(TextExpansion(id, QStringLiteral("můj podpis"), text));
            },
            [](Device& d, const TextExpansion& expansion) { d.state->deleteTextExpansion(expansion); }),
        listedKind<Preset>(
            "a preset", storeOf, &AppState::presets, &AppState::updatePreset, &Preset::systemPrompt,
            [](Device& d, const QUuid& id, const QString& text) {
                Preset preset = Preset::make({ .name = QStringLiteral("Formální e-mail"), .systemPrompt = text });
                preset.id = id;
                d.state->addPreset(preset);
            },
            [](Device& d, const Preset& preset) { d.state->deletePreset(preset); }),
        listedKind<AppPresetRule>(
            "an application rule", rulesOf, &AppContextService::rules, &AppContextService::updateAppRule, &AppPresetRule::appName,
            [presetId](Device& d, const QUuid& id, const QString& text) {
                d.context->addAppRule(AppPresetRule(id, QStringLiteral("org.gnome.Evolution"), text, presetId));
            },
            [](Device& d, const AppPresetRule& rule) { d.context->deleteAppRule(rule); }),
        listedKind<WebPresetRule>(
            "a website rule", rulesOf, &AppContextService::webRules, &AppContextService::updateWebRule,
            &WebPresetRule::displayName,
            [presetId](Device& d, const QUuid& id, const QString& text) {
                d.context->addWebRule(WebPresetRule(id, QStringLiteral("mail.google.com"), text, presetId));
            },
            [](Device& d, const WebPresetRule& rule) { d.context->deleteWebRule(rule); }),
    };
}

class BusyServerSyncTest : public ::testing::Test {
protected:
    BusyServerSyncTest() { dav.serve(server); }
    // The devices go before the documents their server answers from.
    ~BusyServerSyncTest() override { devices.reset(); }

    WebDavAccount account() const
    {
        return { QUrl(server.baseUrl().toString() + QStringLiteral("/dav/")), QStringLiteral("alice"), QStringLiteral("secret") };
    }

    // A device of this user's: it shares the sync key of the others.
    Device& addDevice(const QString& name, const std::function<void(MemoryDefaults&)>& prepare = {})
    {
        if (!devices)
            devices.emplace(clock);
        Device& device = devices->add(
            name, [this]() -> std::shared_ptr<CloudDatabase> { return std::make_shared<WebDavCloudDatabase>(account()); },
            prepare);
        device.keyring.write(SyncFieldEncryption::serviceName, SyncFieldEncryption::keyAccount, syncKey);
        return device;
    }

    // Fresh devices and an empty server for the next case.
    void startOver()
    {
        devices.reset();
        dav.documents.clear();
        dav.fault = nullptr;
        dav.pacedClock = nullptr;
        server.clearRequests();
    }

    // A later time, so that each edit is newer than the one before.
    void tick() { clock.setNow(clock.now().addSecs(2)); }

    // Sync rounds on both devices until neither has anything left to send.
    void syncBoth(Device& a, Device& b)
    {
        for (int round = 0; round < 2; ++round) {
            devices->sync(a);
            devices->sync(b);
        }
        for (Device* device : { &a, &b }) {
            SCOPED_TRACE(device->name.toStdString());
            devices->activate(*device);
            EXPECT_TRUE(device->sync->engine()->state().pendingChanges.isEmpty());
            EXPECT_NE(device->sync->syncStatus(), CloudSyncService::SyncStatus::error);
            EXPECT_TRUE(device->sync->lastError().isEmpty()) << device->sync->lastError().toStdString();
        }
    }

    QStringList dictionaryOn(Device& device)
    {
        devices->activate(device);
        QStringList words;
        for (const DictionaryEntry& entry : device.state->dictionary())
            words.append(json::uuidString(entry.id) + QLatin1Char(' ') + entry.word);
        words.sort();
        return words;
    }

    std::optional<QString> textOn(Device& device, const SyncedKind& kind, const QUuid& id)
    {
        devices->activate(device);
        return kind.text(device, id);
    }

    // Holds the next request for `path` with `method` until the test releases it: a read gets its headers and waits
    // for its body, a write waits for its whole answer.
    void holdNext(const QByteArray& method, const QByteArray& path)
    {
        dav.fault = [this, method, path,
                     held = false](const test::RecordedRequest& request) mutable -> std::optional<HttpResponse> {
            if (held || request.method != method || request.path() != path)
                return std::nullopt;
            held = true;
            return method == "GET" ? HttpResponse::partial(dav.answer(request), 0) : HttpResponse::hold();
        };
    }

    VirtualClock clock { QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC) };
    ScopedInstall<Clock> installClock { clock };
    FakeHttpServer server;
    FakeWebDavServer dav;
    std::optional<test::SyncDevices> devices;
    const QByteArray syncKey = QByteArray(32, '\x5a');
};

// Another device's newer copy of an item reaches this device while the user deletes the item here: read by a fetch,
// or read after this device's own save of the item met it on the server.
TEST_F(BusyServerSyncTest, AnItemDeletedWhileItsNewerCopyIsOnItsWayStaysDeletedOnBothDevices)
{
    for (const bool whileSaving : { false, true }) {
        for (const SyncedKind& kind : syncedKinds()) {
            SCOPED_TRACE(std::string(kind.name) + (whileSaving ? ", while its save meets the copy" : ", while a fetch reads it"));
            startOver();
            const QUuid id = QUuid::createUuid();
            const QByteArray path = FakeWebDavServer::path(kind.recordType, id);
            Device& a = addDevice(QStringLiteral("A"));
            kind.add(a, id, QStringLiteral("První znění"));
            devices->sync(a);
            Device& b = addDevice(QStringLiteral("B"));
            syncBoth(a, b);
            ASSERT_EQ(textOn(b, kind, id), QStringLiteral("První znění"));

            // B's edit reaches the server. A reads it: its fetch finds the newer copy, or A's own edit goes out and the
            // server refuses it (B's copy is newer than the one A edited) and A reads B's. While the server keeps A
            // waiting, the user deletes the item on A.
            tick();
            devices->activate(b);
            kind.edit(b, id, QStringLiteral("Znění z B"));
            devices->sync(b);
            tick();
            devices->activate(a);
            std::shared_ptr<bool> done;
            if (whileSaving) {
                kind.edit(a, id, QStringLiteral("Znění z A"));
                a.state->flushPendingWrites();
                holdNext("PUT", path);
                done = test::launch(a.sync->syncNow());
            } else {
                holdNext("GET", path);
                done = test::launch(a.sync->fetchChanges());
            }
            ASSERT_TRUE(test::waitUntil([&] { return server.heldCount() > 0; }));
            kind.remove(a, id);
            if (whileSaving)
                server.releaseHeld(HttpResponse::text(412, "Precondition Failed"));
            else
                server.releaseHeld();
            ASSERT_TRUE(test::waitUntil([&] { return *done; }));
            EXPECT_EQ(textOn(a, kind, id), std::nullopt) << "B's copy brought the deleted item back";

            // The deletion goes out and reaches B: the item is gone everywhere.
            syncBoth(a, b);
            EXPECT_EQ(textOn(a, kind, id), std::nullopt);
            EXPECT_EQ(textOn(b, kind, id), std::nullopt);
            EXPECT_EQ(dav.documents.count(path), 0u);
            devices->restart(a);
            EXPECT_EQ(textOn(a, kind, id), std::nullopt);
        }
    }
}

TEST_F(BusyServerSyncTest, AFirstUploadLongerThanOneSendsTimeLimitGoesOnAtOnceAndSaysSo)
{
    // The user's dictionary, and a server that takes a second over every request: one send's time limit lets
    // 300 of them through.
    const int count = 400;
    QList<DictionaryEntry> entries;
    for (int i = 0; i < count; ++i)
        entries.append(DictionaryEntry(QUuid::createUuid(), QStringLiteral("Slovo %1").arg(i)));
    Device& a = addDevice(QStringLiteral("A"), [&](MemoryDefaults& defaults) {
        defaults.setValue(QStringLiteral("dictionary"), DictionaryEntry::encodeList(entries));
    });
    ASSERT_EQ(a.sync->engine()->state().pendingChanges.size(), count);
    dav.pacedClock = &clock;
    dav.pace = Milliseconds(1000);
    test::LogCapture logs;

    devices->activate(a);
    awaitTask(a.sync->syncNow());
    const size_t firstSend = dav.documents.size();
    ASSERT_GT(firstSend, 0u);
    ASSERT_LT(firstSend, size_t(count));
    // Every request was answered: nothing failed, the sync goes on, and the settings page says so.
    EXPECT_EQ(a.sync->syncStatus(), CloudSyncService::SyncStatus::syncing);
    EXPECT_EQ(a.sync->lastError(), L(LocalizedString::syncContinuingUpload));
    EXPECT_FALSE(logs.contains(QStringLiteral("[CloudSync] Sync failed")));
    EXPECT_FALSE(logs.contains(QStringLiteral("did not answer in time")));

    // The rest goes a moment later, not after the pause that follows a failure; an edit made meanwhile goes too.
    clock.advance(SyncEngine::sendDelay);
    EXPECT_TRUE(a.sync->engine()->isBusy()) << "the rest waits as after a failure";
    DictionaryEntry edited = entries.first();
    edited.word = QStringLiteral("Upravené slovo");
    a.state->updateDictionaryEntry(edited);
    a.state->flushPendingWrites();
    ASSERT_TRUE(test::waitUntil([&] { return !a.sync->engine()->isBusy(); }));
    EXPECT_TRUE(a.sync->engine()->state().pendingChanges.isEmpty());
    EXPECT_EQ(dav.documents.size(), size_t(count));
    EXPECT_NE(a.sync->syncStatus(), CloudSyncService::SyncStatus::error);
    EXPECT_TRUE(a.sync->lastError().isEmpty());
    EXPECT_FALSE(logs.contains(QStringLiteral("[CloudSync] Will try again")));

    // A second device gets all of it, the edit with it.
    dav.pacedClock = nullptr;
    Device& b = addDevice(QStringLiteral("B"));
    syncBoth(a, b);
    EXPECT_EQ(dictionaryOn(b).size(), count);
    EXPECT_EQ(dictionaryOn(a), dictionaryOn(b));
    EXPECT_TRUE(dictionaryOn(b).contains(json::uuidString(edited.id) + QStringLiteral(" Upravené slovo")));
}

TEST_F(BusyServerSyncTest, ANewDeviceSendsNothingBackOfWhatItFetchedAtItsFirstOrItsSecondStart)
{
    // Another device's dictionary entry and history.
    Device& a = addDevice(QStringLiteral("A"));
    const QUuid word = QUuid::createUuid();
    const QList<SyncedKind> kinds = syncedKinds();
    const SyncedKind& entries = kinds[0];
    const SyncedKind& history = kinds[1];
    entries.add(a, word, QStringLiteral("Kubernetes"));
    QList<QUuid> dictations;
    for (int i = 0; i < 30; ++i) {
        dictations.append(QUuid::createUuid());
        history.add(a, dictations.last(), QStringLiteral("Diktát %1").arg(i));
    }
    devices->sync(a);
    devices->restart(a); // nothing of A's is left waiting on the clock
    const size_t documents = dav.documents.size();
    server.clearRequests();
    const auto writes = [&] {
        int n = 0;
        for (const test::RecordedRequest& request : server.requests())
            n += request.method == "PUT" ? 1 : 0;
        return n;
    };
    test::LogCapture logs;
    // A start of the program with sync on, until the one-time re-upload would have gone out.
    const auto startUp = [&](Device& device) {
        devices->activate(device);
        logs.clear();
        device.sync->launch();
        clock.advance(CloudSyncService::startupDelay);
        // The fetch and the direct zone fetch after it have ended (the server here lists no zones).
        ASSERT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("[CloudSync] Direct fetch: zone not found")); }));
    };
    const auto waitForTheReupload = [&](Device& device) {
        clock.advance(CloudSyncService::reuploadDelay + SyncEngine::sendDelay);
        ASSERT_TRUE(test::waitUntil([&] { return !device.sync->engine()->isBusy(); }));
    };

    // The new device's first start fetches everything; it is quit before three more seconds have passed.
    Device& b = addDevice(QStringLiteral("B"));
    startUp(b);
    EXPECT_EQ(textOn(b, history, dictations.last()), QStringLiteral("Diktát 29"));
    devices->restart(b);
    // Its second start, to its end.
    startUp(b);
    waitForTheReupload(b);
    EXPECT_FALSE(logs.contains(QStringLiteral("[CloudSync] One-time full re-upload")));
    EXPECT_EQ(writes(), 0) << "what came from the server went back to it";
    EXPECT_EQ(dav.documents.size(), documents);

    // An edit on either device still reaches the other.
    tick();
    devices->activate(a);
    entries.edit(a, word, QStringLiteral("Kubernetes 2"));
    tick();
    devices->activate(b);
    history.edit(b, dictations.first(), QStringLiteral("Upravený diktát"));
    syncBoth(a, b);
    for (Device* device : { &a, &b }) {
        SCOPED_TRACE(device->name.toStdString());
        EXPECT_EQ(textOn(*device, entries, word), QStringLiteral("Kubernetes 2"));
        EXPECT_EQ(textOn(*device, history, dictations.first()), QStringLiteral("Upravený diktát"));
        devices->activate(*device);
        EXPECT_EQ(device->state->history().size(), dictations.size());
    }
}

} // namespace
} // namespace parlen
