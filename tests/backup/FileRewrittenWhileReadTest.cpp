// Another program writes the settings file or the history while the program
// starts, or changes the settings file after the start: a copy that arrives
// in pieces after the file was cut to nothing (the shell's ">" and a network
// copy), an empty file completed later (cp), a rewrite in place at the same
// size (dd conv=notrunc), a file put in its place (mv). The program takes the
// file only as it is once the other program is done: its settings,
// dictionary, expansions and records are the other program's complete copy,
// the file and every backup hold that copy with the program's own later
// changes on it, and nothing is set aside.
//
// The other program acts at the exact moment of the program's open, read or
// close of the file, through the fault shim; then it goes on one piece of its
// copy at a time, at each later open or close of the file and whenever the
// program waits for the file to settle (the time that wait lets pass), until
// its copy is complete.
#include "sync/backup/BackupExporter.h"

#include "BackupEnvironment.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/DiskFullNotice.h"
#include "platform/SettingsText.h"

#include "support/FaultShim.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

using namespace parlen;

namespace rewritten {

struct Folders {
    QString settings;
    QString data;
    QString backups;
    QString history() const { return data + QStringLiteral("/") + EncryptedStorage::fileName; }
};

Folders foldersIn(const QTemporaryDir& home)
{
    return { home.filePath(QStringLiteral("config/Parlen/Parlen.conf")), home.filePath(QStringLiteral("data")),
             home.filePath(QStringLiteral("Documents/Parlen/Backups")) };
}

QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

std::map<QString, QByteArray> folderFiles(const QString& folder)
{
    std::map<QString, QByteArray> found;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
        found[name] = bytesOf(dir.filePath(name));
    return found;
}

QStringList namesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// Puts `bytes` at `path`, last modified a day ago: a file the user has had for a while.
void placeOldFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 24 * 3600;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// The other program's writes, in the order it makes them.
enum class Rewrite {
    truncatedThenPieces, // cut to nothing, then the copy in eight pieces
    emptyThenCompleted, // cut to nothing, then the whole copy at once
    sameSizeInPlace, // the copy written over the old bytes in eight pieces, no cut
    replaced, // the copy written beside the file and renamed over it
};

const char* nameOf(Rewrite rewrite)
{
    switch (rewrite) {
    case Rewrite::truncatedThenPieces:
        return "cut to nothing, then the copy in pieces";
    case Rewrite::emptyThenCompleted:
        return "cut to nothing, completed later";
    case Rewrite::sameSizeInPlace:
        return "rewritten in place at the same size";
    case Rewrite::replaced:
        return "replaced by another file";
    }
    return "?";
}

// Another program writing `copy` to `path`, one step at a time.
class OtherProgram {
public:
    OtherProgram(QString path, QByteArray copy, Rewrite rewrite) : m_path(std::move(path)), m_copy(std::move(copy))
    {
        const QByteArray native = QFile::encodeName(m_path);
        // Writes `bytes` at `offset` of the file opened with `flags`.
        const auto writeAt = [native](const QByteArray& bytes, qint64 offset, int flags) {
            const int fd = ::open(native.constData(), O_WRONLY | flags);
            if (fd < 0)
                return;
            qsizetype done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::pwrite(fd, bytes.constData() + done, size_t(bytes.size() - done), off_t(offset + done));
                if (n <= 0)
                    break;
                done += n;
            }
            ::close(fd);
        };
        const qsizetype piece = (m_copy.size() + 7) / 8;
        switch (rewrite) {
        case Rewrite::truncatedThenPieces:
        case Rewrite::sameSizeInPlace:
            for (int i = 0; i < 8; ++i) {
                const QByteArray part = m_copy.mid(i * piece, piece);
                const int flags = i == 0 && rewrite == Rewrite::truncatedThenPieces ? O_TRUNC : 0;
                m_steps.push_back([=] { writeAt(part, i * piece, flags); });
            }
            break;
        case Rewrite::emptyThenCompleted:
            m_steps.push_back([=] { writeAt({}, 0, O_TRUNC); });
            m_steps.push_back([=, copy = m_copy] { writeAt(copy, 0, 0); });
            break;
        case Rewrite::replaced:
            m_steps.push_back([=, path = m_path, copy = m_copy] {
                const QString beside = path + QStringLiteral(".other");
                QFile file(beside);
                if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(copy) == copy.size()) {
                    file.close();
                    ::rename(QFile::encodeName(beside).constData(), native.constData());
                }
            });
            break;
        }
    }

    // The next step, once the program's calls on the file have come to the
    // moment the other program starts at.
    void step()
    {
        std::lock_guard lock(m_mutex);
        // Its own writes are no moment to go on at.
        if (m_stepping || m_next == m_steps.size())
            return;
        m_stepping = true;
        m_steps[m_next++]();
        m_stepping = false;
    }
    // Every step, without waiting for the program's calls.
    void finish()
    {
        while (!done())
            step();
    }
    bool started() const
    {
        std::lock_guard lock(m_mutex);
        return m_next > 0;
    }
    bool done() const
    {
        std::lock_guard lock(m_mutex);
        return m_next == m_steps.size();
    }
    const QByteArray& copy() const { return m_copy; }

private:
    QString m_path;
    QByteArray m_copy;
    std::vector<std::function<void()>> m_steps;
    std::size_t m_next = 0;
    bool m_stepping = false;
    mutable std::recursive_mutex m_mutex;
};

// The moment of the program's calls on the file that the other program starts at.
enum class Moment { atTheOpen, duringTheRead, justAfterTheRead };

const char* nameOf(Moment moment)
{
    switch (moment) {
    case Moment::atTheOpen:
        return "as the program opens it";
    case Moment::duringTheRead:
        return "while the program reads it";
    case Moment::justAfterTheRead:
        return "just after the program read it";
    }
    return "?";
}

// The test's clock, on which a thread that waits for a file to settle lets
// the other program go on (the time such a wait lets pass).
class SettlingClock : public Clock {
public:
    explicit SettlingClock(VirtualClock& base) : m_base(base) { }
    QDateTime now() const override { return m_base.now(); }
    Milliseconds monotonic() const override { return m_base.monotonic(); }
    Timer singleShot(Milliseconds delay, QObject* context, std::function<void()> callback) override
    {
        return m_base.singleShot(delay, context, std::move(callback));
    }
    Timer repeating(Milliseconds interval, QObject* context, std::function<void()> callback) override
    {
        return m_base.repeating(interval, context, std::move(callback));
    }
    void holdThread(Milliseconds) const override
    {
        std::function<void()> action;
        {
            std::lock_guard lock(m_mutex);
            action = m_whileHeld;
        }
        if (action)
            action();
    }
    void setWhileHeld(std::function<void()> action)
    {
        std::lock_guard lock(m_mutex);
        m_whileHeld = std::move(action);
    }

private:
    VirtualClock& m_base;
    mutable std::mutex m_mutex;
    std::function<void()> m_whileHeld;
};

// The other program at work on `path`: its first step comes at `moment` of
// the program's first read, each later one at the program's next open or
// close of the file, or wait for it to settle.
class WritingWhileRead {
public:
    WritingWhileRead(OtherProgram& other, const QString& path, Moment moment, SettlingClock& clock)
        : m_other(other)
        , m_path(QFile::encodeName(path).toStdString())
        , m_moment(moment)
        , m_clock(clock)
        , m_opens(test::Fault::Open, m_path, [this](const std::string& path) { at(Moment::atTheOpen, path); })
        , m_reads(test::Fault::Read, m_path, [this](const std::string& path) { at(Moment::duringTheRead, path); })
        , m_closes(test::Fault::Close, m_path, [this](const std::string& path) { at(Moment::justAfterTheRead, path); })
    {
        m_clock.setWhileHeld([this] {
            if (m_other.started())
                m_other.step();
        });
    }
    ~WritingWhileRead() { m_clock.setWhileHeld({}); }

private:
    void at(Moment moment, const std::string& path)
    {
        // The file itself, not the copies written beside it.
        if (path != m_path && path.rfind(m_path + " (deleted)", 0) != 0)
            return;
        if (m_other.started() ? moment != Moment::duringTheRead : moment == m_moment)
            m_other.step();
    }

    OtherProgram& m_other;
    std::string m_path;
    Moment m_moment;
    SettlingClock& m_clock;
    test::ScopedWatch m_opens;
    test::ScopedWatch m_reads;
    test::ScopedWatch m_closes;
};

// One start of the program on a profile: the settings store reads the file,
// the state store starts and reads the history, the rules and the daily
// backup run; what could not be read or saved is told.
struct Program {
    explicit Program(const Folders& folders)
        : log(std::make_unique<test::LogCapture>())
        , settings(std::make_unique<SettingsFileDefaults>(folders.settings))
        , storage(folders.data)
        , daily(folders.backups)
    {
        DiskFullNotice::watchSettings();
        store.start();
        // The start-up load of the history has come to its end, whatever it found.
        EXPECT_TRUE(test::waitUntil(
            [this] { return store.isHistoryLoaded() || log->contains(QStringLiteral("[AppState] ❌ Failed to load history")); }));
        context.start();
        VirtualClock::settle();
    }
    ~Program() { settings->setWriteListener({}); }

    void backUp()
    {
        daily.performBackupIfNeeded();
        EXPECT_TRUE(test::waitUntil([&] { return !daily.isWriting(); }, 60000));
    }
    void quit()
    {
        VirtualClock::settle();
        store.writePendingLibrary();
        store.flushPendingWrites();
        QCoreApplication::sendPostedEvents();
        settings->sync();
    }

    std::unique_ptr<test::LogCapture> log;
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

// What a profile holds, as the program reads it.
struct Contents {
    QStringList words;
    QStringList expansions;
    QStringList records;
};

Contents contentsOf(const AppState& store)
{
    Contents contents;
    for (const DictionaryEntry& entry : store.dictionary())
        contents.words.append(entry.word);
    for (const TextExpansion& expansion : store.textExpansions())
        contents.expansions.append(expansion.triggerPhrase);
    for (const DictationRecord& record : store.history())
        contents.records.append(record.originalText);
    return contents;
}

// The words and expansions of a backup file.
Contents contentsOfBackup(const QString& path)
{
    Contents contents;
    const Outcome<FullBackupData> read = backup::decode(bytesOf(path));
    if (!read.ok())
        return contents;
    for (const DictionaryEntry& entry : read.value().settings.dictionary.value_or(QList<DictionaryEntry>()))
        contents.words.append(entry.word);
    for (const TextExpansion& expansion : read.value().settings.textExpansions.value_or(QList<TextExpansion>()))
        contents.expansions.append(expansion.triggerPhrase);
    return contents;
}

QStringList changedKeys(const std::map<QString, QVariant>& expected, const std::map<QString, QVariant>& found)
{
    QStringList keys;
    for (const auto& [key, value] : expected)
        if (!found.contains(key) || found.at(key) != value)
            keys.append(key);
    for (const auto& [key, value] : found)
        if (!expected.contains(key))
            keys.append(key + QStringLiteral(" (added)"));
    return keys;
}

} // namespace rewritten

using namespace rewritten;

class FileRewrittenWhileRead : public ::testing::Test, protected test::QuietStoreServices {
protected:
    MemorySecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    test::RecordedToasts toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
    FakeApplicationWorkspace workspace;
    ScopedInstall<ApplicationWorkspace> installWorkspace { workspace };
    FakeAccessibility accessibility;
    ScopedInstall<Accessibility> installAccessibility { accessibility };
    SettlingClock settling { clock };
    ScopedInstall<Clock> installSettling { settling };

    static constexpr int words = 1500;
    static constexpr int records = 40;

    QTemporaryDir made;
    Folders profile = foldersIn(made);
    QByteArray settingsFile;
    QByteArray historyFile;
    std::map<QString, QByteArray> backups;
    QDateTime start;

    // A user of some standing: a large dictionary, presets, expansions and
    // rules of their own, 40 records, onboarding done, today's backup made,
    // and the daily backups of the last month.
    void SetUp() override
    {
        {
            Program run(profile);
            QList<DictionaryEntry> dictionary;
            for (int i = 0; i < words; ++i)
                dictionary.append(DictionaryEntry(QUuid::createUuid(), QStringLiteral("slovo%1 Příliš žluťoučký kůň").arg(i)));
            run.store.setDictionary(dictionary);
            run.store.saveDictionary(false);
            QList<TextExpansion> expansions = run.store.textExpansions();
            for (int i = 0; i < 60; ++i)
                expansions.append(TextExpansion(QUuid::createUuid(), QStringLiteral("zkratka%1").arg(i),
                                                QStringLiteral("Dlouhý text číslo %1").arg(i)));
            run.store.setTextExpansions(expansions);
            run.store.saveTextExpansions(false);
            for (int i = 0; i < 3; ++i)
                run.store.addPreset(Preset::make(
                    { .name = QStringLiteral("Styl %1").arg(i), .systemPrompt = QStringLiteral("Přepiš text %1.").arg(i) }));
            run.store.setHoldDelay(1.25);
            for (int i = 0; i < records; ++i)
                run.store.addRecord(DictationRecord(QUuid::createUuid(), clock.now().addSecs(-60 * i),
                                                    QStringLiteral("záznam %1 z porady").arg(i, 2, 10, QLatin1Char('0')),
                                                    QStringLiteral("Záznam."), std::nullopt, 1.0));
            run.settings->setValue(QStringLiteral("hasCompletedOnboarding"), true);
            run.settings->setValue(DailyBackupService::lastBackupDateKey, clock.now());
            VirtualClock::settle();
            run.store.writePendingLibrary();
            run.quit();
            const QByteArray document = backup::encode(backup::makeBackup(false)).value();
            ASSERT_TRUE(QDir().mkpath(profile.backups));
            const QDate today = clock.now().toLocalTime().date();
            for (int day = 0; day < backup::automaticBackupsKept; ++day)
                ASSERT_TRUE(
                    backup::writeFile(QDir(profile.backups).filePath(backup::fileName(today.addDays(-day))), document, nullptr));
        }
        settingsFile = bytesOf(profile.settings);
        historyFile = bytesOf(profile.history());
        backups = folderFiles(profile.backups);
        ASSERT_GT(settingsFile.size(), 100000);
        ASSERT_GT(historyFile.size(), 1000);
        ASSERT_EQ(backups.size(), std::size_t(backup::automaticBackupsKept));
        start = clock.now();
        toasts.toasts.clear();
    }

    // A fresh copy of the profile, its files a day old.
    Folders copyOfProfile(const QTemporaryDir& home)
    {
        const Folders folders = foldersIn(home);
        placeOldFile(folders.settings, settingsFile);
        placeOldFile(folders.history(), historyFile);
        for (const auto& [name, bytes] : backups)
            placeOldFile(QDir(folders.backups).filePath(name), bytes);
        return folders;
    }

    // The other program's copy of the settings: every expansion changed, and
    // every word of the dictionary with `dictionaryToo`; the same size.
    QByteArray otherSettings(bool dictionaryToo) const
    {
        QByteArray copy = settingsFile;
        if (dictionaryToo)
            copy.replace("slovo", "heslo");
        copy.replace("zkratka", "ZKRATKA");
        EXPECT_EQ(copy.size(), settingsFile.size());
        return copy;
    }

    // The other program's copy of the history: every record's text changed, the same size.
    QByteArray otherHistory(Program& run) const
    {
        QList<DictationRecord> changed = run.store.history();
        for (DictationRecord& record : changed)
            record.originalText.replace(QStringLiteral("porady"), QStringLiteral("PORADY"));
        HistoryStorageError error { HistoryStorageError::Kind::encryptionFailed, {} };
        const std::optional<QByteArray> box = run.storage.sealHistory(changed, &error);
        EXPECT_TRUE(box.has_value());
        return box.value_or(QByteArray());
    }

    QStringList toastTitles() const
    {
        QStringList titles;
        for (const test::RecordedToasts::Toast& toast : std::as_const(toasts.toasts))
            titles.append(toast.title + QStringLiteral(": ") + toast.message);
        return titles;
    }

    // Backups other than `made` are as they were; `made` holds `expected`.
    void expectBackups(const Folders& folders, const std::optional<QString>& made, const Contents& expected)
    {
        const std::map<QString, QByteArray> after = folderFiles(folders.backups);
        QStringList changed;
        for (const auto& [name, bytes] : after)
            if (name != made && (!backups.contains(name) || backups.at(name) != bytes))
                changed.append(name);
        EXPECT_EQ(changed, QStringList()) << "backups written from something other than the file";
        if (!made)
            return;
        ASSERT_TRUE(after.contains(*made)) << "no backup made";
        const Contents inBackup = contentsOfBackup(QDir(folders.backups).filePath(*made));
        EXPECT_EQ(inBackup.words, expected.words) << "the backup's dictionary is not the file's";
        EXPECT_EQ(inBackup.expansions, expected.expansions) << "the backup's expansions are not the file's";
    }
};

namespace {

const Rewrite inPlaceRewrites[] = { Rewrite::truncatedThenPieces, Rewrite::emptyThenCompleted, Rewrite::sameSizeInPlace };
const Moment moments[] = { Moment::atTheOpen, Moment::duringTheRead, Moment::justAfterTheRead };

} // namespace

// The settings file rewritten in place as the program starts: the program
// runs on the other program's complete copy, never on a part of it or the
// defaults; a word added later and a day's backup go onto that copy.
TEST_F(FileRewrittenWhileRead, SettingsAreTheOtherProgramsCompleteCopy)
{
    const QByteArray copy = otherSettings(true);
    const QString today = backup::fileName(start.addSecs(DailyBackupService::backupInterval).toLocalTime().date());
    for (const Rewrite rewrite : inPlaceRewrites) {
        for (const Moment moment : moments) {
            SCOPED_TRACE(testing::Message() << "the settings file " << nameOf(rewrite) << ", starting " << nameOf(moment));
            clock.setNow(start);
            toasts.toasts.clear();
            const QTemporaryDir home;
            const Folders folders = copyOfProfile(home);
            OtherProgram other(folders.settings, copy, rewrite);
            Contents expected;
            {
                std::optional<WritingWhileRead> writing(std::in_place, other, folders.settings, moment, settling);
                Program run(folders);
                // What the settings writer may be doing with the file is done before the other program leaves.
                run.settings->sync();
                writing.reset();
                // The program read the file until the other program was done with it.
                EXPECT_TRUE(other.done()) << "the program took the settings before the other program's copy was complete";
                other.finish();
                Contents read = contentsOf(run.store);
                EXPECT_EQ(read.words.filter(QStringLiteral("heslo")).size(), words)
                    << "the dictionary read is not the other program's: " << read.words.filter(QStringLiteral("slovo")).size()
                    << " old words";
                EXPECT_EQ(read.expansions.filter(QStringLiteral("ZKRATKA")).size(), 60)
                    << "the expansions read are not the other program's";
                EXPECT_EQ(run.store.holdDelay(), 1.25);
                run.store.addDictionaryEntry(DictionaryEntry(QUuid::createUuid(), QStringLiteral("nové slovo")));
                clock.advanceSeconds(DailyBackupService::backupInterval);
                run.backUp();
                run.quit();
                expected = contentsOf(run.store);
                EXPECT_FALSE(toastTitles().join(u'|').contains(L(LocalizedString::settingsUnreadableTitle)))
                    << toastTitles().join(u'|').toStdString();
            }
            const std::map<QString, QVariant> inFile = settingsText::parse(bytesOf(folders.settings));
            QStringList changed = changedKeys(settingsText::parse(copy), inFile);
            changed.removeAll(QStringLiteral("dictionary"));
            changed.removeAll(DailyBackupService::lastBackupDateKey);
            EXPECT_EQ(changed, QStringList()) << "keys of the other program's copy lost in the file";
            const Program next(folders);
            EXPECT_EQ(contentsOf(next.store).words, expected.words) << "the file's dictionary is not the program's";
            EXPECT_TRUE(expected.words.contains(QStringLiteral("nové slovo")));
            expectBackups(folders, today, expected);
            EXPECT_EQ(namesIn(QFileInfo(folders.settings).path()), QStringList { QStringLiteral("Parlen.conf") })
                << "files set aside beside the settings";
        }
    }
}

// The history rewritten in place as the program starts: the program loads
// the other program's complete copy, and nothing is set aside.
TEST_F(FileRewrittenWhileRead, HistoryIsTheOtherProgramsCompleteCopy)
{
    QByteArray copy;
    QStringList copyRecords;
    {
        const QTemporaryDir home;
        Program run(copyOfProfile(home));
        copy = otherHistory(run);
        for (const DictationRecord& record : run.store.history())
            copyRecords.append(QString(record.originalText).replace(QStringLiteral("porady"), QStringLiteral("PORADY")));
    }
    ASSERT_EQ(copy.size(), historyFile.size());
    for (const Rewrite rewrite : inPlaceRewrites) {
        for (const Moment moment : moments) {
            SCOPED_TRACE(testing::Message() << "the history " << nameOf(rewrite) << ", starting " << nameOf(moment));
            clock.setNow(start);
            toasts.toasts.clear();
            const QTemporaryDir home;
            const Folders folders = copyOfProfile(home);
            OtherProgram other(folders.history(), copy, rewrite);
            {
                std::optional<WritingWhileRead> writing(std::in_place, other, folders.history(), moment, settling);
                Program run(folders);
                writing.reset();
                EXPECT_TRUE(other.done()) << "the program took the history before the other program's copy was complete";
                other.finish();
                EXPECT_TRUE(run.store.isHistoryLoaded()) << "the history was not loaded";
                EXPECT_EQ(contentsOf(run.store).records, copyRecords) << "the records loaded are not the other program's";
                EXPECT_EQ(toastTitles().filter(L(LocalizedString::error)), QStringList())
                    << "the user was told of a history that was only being written";
                run.quit();
            }
            EXPECT_EQ(namesIn(folders.data).filter(QStringLiteral("unreadable")), QStringList()) << "history set aside";
            const Program next(folders);
            EXPECT_EQ(contentsOf(next.store).records, copyRecords) << "the next start does not load the other program's records";
        }
    }
}

// Another program changes the settings file after the program has read it:
// the program's next save applies its own change to the file as it is then,
// and takes the other program's values; no backup is made from what the
// program read before, and the next start reads it all.
TEST_F(FileRewrittenWhileRead, ChangesAfterTheReadAreKeptBySaves)
{
    const QByteArray copy = otherSettings(false);
    const Rewrite rewrites[] = { Rewrite::replaced, Rewrite::sameSizeInPlace, Rewrite::truncatedThenPieces };
    const QString today = backup::fileName(start.addSecs(DailyBackupService::backupInterval).toLocalTime().date());
    for (const Rewrite rewrite : rewrites) {
        SCOPED_TRACE(testing::Message() << "the settings file " << nameOf(rewrite) << " after the start");
        clock.setNow(start);
        toasts.toasts.clear();
        const QTemporaryDir home;
        const Folders folders = copyOfProfile(home);
        OtherProgram other(folders.settings, copy, rewrite);
        {
            Program run(folders);
            // The program's own writes of the start are done before the other program begins.
            run.quit();
            other.step();
            std::optional<WritingWhileRead> writing(std::in_place, other, folders.settings, Moment::atTheOpen, settling);
            run.store.addDictionaryEntry(DictionaryEntry(QUuid::createUuid(), QStringLiteral("nové slovo")));
            run.store.setHoldDelay(0.75);
            clock.advanceSeconds(DailyBackupService::backupInterval);
            run.quit();
            writing.reset();
            other.finish();
            run.backUp();
            run.quit();
            EXPECT_EQ(run.settings->string(QStringLiteral("textExpansions")),
                      settingsText::parse(copy)["textExpansions"].toString())
                << "the program does not read the other program's expansions";
            EXPECT_FALSE(run.notice.reasonFor(UnsavedData::settings).has_value()) << "a change of the program was not saved";
        }
        std::map<QString, QVariant> expected = settingsText::parse(copy);
        const std::map<QString, QVariant> inFile = settingsText::parse(bytesOf(folders.settings));
        QStringList changed = changedKeys(expected, inFile);
        EXPECT_EQ(changed, (QStringList { QStringLiteral("dictionary"), QStringLiteral("holdDelay") }))
            << "the file lost the other program's change or the program's own";
        const Program next(folders);
        const Contents read = contentsOf(next.store);
        EXPECT_EQ(read.expansions.filter(QStringLiteral("ZKRATKA")).size(), 60) << "the other program's expansions were lost";
        EXPECT_TRUE(read.words.contains(QStringLiteral("nové slovo"))) << "the program's own word was lost";
        EXPECT_EQ(next.store.holdDelay(), 0.75);
        expectBackups(folders, std::nullopt, {});
    }
}

// Another program that keeps rewriting the settings file while the program
// saves: the user is told the change was not saved and why, and the file
// stays the other program's.
TEST_F(FileRewrittenWhileRead, AFileThatKeepsChangingIsNotWrittenOver)
{
    const QByteArray copies[] = { otherSettings(false), otherSettings(true) };
    const QTemporaryDir home;
    const Folders folders = copyOfProfile(home);
    const QByteArray native = QFile::encodeName(folders.settings);
    std::atomic<int> rewrites { 0 };
    const auto rewrite = [&] {
        const QByteArray& copy = copies[rewrites++ % 2];
        const int fd = ::open(native.constData(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, copy.constData(), size_t(copy.size()), 0), copy.size());
        ::close(fd);
    };
    {
        Program run(folders);
        run.quit();
        rewrite();
        struct stat otherFile { };
        ASSERT_EQ(::stat(native.constData(), &otherFile), 0);
        test::ScopedWatch opens(test::Fault::Open, native.toStdString(), [&](const std::string& path) {
            if (path == native.toStdString())
                rewrite();
        });
        settling.setWhileHeld(rewrite);
        run.store.setHoldDelay(0.75);
        run.settings->sync();
        EXPECT_EQ(run.notice.reasonFor(UnsavedData::settings), std::optional<int>(EBUSY))
            << "the user was not told that the hold delay was not saved";
        // The other program writes in place: a write of the program's own would have put another file there.
        struct stat now { };
        ASSERT_EQ(::stat(native.constData(), &now), 0);
        EXPECT_EQ(now.st_ino, otherFile.st_ino) << "the program wrote over the other program's file";
        // (The test's own read is one more moment for the other program.)
        const QByteArray inFile = bytesOf(folders.settings);
        const int rewritten = rewrites;
        EXPECT_TRUE(inFile == copies[(rewritten - 1) % 2]) << "the file is not the other program's";
        settling.setWhileHeld({});
    }
}

// Another program that keeps rewriting the history as the program starts,
// from the moment the file is opened, or from just after the history was read
// (as the program goes on to the records kept beside it): the user is told
// why the history could not be read, nothing is set aside or written over,
// and once the other program is done the next start loads what it left.
TEST_F(FileRewrittenWhileRead, AHistoryThatKeepsChangingIsToldAndNotSetAside)
{
    QByteArray copy;
    QStringList ownRecords;
    QStringList copyRecords;
    {
        const QTemporaryDir home;
        Program run(copyOfProfile(home));
        copy = otherHistory(run);
        for (const DictationRecord& record : run.store.history()) {
            ownRecords.append(record.originalText);
            copyRecords.append(QString(record.originalText).replace(QStringLiteral("porady"), QStringLiteral("PORADY")));
        }
    }
    ASSERT_EQ(copy.size(), historyFile.size());
    const QByteArray copies[] = { copy, historyFile };
    enum class Begins { atTheOpen, afterTheRead };
    for (const Begins begins : { Begins::atTheOpen, Begins::afterTheRead }) {
        SCOPED_TRACE(begins == Begins::atTheOpen ? "the other program begins as the history is opened"
                                                 : "the other program begins once the history was read");
        clock.setNow(start);
        toasts.toasts.clear();
        const QTemporaryDir home;
        const Folders folders = copyOfProfile(home);
        // Records an earlier session kept beside the history, which the program reads after it.
        const QString kept = folders.history() + QStringLiteral(".pending-1");
        placeOldFile(kept, QByteArray(64, 'k'));
        const std::string native = QFile::encodeName(folders.history()).toStdString();
        std::atomic<int> rewrites { 0 };
        std::atomic<bool> begun { false };
        // Each rewrite puts the other copy in place of the file's bytes.
        const auto rewrite = [&] {
            const QByteArray& next = copies[rewrites++ % 2];
            const int fd = ::open(native.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::pwrite(fd, next.constData(), size_t(next.size()), 0), next.size());
            ::close(fd);
        };
        const auto onTheHistory = [&](const std::string& path) {
            if (path == native && (begun || begins == Begins::atTheOpen)) {
                begun = true;
                rewrite();
            }
        };
        {
            test::ScopedWatch opens(test::Fault::Open, native, onTheHistory);
            test::ScopedWatch closes(test::Fault::Close, native, onTheHistory);
            test::ScopedWatch keptOpens(test::Fault::Open, QFile::encodeName(kept).toStdString(), [&](const std::string&) {
                if (begins == Begins::afterTheRead && !begun.exchange(true))
                    rewrite();
            });
            settling.setWhileHeld([&] {
                if (begun)
                    rewrite();
            });
            Program run(folders);
            EXPECT_TRUE(begun.load());
            EXPECT_FALSE(run.store.isHistoryLoaded()) << "a history that kept changing was taken";
            EXPECT_TRUE(toastTitles().join(u'|').contains(L(LocalizedString::fileReasonBeingChanged)))
                << "the user was not told why the history could not be read: " << toastTitles().join(u'|').toStdString();
            run.quit();
            settling.setWhileHeld({});
        }
        ASSERT_GT(rewrites.load(), 0);
        EXPECT_EQ(namesIn(folders.data).filter(QStringLiteral("unreadable")), QStringList()) << "history set aside";
        const bool theirsLast = (rewrites - 1) % 2 == 0;
        EXPECT_TRUE(bytesOf(folders.history()) == copies[(rewrites - 1) % 2]) << "the other program's file was written over";
        const Program next(folders);
        EXPECT_EQ(contentsOf(next.store).records, theirsLast ? copyRecords : ownRecords)
            << "the next start does not load what the other program left";
    }
}
