// The store's history on a disk without room: nothing is reported saved that
// was not, the user is told once, and the next write that finds room writes
// everything the store holds.
#include "core/store/AppState.h"

#include "base/Clock.h"
#include "base/Files.h"
#include "core/history/EncryptedStorage.h"
#include "core/history/HistoryJson.h"
#include "core/localization/LocalizationManager.h"
#include "core/localization/SystemErrorText.h"
#include "core/services/AudioHistoryService.h"
#include "core/services/DiskFullNotice.h"
#include "core/services/NotificationService.h"
#include "core/services/ToastManager.h"
#include "platform/AppShell.h"
#include "platform/Crypto.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"

#include "support/FakeCloudSyncEngine.h"
#include "support/FullDisk.h"
#include "support/LogCapture.h"
#include "support/QuietShell.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <functional>
#include <sys/mount.h>
#include <QDir>

using namespace parlen;

namespace {

struct FullDiskToasts : ToastManager {
    QStringList titles;
    QStringList messages;
    void showError(const QString& title, const QString& message) override
    {
        titles << title;
        messages << message;
    }
    void showInfo(const QString&, const QString&) override { }
};

struct FullDiskAudioHistory : AudioHistoryService {
    int cleanups = 0;
    void cleanupOldFiles() override { ++cleanups; }
};

struct FullDiskMilestones : NotificationService {
    void checkMilestones(const DictationStatistics&) override { }
};

class FullDiskStoreTest : public ::testing::Test {
protected:
    VirtualClock clock { QDateTime(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC) };
    ScopedInstall<Clock> installClock { clock };
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    MemorySecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    test::FakeCloudSyncEngine sync;
    ScopedInstall<CloudSyncEngine> installSync { sync };
    FullDiskToasts toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
    FullDiskMilestones milestones;
    ScopedInstall<NotificationService> installMilestones { milestones };
    test::QuietShell shell;
    ScopedInstall<AppShell> installShell { shell };
    FullDiskAudioHistory audio;
    ScopedInstall<AudioHistoryService> installAudio { audio };
    DiskFullNotice notice;
    ScopedInstall<DiskFullNotice> installNotice { notice };
    test::FullDisk disk;
    EncryptedStorage storage { disk.filePath(QStringLiteral("Parlen")) };
    ScopedInstall<EncryptedStorage> installStorage { storage };

    FullDiskStoreTest() { defaults.setValue(EncryptedStorage::migrationFlagKey, true); }

    std::unique_ptr<AppState> startedStore()
    {
        auto state = std::make_unique<AppState>();
        state->start();
        EXPECT_TRUE(test::waitUntil([&] { return audio.cleanups == 1; }));
        return state;
    }

    DictationRecord dictation(int i)
    {
        const QString text = QStringLiteral("Diktát číslo %1, který se na plný disk nevešel.").arg(i);
        return DictationRecord(QUuid::createUuid(), clock.now().addSecs(-i), text, text, QStringLiteral("Přepis"), 4.25);
    }

    QList<DictationRecord> stored()
    {
        HistoryLoadResult result = storage.loadHistory();
        EXPECT_FALSE(result.error) << result.error->message.toStdString();
        return result.records;
    }
};

} // namespace

// Histories of a few kilobytes and of several tens (the file classes' write
// buffer is 16 KiB), written by the debounced save and by the quit.
TEST_F(FullDiskStoreTest, AHistoryThatFindsNoRoomIsToldOnceAndTheNextWriteStoresItAll)
{
    PARLEN_REQUIRE_FULL_DISK(disk);
    for (const int added : { 20, 51, 200 }) {
        SCOPED_TRACE(testing::Message() << added << " records added on the full disk");
        auto state = startedStore();
        for (int i = 0; i < 4; ++i)
            state->addRecord(dictation(i));
        EXPECT_FALSE(state->writePendingHistory());
        ASSERT_EQ(stored().size(), 4);

        disk.fill();
        test::LogCapture logs;
        for (int i = 0; i < added; ++i)
            state->addRecord(dictation(100 + i));
        EXPECT_TRUE(state->writePendingHistory()) << "the failure is told to whoever waits for the write";
        state->addRecord(dictation(1000));
        EXPECT_TRUE(state->writePendingHistory());
        EXPECT_TRUE(logs.messages().filter(QStringLiteral("[AppState] Saved ")).isEmpty());
        EXPECT_EQ(toasts.titles, QStringList { L(LocalizedString::diskFullTitle) }) << "told once";
        ASSERT_EQ(toasts.messages.size(), 1);
        EXPECT_TRUE(toasts.messages.first().contains(L(LocalizedString::diskFullHistory)));
        EXPECT_EQ(stored().size(), 4) << "the stored history stays whole";

        // Room again: the quit writes what the session holds, with no change since.
        disk.makeRoom();
        state->flushPendingWrites();
        EXPECT_EQ(stored(), state->history());
        EXPECT_EQ(stored().size(), 4 + added + 1);
        EXPECT_TRUE(notice.unsaved().isEmpty());

        state.reset();
        ASSERT_FALSE(storage.saveHistory({}));
        toasts.titles.clear();
        toasts.messages.clear();
        audio.cleanups = 0;
    }
}

// One dictation among many is not saved (the disk is full, or read-only):
// the quit is told of that one, and why.
TEST_F(FullDiskStoreTest, TheQuitIsToldOfTheDictationsNotSavedAndWhy)
{
    PARLEN_REQUIRE_FULL_DISK(disk);
    const QByteArray mountPoint = QFile::encodeName(disk.path());
    const auto remount = [&](unsigned long readOnly) {
        return ::mount(nullptr, mountPoint.constData(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV | readOnly, nullptr) == 0;
    };
    struct Case {
        const char* name;
        std::function<bool()> spoil;
        std::function<bool()> mend;
        int systemError;
    };
    const Case cases[] = {
        { "full disk", [&] { disk.fill(); return true; }, [&] { disk.makeRoom(); return true; }, ENOSPC },
        { "read-only disk", [&] { return remount(MS_RDONLY); }, [&] { return remount(0); }, EROFS },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<DictationRecord> earlier;
        for (int i = 0; i < 200; ++i)
            earlier.append(dictation(i));
        ASSERT_FALSE(storage.saveHistory(earlier));
        auto state = startedStore();
        ASSERT_EQ(state->history().size(), 200);

        ASSERT_TRUE(c.spoil());
        const DictationRecord said = dictation(1000);
        state->addRecord(said);
        state->flushPendingWrites(); // the quit
        EXPECT_EQ(state->historyRecordsNotKept(), 1);
        EXPECT_EQ(state->historyNotKeptReason(), fileErrorText(c.systemError));
        EXPECT_EQ(stored(), earlier) << "the stored history stays whole";

        // Saved once there is room again: nothing is left unsaved.
        ASSERT_TRUE(c.mend());
        state->flushPendingWrites();
        EXPECT_EQ(state->historyRecordsNotKept(), 0);
        EXPECT_EQ(stored(), QList<DictationRecord> { said } + earlier);

        state.reset();
        ASSERT_FALSE(storage.saveHistory({}));
        audio.cleanups = 0;
    }
}

// A stored history holding a record this build cannot decode (written by a
// newer one), read at a start that finds no room for the copy the load makes
// before such a record is left out; room comes back during the session.
TEST_F(FullDiskStoreTest, ARecordThisBuildCannotDecodeIsDroppedOnlyOnceItsCopyIsOnTheDisk)
{
    PARLEN_REQUIRE_FULL_DISK(disk);
    const QList<DictationRecord> earlier { dictation(1), dictation(2) };
    const QList<DictationRecord> later { dictation(3), dictation(4) };
    ASSERT_FALSE(storage.saveHistory(earlier));
    const QByteArray key = keyring.read(EncryptedStorage::serviceName, EncryptedStorage::keyAccount).data;
    const QByteArray json = "[{\"id\":\"from a newer build\"}," + history_json::encode(earlier).mid(1);
    const QString file = storage.historyFileURL();
    const crypto::SealResult sealed = crypto::sealAesGcm(key, json);
    ASSERT_TRUE(sealed.box);
    ASSERT_TRUE(files::writeAtomically(file, *sealed.box));
    const auto readAll = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray before = readAll(file);
    // The record is kept while the history file holds it, or a copy of that file is beside it.
    const auto recordKept = [&] {
        if (readAll(file) == before)
            return true;
        const QDir folder = QFileInfo(file).dir();
        for (const QString& name : folder.entryList({ QStringLiteral("history.encrypted.backup-*") }, QDir::Files)) {
            if (readAll(folder.filePath(name)) == before)
                return true;
        }
        return false;
    };

    disk.fill();
    auto state = startedStore();
    EXPECT_TRUE(toasts.messages.contains(L(LocalizedString::historyUndecodableNotCopied)))
        << toasts.messages.join(QLatin1Char('\n')).toStdString();
    state->addRecord(later.at(0));
    state->flushPendingWrites();
    EXPECT_TRUE(recordKept());

    // Room again: the next write of the session finds the history as it is on the disk.
    disk.makeRoom();
    state->addRecord(later.at(1));
    state->flushPendingWrites();
    EXPECT_TRUE(recordKept()) << "not dropped before its copy is on the disk";
    state.reset();

    audio.cleanups = 0;
    state = startedStore();
    EXPECT_TRUE(recordKept());
    QSet<QUuid> ids;
    for (const DictationRecord& record : state->history())
        ids.insert(record.id);
    for (const DictationRecord& record : earlier + later)
        EXPECT_TRUE(ids.contains(record.id)) << "the records this build reads are all there";
}

TEST(FullDiskSettingsNotice, SettingsThatFindNoRoomAreToldOnceUntilTheyAreWritten)
{
    test::FullDisk disk;
    PARLEN_REQUIRE_FULL_DISK(disk);
    FullDiskToasts toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
    DiskFullNotice notice;
    ScopedInstall<DiskFullNotice> installNotice { notice };
    SettingsFileDefaults settings(disk.filePath(QStringLiteral("Parlen.conf")));
    ScopedInstall<SettingsStore> installSettings { settings };
    DiskFullNotice::watchSettings();

    disk.fill();
    for (int i = 0; i < 3; ++i) {
        settings.setValue(QStringLiteral("dictionary"), QString(3000 + i, u'd'));
        settings.sync();
    }
    EXPECT_TRUE(test::waitUntil([&] { return !toasts.titles.isEmpty(); }));
    EXPECT_EQ(notice.unsaved(), QList<UnsavedData> { UnsavedData::settings });
    ASSERT_EQ(toasts.messages.size(), 1);
    EXPECT_TRUE(toasts.messages.first().contains(L(LocalizedString::diskFullSettings)));

    disk.makeRoom();
    settings.sync();
    EXPECT_TRUE(test::waitUntil([&] { return notice.unsaved().isEmpty(); }));
    EXPECT_EQ(toasts.titles.size(), 1);
    // Reports on their way from the writer thread reach this test's notice, not a later test's.
    settings.setWriteListener({});
    settings.sync();
    QCoreApplication::sendPostedEvents();
}
