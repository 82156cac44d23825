// The settings file when the system fails a read or a write: a file that
// could not be read is never written over, and a write cut short never takes
// the old file's place.
#include "platform/SettingsStore.h"
#include "platform/SettingsText.h"

#include "support/FaultShim.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

using namespace parlen;
using parlen::test::Fault;
using parlen::test::ScopedFault;

namespace {

QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// A file shaped like the program's own: a few keys, some holding large JSON lists.
std::map<QString, QVariant> storedValues(int listSize, QChar fill)
{
    const QString list = QStringLiteral("[{\"id\":\"%1\"}]").arg(QString(listSize, fill));
    return {
        { QStringLiteral("presets"), list },
        { QStringLiteral("dictionary"), list },
        { QStringLiteral("textExpansions"), list },
        { QStringLiteral("hasCompletedOnboarding"), true },
        { QStringLiteral("sync/account"), QStringLiteral("uzivatel@example.com") },
        { QStringLiteral("sync/enabled"), true },
        { QStringLiteral("dictationHistory"), QString(listSize / 2, u'h') },
        { QStringLiteral("language"), QStringLiteral("cs") },
    };
}

void store(SettingsStore& settings, const std::map<QString, QVariant>& values)
{
    for (const auto& [key, value] : values)
        settings.setValue(key, value);
    settings.sync();
}

// The file a store writes for `values` at `path`, as it is on the disk.
QByteArray writtenFile(const QString& path, const std::map<QString, QVariant>& values)
{
    {
        SettingsFileDefaults settings(path);
        store(settings, values);
    }
    return bytesOf(path);
}

// Every value as a fresh store reads it from the file.
std::map<QString, QString> readBack(const QString& path)
{
    const SettingsFileDefaults settings(path);
    EXPECT_FALSE(settings.readFailure());
    std::map<QString, QString> found;
    for (const auto& [key, value] : storedValues(1, u'x'))
        found[key] = settings.value(key).value_or(QVariant()).toString();
    return found;
}

std::map<QString, QString> asText(const std::map<QString, QVariant>& values)
{
    std::map<QString, QString> text;
    for (const auto& [key, value] : values)
        text[key] = value.toString();
    return text;
}

struct WriteOutcomes {
    std::mutex mutex;
    QList<std::pair<bool, int>> told;
    void listen(SettingsStore& settings)
    {
        settings.setWriteListener([this](bool written, int systemError) {
            std::lock_guard lock(mutex);
            told.append({ written, systemError });
        });
    }
    QList<std::pair<bool, int>> all()
    {
        std::lock_guard lock(mutex);
        return told;
    }
};

} // namespace

// An error on the open (a file of another user: permission denied) or on the
// first read: the store says which file and why, runs on defaults, and writes
// nothing over the file, not even at its end; the next start reads it all.
TEST(UnreadableSettings, AreNeitherReplacedNorWrittenOverAndTheNextStartReadsThemAll)
{
    const Fault faults[] = {
        { .call = Fault::Open, .path = "/Parlen.conf", .error = EACCES, .times = -1 },
        { .call = Fault::Open, .path = "/Parlen.conf", .error = EIO },
        { .call = Fault::Read, .path = "/Parlen.conf", .error = EIO },
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(testing::Message() << "call " << int(fault.call) << ", error " << fault.error);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Parlen/Parlen.conf"));
        const std::map<QString, QVariant> values = storedValues(20000, u'a');
        const QByteArray old = writtenFile(path, values);
        {
            ScopedFault failing(fault);
            SettingsFileDefaults settings(path);
            EXPECT_GT(failing.hits(), 0);
            const std::optional<SettingsStore::ReadFailure> failure = settings.readFailure();
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->path, path);
            EXPECT_EQ(failure->systemError, fault.error);
            EXPECT_FALSE(settings.contains(QStringLiteral("presets")));
            // The session's changes stay in memory.
            settings.setValue(QStringLiteral("language"), QStringLiteral("en"));
            settings.setValue(QStringLiteral("presets"), QStringLiteral("[]"));
            settings.remove(QStringLiteral("sync"));
            settings.sync();
            EXPECT_EQ(settings.string(QStringLiteral("language")), QStringLiteral("en"));
        }
        EXPECT_EQ(bytesOf(path), old);
        EXPECT_EQ(QDir(dir.filePath(QStringLiteral("Parlen"))).entryList(QDir::Files | QDir::Hidden),
                  QStringList { QStringLiteral("Parlen.conf") });
        EXPECT_EQ(readBack(path), asText(values));
    }
}

// The last buffer of the written file gets no byte (a disk without room, an
// input/output error): the old file stays whole, the failure is told with
// its reason, and the next write, with the fault gone, puts all of it there.
TEST(SettingsWriteCutShort, AtItsLastBufferKeepsTheOldFileAndIsTold)
{
    struct Case {
        int error;
        bool zeroWrite;
        bool atALineEnd;
    };
    for (const Case c : { Case { ENOSPC, true, true }, Case { EIO, true, true }, Case { ENOSPC, false, true },
                          Case { EIO, false, false }, Case { EDQUOT, false, true } }) {
        SCOPED_TRACE(testing::Message() << "error " << c.error << (c.zeroWrite ? ", a write of 0 bytes" : "")
                                        << (c.atALineEnd ? ", cut at a line end" : ""));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Parlen/Parlen.conf"));
        const std::map<QString, QVariant> oldValues = storedValues(3000, u'a');
        const std::map<QString, QVariant> newValues = storedValues(5000, u'b');
        const QByteArray old = writtenFile(path, oldValues);
        // The bytes the new values make, to cut them where the last buffer begins.
        const QTemporaryDir elsewhere;
        const QByteArray whole = writtenFile(elsewhere.filePath(QStringLiteral("Parlen.conf")), newValues);
        ASSERT_TRUE(whole.endsWith('\n'));
        const qsizetype room = c.atALineEnd ? whole.lastIndexOf('\n', whole.size() - 2) + 1 : whole.size() - 10;

        SettingsFileDefaults settings(path);
        WriteOutcomes outcomes;
        outcomes.listen(settings);
        // Every write into the file's folder (Qt's own writes there name only the folder).
        const std::string folder = QFile::encodeName(QFileInfo(path).path()).toStdString();
        {
            // No write gets a byte while the values are set one by one: a write the store starts between two of
            // them would hold only some of the new values, and fit before the cut.
            ScopedFault noRoom(
                { .call = Fault::Write, .path = folder, .error = c.error, .times = -1, .room = 0, .zeroWrite = c.zeroWrite });
            store(settings, newValues);
        }
        {
            ScopedFault failing(
                { .call = Fault::Write, .path = folder, .error = c.error, .times = -1, .room = room, .zeroWrite = c.zeroWrite });
            settings.sync();
            EXPECT_GT(failing.hits(), 0);
        }
        EXPECT_EQ(bytesOf(path), old);
        const QList<std::pair<bool, int>> told = outcomes.all();
        ASSERT_FALSE(told.isEmpty());
        EXPECT_FALSE(told.last().first);
        if (c.zeroWrite)
            EXPECT_NE(told.last().second, 0);
        else
            EXPECT_EQ(told.last().second, c.error);

        settings.sync();
        EXPECT_EQ(outcomes.all().last(), std::pair(true, 0));
        EXPECT_EQ(bytesOf(path), whole);
        EXPECT_EQ(readBack(path), asText(newValues));
    }
}

// A program whose settings could not be read at start changes them and ends:
// the write at its end leaves the file as it was too.
TEST(UnreadableSettings, AreNotWrittenOverAsTheProgramEnds)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Parlen/Parlen.conf"));
    const std::map<QString, QVariant> values = storedValues(20000, u'a');
    const QByteArray old = writtenFile(path, values);
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    test::addFaultShim(environment, { { .call = Fault::Read, .path = "/Parlen.conf", .error = EIO } });
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(PARLEN_SETTINGS_AT_EXIT), { dir.path(), QStringLiteral("50") });
    ASSERT_TRUE(program.waitForStarted(30000));
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(program.readAllStandardError().contains("[fault shim] read"));
    EXPECT_EQ(bytesOf(path), old);
    EXPECT_EQ(readBack(path), asText(values));
}

// A read that returns part of the file and then fails (a home on the network
// or on FUSE): wherever it is cut, the start either reads every key or runs on
// defaults and leaves the file byte for byte, and the next start reads it all.
// The cuts range from the first byte to past the file's end, where a second
// read of the file would begin.
TEST(SettingsReadCutShort, IsNeverTakenForTheWholeFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Parlen/Parlen.conf"));
    const std::map<QString, QVariant> values = storedValues(50000, u'a');
    const qint64 size = writtenFile(path, values).size();
    ASSERT_GT(size, 150000);
    for (const qint64 room : { qint64(0), qint64(1000), size / 2, size - 1, size, size + 1000, size + 100000 }) {
        SCOPED_TRACE(testing::Message() << room << " of " << size << " bytes read before the error");
        const QByteArray old = writtenFile(path, values);
        std::unique_ptr<SettingsFileDefaults> settings;
        {
            ScopedFault cut({ .call = Fault::Read, .path = "/Parlen.conf", .error = EIO, .room = room });
            settings = std::make_unique<SettingsFileDefaults>(path);
        }
        const bool unread = settings->readFailure().has_value();
        // A change of the session, saved unless the file could not be read.
        settings->setValue(QStringLiteral("sessionChange"), QStringLiteral("made"));
        settings->sync();
        settings.reset();
        if (unread)
            EXPECT_EQ(bytesOf(path), old);
        EXPECT_EQ(readBack(path), asText(values));
    }
}

// Settings that hold no key (every line a comment) are an empty settings
// file, and an open that a signal interrupted is made again: the start reads
// what the file holds, and the session's changes are saved.
TEST(SettingsRead, OfAFileWithoutKeysOrAfterAnInterruptedOpenIsWhatTheFileHolds)
{
    QTemporaryDir dir;
    const QString comments = dir.filePath(QStringLiteral("comments/Parlen.conf"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(comments).path()));
    {
        QFile file(comments);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("; Parlen's settings\n; kept by hand for now\n\n   ; nothing set yet\n");
    }
    {
        SettingsFileDefaults settings(comments);
        EXPECT_FALSE(settings.readFailure());
        settings.setValue(QStringLiteral("language"), QStringLiteral("en"));
    }
    EXPECT_EQ(SettingsFileDefaults(comments).string(QStringLiteral("language")), QStringLiteral("en"));

    const QString interrupted = dir.filePath(QStringLiteral("interrupted/Parlen.conf"));
    const std::map<QString, QVariant> values = storedValues(3000, u'i');
    writtenFile(interrupted, values);
    {
        ScopedFault signal({ .call = Fault::Open, .path = "/Parlen.conf", .error = EINTR });
        SettingsFileDefaults settings(interrupted);
        EXPECT_EQ(signal.hits(), 1);
        EXPECT_FALSE(settings.readFailure());
        for (const auto& [key, value] : values)
            EXPECT_EQ(settings.value(key).value_or(QVariant()).toString(), value.toString()) << key.toStdString();
        signal.disarm();
        settings.setValue(QStringLiteral("language"), QStringLiteral("sk"));
    }
    EXPECT_EQ(SettingsFileDefaults(interrupted).string(QStringLiteral("language")), QStringLiteral("sk"));
}

// A save killed half-way leaves its copy of the settings beside them (staged,
// or still being written): the next start removes it and reads the settings
// as they were, whether or not it can save.
TEST(SettingsSaveKilled, LeavesNoCopyBehindAfterTheNextStart)
{
    for (const bool readable : { true, false }) {
        SCOPED_TRACE(readable ? "the next start reads the settings" : "the next start cannot read them");
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("Parlen"));
        const QString path = folder + QStringLiteral("/Parlen.conf");
        const std::map<QString, QVariant> values = storedValues(2000, u'k');
        const QByteArray old = writtenFile(path, values);
        // What the killed save left: its staged copy, and the file it was writing that copy through.
        for (const QString name : { QStringLiteral(".Parlen.conf.writing"), QStringLiteral("..Parlen.conf.writing.Xk3q9Z") }) {
            QFile leftover(folder + u'/' + name);
            ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
            leftover.write(old.left(old.size() / 2));
        }
        {
            std::optional<ScopedFault> unreadable;
            if (!readable)
                unreadable.emplace(Fault { .call = Fault::Read, .path = "/Parlen.conf", .error = EIO });
            const SettingsFileDefaults settings(path);
            EXPECT_EQ(settings.readFailure().has_value(), !readable);
        }
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("Parlen.conf") });
        EXPECT_EQ(bytesOf(path), old);
        EXPECT_EQ(readBack(path), asText(values));
    }
}

// The user sets a value again while the save of their earlier change is
// being written, over a file another program changed meanwhile: the value
// set last is the one read and the one the file ends with, beside the other
// program's change.
TEST(SettingsSavedWhileSetAgain, KeepsTheValueSetLastWithTheOtherProgramsChange)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Parlen.conf"));
    const QString language = QStringLiteral("language");
    {
        SettingsFileDefaults settings(path);
        settings.setValue(language, QStringLiteral("cs"));
        settings.setValue(QStringLiteral("holdDelay"), QStringLiteral("1.0"));
        settings.sync();
        // As a save writes its copy, the user picks another language.
        std::atomic<bool> setAgain { false };
        test::ScopedWatch writing(Fault::Open, ".Parlen.conf.writing", [&](const std::string&) {
            if (!setAgain.exchange(true))
                settings.setValue(language, QStringLiteral("en"));
        });
        // Another program adds a key of its own and puts its file in place.
        std::map<QString, QVariant> theirs = settingsText::parse(bytesOf(path));
        theirs[QStringLiteral("theirs")] = QStringLiteral("kept");
        QFile other(path + QStringLiteral(".other"));
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write(settingsText::format(theirs));
        other.close();
        ASSERT_EQ(::rename(QFile::encodeName(other.fileName()).constData(), QFile::encodeName(path).constData()), 0);
        // The save of this change is the one the user's next change comes during.
        settings.setValue(language, QStringLiteral("sk"));
        settings.sync();
        ASSERT_TRUE(setAgain);
        EXPECT_EQ(settings.string(language, {}), QStringLiteral("en")) << "the language set last is not the one read";
        settings.sync();
    }
    const SettingsFileDefaults next(path);
    EXPECT_EQ(next.string(language, {}), QStringLiteral("en")) << "the language set last did not reach the file";
    EXPECT_EQ(next.string(QStringLiteral("theirs"), {}), QStringLiteral("kept")) << "the other program's change was lost";
    EXPECT_EQ(next.string(QStringLiteral("holdDelay"), {}), QStringLiteral("1.0"));
}
