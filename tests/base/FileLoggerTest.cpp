#include "base/Clock.h"
#include "base/Log.h"

#include "support/FileMode.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimeZone>

#include <cstdio>
#include <functional>
#include <sys/time.h>
#include <unistd.h>

using namespace parlen;
using namespace std::chrono_literals;

namespace {

class FileLoggerTest : public ::testing::Test {
protected:
    // 2025-03-01 14:05:09.123 in Prague.
    VirtualClock clock { QDateTime(QDate(2025, 3, 1), QTime(14, 5, 9, 123), QTimeZone("Europe/Prague")) };
    ScopedInstall<Clock> installClock { clock };
    QTemporaryDir root;
    QString dir() const { return root.filePath(QStringLiteral("state/Parlen/logs")); }

    static QString read(const QString& path)
    {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }
    // What `work` prints to standard output.
    static QString printedBy(const std::function<void()>& work)
    {
        QTemporaryFile out;
        if (!out.open())
            return QStringLiteral("(no file to catch standard output)");
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        ::dup2(out.handle(), STDOUT_FILENO);
        work();
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        out.seek(0);
        return QString::fromUtf8(out.readAll());
    }
    static void makeFile(const QString& path, qint64 size, int ageDays)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size));
        f.close();
        // No birth time can be set; with ext4/overlay the birth time is now, so
        // the age test below relies on the modification-time fallback only when
        // the file system reports no birth time.
        const time_t when = time(nullptr) - time_t(ageDays) * 86400;
        struct timeval times[2] = { { when, 0 }, { when, 0 } };
        utimes(QFile::encodeName(path).constData(), times);
    }
};

} // namespace

TEST_F(FileLoggerTest, LineFormat)
{
    const QDateTime t = clock.now().toLocalTime();
    struct Case {
        QString message;
        std::optional<LogCategory> category;
        QString expected;
    } cases[] = {
        { QStringLiteral("[AppState] hi"), std::nullopt, QStringLiteral("[14:05:09.123] [AppState] hi") },
        { QStringLiteral("x"), LogCategory::error, QStringLiteral("[14:05:09.123] [ERROR] x") },
        { QString(), std::nullopt, QStringLiteral("[14:05:09.123] ") },
        { QStringLiteral("a\nb"), LogCategory::dictation, QStringLiteral("[14:05:09.123] [DICTATION] a\nb") },
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileLogger::formatLine(t, c.message, c.category), c.expected);
    EXPECT_EQ(logCategoryFromRawValue(QStringLiteral("NETWORK")), LogCategory::network);
    EXPECT_FALSE(logCategoryFromRawValue(QStringLiteral("network")).has_value());
}

TEST_F(FileLoggerTest, FileHoldsHeaderLinesAndClosingBlock)
{
    FileLogger logger(dir());
    logger.setPrintToStandardOutput(false);
    logger.log(QStringLiteral("before"));
    logger.setEnabled(true);
    logger.setEnabled(true); // no second file
    logger.flush();
    logger.log(QStringLiteral("one"));
    logger.log(QStringLiteral("two\nlines"), LogCategory::recording);
    logger.setEnabled(false);
    logger.setEnabled(false);
    logger.flush();

    const QStringList files = logger.logFiles();
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(QFileInfo(files[0]).fileName(), QStringLiteral("parlen_log_2025-03-01_14-05-09.txt"));
    EXPECT_EQ(test::fileMode(files[0]), 0600);
    EXPECT_EQ(test::fileMode(dir()), 0700);
    const QString rule(80, QLatin1Char('='));
    const QString expected = rule + "\n=== PARLEN LOG FILE ===\n" + rule + "\nStarted:  2025-03-01 13:05:09 +0000\nVersion:  "
        + FileLogger::versionString() + " (Build " + FileLogger::buildString() + ")\nLinux:    "
        + FileLogger::operatingSystemString() + "\n" + rule + "\n[14:05:09.123] one\n[14:05:09.123] [RECORDING] two\nlines\n\n"
        + rule + "\n=== LOG ENDED ===\n=== Time: 2025-03-01 13:05:09 +0000 ===\n" + rule;
    EXPECT_EQ(read(files[0]), expected);
}

TEST_F(FileLoggerTest, SecondFileInTheSameSecondKeepsTheFirst)
{
    FileLogger logger(dir());
    logger.setPrintToStandardOutput(false);
    logger.setEnabled(true);
    logger.flush();
    logger.log(QStringLiteral("first file"));
    logger.setEnabled(false);
    logger.setEnabled(true);
    logger.flush();
    logger.log(QStringLiteral("second file"));
    logger.flush();
    const QStringList names = QDir(dir()).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(names, (QStringList { "parlen_log_2025-03-01_14-05-09.txt", "parlen_log_2025-03-01_14-05-09_2.txt" }));
    EXPECT_TRUE(read(dir() + "/" + names[0]).contains("first file"));
    EXPECT_TRUE(read(dir() + "/" + names[0]).contains("=== LOG ENDED ==="));
    EXPECT_TRUE(read(dir() + "/" + names[1]).contains("second file"));
    EXPECT_FALSE(read(dir() + "/" + names[1]).contains("first file"));
}

TEST_F(FileLoggerTest, LinesLoggedRightAfterSwitchingOnAreKept)
{
    // The worker opens the file a moment later; the lines logged meanwhile
    // belong in it all the same. Repeated, as it is a race with the worker.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        FileLogger logger(dir() + QStringLiteral("/%1").arg(round));
        logger.setPrintToStandardOutput(false);
        logger.setEnabled(true);
        logger.log(QStringLiteral("first line"));
        logger.setEnabled(false);
        logger.setEnabled(true);
        logger.log(QStringLiteral("second file"));
        logger.flush();
        const QStringList files = logger.logFiles();
        ASSERT_EQ(files.size(), 2);
        const QString all = read(files[0]) + read(files[1]);
        EXPECT_TRUE(all.contains(QStringLiteral("] first line\n"))) << all.toStdString();
        EXPECT_TRUE(all.contains(QStringLiteral("] second file\n"))) << all.toStdString();
        EXPECT_EQ(logger.currentLogFile().isEmpty(), false);
    }
}

TEST_F(FileLoggerTest, SessionBlocks)
{
    const QDateTime t = clock.now().toLocalTime();
    const QString rule(80, QLatin1Char('='));
    EXPECT_EQ(FileLogger::sessionStartMessage(t),
              "\n" + rule + "\n=== NEW DICTATION SESSION ===\n=== Started: 2025-03-01 14:05:09 ===\n" + rule);
    // A flag emoji and a decomposed "é" count one character each.
    const QString text = QStringLiteral("🇨🇿 e\u0301");
    EXPECT_EQ(FileLogger::sessionEndMessage(t, true, text, QStringLiteral("boom")),
              "\n" + rule + "\n=== SESSION ENDED ===\n=== Time: 2025-03-01 14:05:09 ===\n=== Status: SUCCESS ✓ ===\n"
                  "=== Transcription: 3 chars ===\n=== Error: boom ===\n" + rule + "\n");
    EXPECT_EQ(FileLogger::sessionEndMessage(t, false, std::nullopt, std::nullopt),
              "\n" + rule + "\n=== SESSION ENDED ===\n=== Time: 2025-03-01 14:05:09 ===\n=== Status: FAILED ✗ ===\n" + rule + "\n");
}

TEST_F(FileLoggerTest, PruningOnCreationLeavesOtherFilesAlone)
{
    QDir().mkpath(dir());
    const qint64 MiB = 1024 * 1024;
    makeFile(dir() + "/a.txt", 60 * MiB, 0); // over the limit on its own
    makeFile(dir() + "/upper.TXT", 60 * MiB, 30);
    makeFile(dir() + "/other.log", 60 * MiB, 30);
    makeFile(dir() + "/.hidden.txt", 60 * MiB, 30);
    clock.setNow(QDateTime::currentDateTime());
    FileLogger logger(dir());
    EXPECT_EQ(QDir(dir()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList { ".hidden.txt", "other.log", "upper.TXT" }));
}

TEST_F(FileLoggerTest, ExactlyTheLimitIsKept)
{
    QDir().mkpath(dir());
    makeFile(dir() + "/a.txt", FileLogger::maxTotalLogBytes / 2, 0);
    makeFile(dir() + "/b.txt", FileLogger::maxTotalLogBytes / 2, 1);
    clock.setNow(QDateTime::currentDateTime());
    FileLogger logger(dir());
    EXPECT_EQ(logger.logFiles().size(), 2);
    EXPECT_EQ(logger.totalLogSize(), FileLogger::maxTotalLogBytes);
}

TEST_F(FileLoggerTest, ClearingWhileOnLeavesOneFreshFile)
{
    FileLogger logger(dir());
    logger.setPrintToStandardOutput(false);
    logger.setEnabled(true);
    logger.flush();
    logger.log(QStringLiteral("old"));
    logger.clearAllLogs();
    logger.flush();
    logger.log(QStringLiteral("new"));
    logger.flush();
    const QStringList files = logger.logFiles();
    ASSERT_EQ(files.size(), 1);
    const QString text = read(files[0]);
    EXPECT_TRUE(text.startsWith(QString(80, QLatin1Char('=')) + "\n=== PARLEN LOG FILE ==="));
    EXPECT_FALSE(text.contains("old"));
    EXPECT_TRUE(text.endsWith("] new\n"));
}

TEST_F(FileLoggerTest, ClearingNoticeComesBeforeTheNewFileNotice)
{
    FileLogger logger(dir());
    logger.setEnabled(true);
    logger.flush();
    // The notices go to standard output only: catch it for the clearing.
    const QString printed = printedBy([&] {
        logger.clearAllLogs();
        logger.flush();
    });
    EXPECT_EQ(printed,
              QStringLiteral("[FileLogger] All logs cleared\n[FileLogger] Started new log file: %1\n")
                  .arg(QFileInfo(logger.currentLogFile()).fileName()));
}

TEST_F(FileLoggerTest, OffWritesNothing)
{
    FileLogger logger(dir());
    logger.setPrintToStandardOutput(false);
    QStringList seen;
    logger.addObserver([&](const QString& line) { seen << line; });
    logger.log(QStringLiteral("only stdout"));
    logger.flush();
    EXPECT_TRUE(logger.logFiles().isEmpty());
    EXPECT_EQ(seen, QStringList { "[14:05:09.123] only stdout" });
}

TEST(FileLoggerPruning, SelectsByAgeThenByTotalSizeNewestFirst)
{
    const QDateTime now(QDate(2025, 3, 10), QTime(12, 0), Qt::LocalTime);
    const qint64 MiB = 1024 * 1024;
    auto at = [&](double daysAgo) { return std::optional<QDateTime>(now.addSecs(qint64(-daysAgo * 86400))); };
    using F = FileLogger::FileFacts;
    struct Case {
        const char* name;
        std::vector<F> files;
        QStringList doomed;
    } cases[] = {
        { "8 days old in a small folder", { { "new", at(0), 10 }, { "old", at(8), 10 } }, { "old" } },
        { "30, 15, 10 MiB", { { "c", at(2), 10 * MiB }, { "a", at(0), 30 * MiB }, { "b", at(1), 15 * MiB } }, { "c" } },
        { "one newest file of 60 MiB", { { "big", at(0), 60 * MiB }, { "small", at(1), 1 } }, { "big", "small" } },
        { "exactly 50 MiB", { { "a", at(0), 25 * MiB }, { "b", at(1), 25 * MiB } }, {} },
        { "unknown date or size", { { "nodate", std::nullopt, 100 * MiB }, { "nosize", at(9), -1 } }, {} },
        { "old files do not count towards the total", { { "a", at(0), 40 * MiB }, { "old", at(10), 40 * MiB }, { "b", at(1), 10 * MiB } },
          { "old" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileLogger::filesToPrune(c.files, now), c.doomed) << c.name;
}

TEST_F(FileLoggerTest, LineTimesFollowTheLocalZoneAcrossAnOffsetChange)
{
    // Prague moves from +01:00 to +02:00 at 01:00 UTC on 2026-03-29; the line
    // time must follow the change at once, also when the clock goes back.
    const QByteArray oldZone = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", "Europe/Prague");
    tzset();
    FileLogger logger(dir());
    logger.setPrintToStandardOutput(false);
    QStringList lines;
    logger.addObserver([&lines](const QString& line) { lines.append(line); });
    const QDateTime change(QDate(2026, 3, 29), QTime(1, 0), QTimeZone::utc());
    const struct {
        qint64 offsetMs;
        const char* expected;
    } cases[] = {
        { -30'500, "[01:59:29.500] " }, { -1, "[01:59:59.999] " }, { 0, "[03:00:00.000] " },
        { 59'999, "[03:00:59.999] " }, { -2, "[01:59:59.998] " }, { 86'400'000, "[03:00:00.000] " },
    };
    for (const auto& c : cases) {
        clock.setNow(change.addMSecs(c.offsetMs));
        logger.log(QStringLiteral("x"));
    }
    logger.flush();
    if (hadZone)
        qputenv("TZ", oldZone);
    else
        qunsetenv("TZ");
    tzset();
    ASSERT_EQ(lines.size(), qsizetype(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(lines[qsizetype(i)], QLatin1String(cases[i].expected) + QStringLiteral("x")) << i;
}

// A line that repeats the one before it exactly is counted, not written again:
// the count follows as one line when another line comes, or at a flush, with
// the time of the last repeat; a single repeat is written as itself. Standard
// output and the file get the same lines, the observers every line as it came.
TEST_F(FileLoggerTest, RepeatedLinesAreCountedAndTheCountIsWritten)
{
    FileLogger logger(dir());
    logger.setEnabled(true);
    logger.flush();
    QStringList observed;
    logger.addObserver([&](const QString& line) { observed << line; });
    const auto logAndTick = [&](const QString& message, std::optional<LogCategory> category = std::nullopt) {
        logger.log(message, category);
        clock.setNow(clock.now().addMSecs(1));
    };
    const QString printed = printedBy([&] {
        for (int i = 0; i < 5; ++i)
            logAndTick(QStringLiteral("📥 same"));
        logAndTick(QStringLiteral("other"));
        logAndTick(QStringLiteral("📥 same"));
        logAndTick(QStringLiteral("📥 same"));
        logAndTick(QStringLiteral("x"), LogCategory::error);
        logAndTick(QStringLiteral("x"));
        logAndTick(QStringLiteral("x"), LogCategory::error);
        logAndTick(QStringLiteral("x"), LogCategory::error);
        logAndTick(QStringLiteral("x"), LogCategory::error);
        logger.flush();
    });

    const QString expected = QString::fromUtf8("[14:05:09.123] 📥 same\n"
                                               "[14:05:09.127] 📥 same (repeated 4 times)\n"
                                               "[14:05:09.128] other\n"
                                               "[14:05:09.129] 📥 same\n"
                                               "[14:05:09.130] 📥 same\n"
                                               "[14:05:09.131] [ERROR] x\n"
                                               "[14:05:09.132] x\n"
                                               "[14:05:09.133] [ERROR] x\n"
                                               "[14:05:09.135] [ERROR] x (repeated 2 times)\n");
    EXPECT_EQ(printed.toStdString(), expected.toStdString());
    const QString file = read(logger.currentLogFile());
    EXPECT_TRUE(file.endsWith(expected)) << file.toStdString();
    EXPECT_EQ(observed.size(), 13);
    EXPECT_EQ(observed.count(QString::fromUtf8("[14:05:09.124] 📥 same")), 1);
}

// What is counted when the logger ends is written, and a count waits for
// more repeats only a moment: without other lines or a flush it is written
// all the same.
TEST_F(FileLoggerTest, ACountOfRepeatsIsNeverLost)
{
    QString path;
    {
        FileLogger logger(dir());
        logger.setPrintToStandardOutput(false);
        logger.setEnabled(true);
        logger.flush();
        path = logger.currentLogFile();
        for (int i = 0; i < 3; ++i)
            logger.log(QStringLiteral("waits"));
        EXPECT_TRUE(test::waitUntil([&] { return read(path).contains(QStringLiteral("] waits (repeated 2 times)\n")); }));
        for (int i = 0; i < 4; ++i)
            logger.log(QStringLiteral("at the end"));
    }
    EXPECT_TRUE(read(path).endsWith(QStringLiteral("] waits (repeated 2 times)\n[14:05:09.123] at the end\n"
                                                   "[14:05:09.123] at the end (repeated 3 times)\n")))
        << read(path).toStdString();
}
