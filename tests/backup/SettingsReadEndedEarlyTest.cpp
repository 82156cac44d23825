// A start whose read of the settings file comes to an end before the file's
// end (the file rewritten in place by another program, a network or FUSE
// home): the part that was read is never taken for the user's settings. The
// file and every daily backup stay byte for byte, the user is told, and the
// next start reads every key.
#include "sync/backup/BackupExporter.h"

#include "BackupEnvironment.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/DiskFullNotice.h"
#include "platform/SettingsText.h"

#include "support/FaultShim.h"
#include "support/QtPrinters.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <optional>

using namespace parlen;

namespace {

// Where one profile keeps its files.
struct ProfileFolders {
    QString settings;
    QString data;
    QString backups;
};

std::map<QString, QByteArray> filesIn(const QString& folder)
{
    std::map<QString, QByteArray> found;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
        QFile file(dir.filePath(name));
        found[name] = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
    }
    return found;
}

QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

void putFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// One start of the program on a profile: the settings store reads the file
// (under `fault`, when one is given), the state store, the rules and the
// daily backup run on it, and what could not be read or saved is told.
struct ProgramRun {
    ProgramRun(const ProfileFolders& folders, const std::optional<test::Fault>& fault)
        : settings(openSettings(folders.settings, fault))
        , storage(folders.data)
        , daily(folders.backups)
    {
        DiskFullNotice::watchSettings();
        store.start();
        EXPECT_TRUE(test::waitUntil([this] { return store.isHistoryLoaded(); }));
        context.start();
        VirtualClock::settle();
    }
    ~ProgramRun() { settings->setWriteListener({}); }

    static std::unique_ptr<SettingsFileDefaults> openSettings(const QString& path, const std::optional<test::Fault>& fault)
    {
        std::optional<test::ScopedFault> armed;
        if (fault)
            armed.emplace(*fault);
        return std::make_unique<SettingsFileDefaults>(path);
    }

    // A check of the daily backup, and the write it may have started.
    void backUp()
    {
        daily.performBackupIfNeeded();
        EXPECT_TRUE(test::waitUntil([&] { return !daily.isWriting(); }, 60000));
    }
    // What the program writes as it quits.
    void quit()
    {
        store.flushPendingWrites();
        QCoreApplication::sendPostedEvents();
    }

    std::unique_ptr<SettingsFileDefaults> settings;
    ScopedInstall<SettingsStore> installSettings { *settings };
    DiskFullNotice notice;
    ScopedInstall<DiskFullNotice> installNotice { notice };
    EncryptedStorage storage;
    ScopedInstall<EncryptedStorage> installStorage { storage };
    AppState store;
    ScopedInstall<AppState> installStore { store };
    AppContextService context;
    ScopedInstall<AppContextService> installContext { context };
    DailyBackupService daily;
};

class SettingsReadEndedEarly : public ::testing::Test, protected test::QuietStoreServices {
protected:
    MemorySecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    test::RecordedToasts toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
    FakeApplicationWorkspace workspace;
    ScopedInstall<ApplicationWorkspace> installWorkspace { workspace };
    FakeAccessibility accessibility;
    ScopedInstall<Accessibility> installAccessibility { accessibility };

    static constexpr qsizetype dictionaryWords = 1500;

    static ProfileFolders foldersIn(const QTemporaryDir& home)
    {
        return { home.filePath(QStringLiteral("config/Parlen/Parlen.conf")), home.filePath(QStringLiteral("data")),
                 home.filePath(QStringLiteral("Documents/Parlen/Backups")) };
    }

    // A user of some standing: a large dictionary, presets, expansions and
    // rules of their own, onboarding done, today's backup made, and the daily
    // backups of the last month.
    void makePopulatedProfile(const ProfileFolders& folders)
    {
        ProgramRun run(folders, std::nullopt);
        QList<DictionaryEntry> words;
        for (int i = 0; i < dictionaryWords; ++i)
            words.append(DictionaryEntry(QUuid::createUuid(), QStringLiteral("slovo%1 Příliš žluťoučký kůň").arg(i), i % 7 != 0,
                                         i % 3 == 0 ? QStringLiteral("poznámka %1").arg(i) : QString()));
        run.store.setDictionary(words);
        run.store.saveDictionary(false);
        for (int i = 0; i < 6; ++i)
            run.store.addPreset(Preset::make(
                { .name = QStringLiteral("Styl %1").arg(i), .systemPrompt = QStringLiteral("Přepiš text %1 úředně.").arg(i) }));
        QList<TextExpansion> expansions = run.store.textExpansions();
        for (int i = 0; i < 60; ++i)
            expansions.append(TextExpansion(QUuid::createUuid(), QStringLiteral("zkratka%1").arg(i),
                                            QStringLiteral("Dlouhý text číslo %1, ulice Dlouhá %1").arg(i)));
        run.store.setTextExpansions(expansions);
        run.store.saveTextExpansions(false);
        const QList<Preset> presets = run.store.presets();
        QList<WebPresetRule> webRules;
        QList<AppPresetRule> appRules;
        for (int i = 0; i < 20; ++i) {
            webRules.append(WebPresetRule::make(QStringLiteral("web%1.example.cz").arg(i), QStringLiteral("Web %1").arg(i),
                                                presets.at(i % presets.size()).id));
            appRules.append(AppPresetRule::make(QStringLiteral("org.example.App%1").arg(i), QStringLiteral("Aplikace %1").arg(i),
                                                presets.at(i % presets.size()).id));
        }
        run.context.setWebRules(webRules);
        run.context.saveWebRules(false);
        run.context.setRules(appRules);
        run.context.saveAppRules(false);
        run.store.setHoldDelay(1.25);
        run.store.selectPreset(presets.last(), false);
        run.settings->setValue(QStringLiteral("hasCompletedOnboarding"), true);
        run.settings->setValue(DailyBackupService::lastBackupDateKey, clock.now());
        VirtualClock::settle();
        run.store.writePendingLibrary();
        const QByteArray document = backup::encode(backup::makeBackup(false)).value();
        ASSERT_TRUE(QDir().mkpath(folders.backups));
        const QDate today = clock.now().toLocalTime().date();
        for (int day = 0; day < backup::automaticBackupsKept; ++day)
            ASSERT_TRUE(
                backup::writeFile(QDir(folders.backups).filePath(backup::fileName(today.addDays(-day))), document, nullptr));
        run.quit();
    }
};

} // namespace

// The reads of the settings file find its end early, wherever that is: the
// session runs on defaults, the user is told, a word added meanwhile and the
// days that pass write nothing over the file and no backup, and the next
// start reads every key the file holds. A read that reaches the file's real
// end is the whole file.
TEST_F(SettingsReadEndedEarly, LeavesTheFileAndEveryBackupWholeAndTheNextStartReadsEveryKey)
{
    const QTemporaryDir original;
    const ProfileFolders made = foldersIn(original);
    makePopulatedProfile(made);
    const QByteArray settingsFile = contentsOf(made.settings);
    const std::map<QString, QVariant> keys = settingsText::parse(settingsFile);
    const std::map<QString, QByteArray> backups = filesIn(made.backups);
    ASSERT_GT(settingsFile.size(), 200000);
    ASSERT_GE(keys.size(), 10u);
    ASSERT_EQ(backups.size(), std::size_t(backup::automaticBackupsKept));
    const QDateTime start = clock.now();

    const qint64 size = settingsFile.size();
    const qint64 dictionaryAt = settingsFile.indexOf("\ndictionary=");
    ASSERT_GT(dictionaryAt, 0);
    const struct {
        const char* where;
        qint64 endsAt;
    } cuts[] = {
        { "at the start", 0 },
        { "after the first byte", 1 },
        { "inside the dictionary", dictionaryAt + 5000 },
        { "at a line end half-way", settingsFile.indexOf('\n', size / 2) + 1 },
        { "before the last line", settingsFile.lastIndexOf('\n', size - 2) + 1 },
        { "before the last byte", size - 1 },
        { "at the file's own end", size },
    };
    for (const auto& cut : cuts) {
        SCOPED_TRACE(testing::Message() << "the file ends " << cut.where << " (" << cut.endsAt << " of " << size << " bytes)");
        const bool early = cut.endsAt < size;
        clock.setNow(start);
        toasts.toasts.clear();
        const QTemporaryDir home;
        const ProfileFolders folders = foldersIn(home);
        putFile(folders.settings, settingsFile);
        for (const auto& [name, bytes] : backups)
            putFile(QDir(folders.backups).filePath(name), bytes);
        {
            ProgramRun run(
                folders,
                test::Fault {
                    .call = test::Fault::Read, .path = "/Parlen.conf", .times = -1, .room = cut.endsAt, .endOfFile = true });
            run.store.addDictionaryEntry(DictionaryEntry(QUuid::createUuid(), QStringLiteral("nové slovo")));
            run.backUp();
            clock.advanceSeconds(DailyBackupService::backupInterval);
            run.backUp();
            run.quit();
            QStringList titles;
            for (const test::RecordedToasts::Toast& toast : std::as_const(toasts.toasts))
                titles.append(toast.title);
            if (!early) {
                EXPECT_EQ(run.store.dictionary().size(), dictionaryWords + 1);
                EXPECT_FALSE(titles.contains(L(LocalizedString::settingsUnreadableTitle)));
                continue;
            }
            // Told at the start, and the word added is told as not saved.
            EXPECT_TRUE(titles.contains(L(LocalizedString::settingsUnreadableTitle))) << titles.join(u'|').toStdString();
            EXPECT_TRUE(run.notice.reasonFor(UnsavedData::settings).has_value());
        }
        const QByteArray settingsAfter = contentsOf(folders.settings);
        EXPECT_TRUE(settingsAfter == settingsFile)
            << "the settings file was written over: " << settingsAfter.size() << " bytes, " << size << " before";
        const std::map<QString, QByteArray> backupsAfter = filesIn(folders.backups);
        QStringList changed;
        for (const auto& [name, bytes] : backupsAfter)
            if (!backups.contains(name) || backups.at(name) != bytes)
                changed.append(name);
        for (const auto& [name, bytes] : backups)
            if (!backupsAfter.contains(name))
                changed.append(name + QStringLiteral(" (removed)"));
        EXPECT_EQ(changed, QStringList()) << "backups written, replaced or removed";

        const SettingsFileDefaults next(folders.settings);
        EXPECT_FALSE(next.readFailure());
        QStringList unread;
        for (const auto& [key, value] : keys)
            if (next.value(key) != value)
                unread.append(key);
        EXPECT_EQ(unread, QStringList()) << "keys the next start does not read as they were";
    }
}
