// A writer process killed in the middle of saving the history must leave a
// readable file that holds everything but, at most, the write in flight.
//
// The test runs this test program again as the writer (the HistoryWriterChild
// case, which does nothing in an ordinary run), lets it save a growing history
// over and over, and kills it with SIGKILL at a random moment.
#include "core/history/EncryptedStorage.h"
#include "platform/SecretStore.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <random>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

using namespace parlen;

namespace {

const QString kService = QStringLiteral("app.parlen.encryption");
const QString kAccount = QStringLiteral("history_encryption_key");
const char* const kFolderVariable = "PARLEN_HISTORY_WRITER_FOLDER";
const char* const kKeyVariable = "PARLEN_HISTORY_WRITER_KEY";

// Record number `n`, the same in every process.
DictationRecord numbered(int n)
{
    static const QUuid space = QUuid::fromString(QStringLiteral("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
    DictationRecord r;
    r.id = QUuid::createUuidV5(space, QString::number(n));
    r.date = QDateTime(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC).addSecs(n);
    r.originalText = QStringLiteral("Záznam %1: toto je běžně dlouhý diktát o několika větách, aby byl soubor dost velký.").arg(n);
    r.processedText = r.originalText;
    r.presetName = QStringLiteral("Přepis");
    r.durationSeconds = 12.5;
    r.wordCount = 15;
    r.characterCount = r.originalText.size();
    return r;
}

} // namespace

TEST(HistoryWriterChild, SavesAGrowingHistoryUntilKilled)
{
    const QByteArray folder = qgetenv(kFolderVariable);
    if (folder.isEmpty())
        GTEST_SKIP() << "runs only as the writer process of HistoryCrashSafety";
    MemorySecretStore keyring;
    keyring.write(kService, kAccount, QByteArray::fromHex(qgetenv(kKeyVariable)));
    ScopedInstall<SecretStore> install(keyring);
    EncryptedStorage storage(QFile::decodeName(folder));

    HistoryLoadResult loaded = storage.loadHistory();
    ASSERT_FALSE(loaded.error);
    QList<DictationRecord> records = std::move(loaded.records);
    for (int n = int(records.size());; ++n) {
        records.append(numbered(n));
        ASSERT_FALSE(storage.saveHistory(records));
        std::printf("saved %d\n", n + 1);
        std::fflush(stdout);
    }
}

TEST(HistoryCrashSafety, KilledWriterLosesAtMostTheWriteInFlight)
{
    QTemporaryDir dir;
    const QByteArray key = QByteArray::fromHex("8f3b1c0d5e7a9b2c4d6e8f0a1b3c5d7e9f0a2b4c6d8e0f1a3b5c7d9e1f2a4b6c");
    MemorySecretStore keyring;
    keyring.write(kService, kAccount, key);
    ScopedInstall<SecretStore> install(keyring);
    EncryptedStorage storage(dir.path());

    // A history of realistic size, so that a write takes a while.
    QList<DictationRecord> initial;
    for (int n = 0; n < 3000; ++n)
        initial.append(numbered(n));
    ASSERT_FALSE(storage.saveHistory(initial));

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(dir.path()).constData(),
                                  IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE),
              0);
    struct CloseWatch {
        int fd;
        ~CloseWatch() { ::close(fd); }
    } closeWatch { watch };

    std::mt19937 random(20250301);
    int killedMidWrite = 0;
    int confirmed = int(initial.size());
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        QProcess writer;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kFolderVariable), dir.path());
        environment.insert(QString::fromLatin1(kKeyVariable), QString::fromLatin1(key.toHex()));
        // The killed process cannot clean up its temporary folders: keep them inside ours.
        QDir().mkpath(dir.filePath(QStringLiteral("tmp")));
        environment.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
        writer.setProcessEnvironment(environment);
        writer.setProcessChannelMode(QProcess::SeparateChannels);
        writer.start(QCoreApplication::applicationFilePath(),
                     { QStringLiteral("--gtest_filter=HistoryWriterChild.*") });
        ASSERT_TRUE(writer.waitForStarted());

        // Wait for a few confirmed saves, then kill the writer as soon as it
        // next touches the folder, or a little later.
        const int wanted = 1 + int(random() % 4);
        int seen = 0;
        QByteArray output;
        while (seen < wanted) {
            ASSERT_TRUE(writer.waitForReadyRead(20000)) << writer.readAllStandardError().toStdString();
            output += writer.readAllStandardOutput();
            seen = int(output.count("saved "));
        }
        char events[4096];
        while (::read(watch, events, sizeof events) > 0) { }
        pollfd next { watch, POLLIN, 0 };
        ASSERT_EQ(::poll(&next, 1, 20000), 1);
        const auto spin = std::chrono::microseconds(random() % 300);
        for (auto until = std::chrono::steady_clock::now() + spin; std::chrono::steady_clock::now() < until;) { }
        writer.kill(); // SIGKILL
        ASSERT_TRUE(writer.waitForFinished(20000));
        EXPECT_EQ(writer.exitStatus(), QProcess::CrashExit);
        output += writer.readAllStandardOutput();

        int lastConfirmed = confirmed;
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith("saved "))
                lastConfirmed = std::max(lastConfirmed, line.mid(6).toInt());
        }
        HistoryLoadResult result = storage.loadHistory();
        ASSERT_FALSE(result.error) << describe(*result.error).toStdString();
        const int count = int(result.records.size());
        // Every confirmed save is there; at most the one in flight went through unconfirmed.
        ASSERT_GE(count, lastConfirmed);
        ASSERT_LE(count, lastConfirmed + 1);
        for (int n = 0; n < count; ++n)
            ASSERT_EQ(result.records[n].id, numbered(n).id) << n;
        if (count == lastConfirmed)
            ++killedMidWrite; // killed before its next save was complete
        confirmed = count;
    }
    // Most kills land inside a write; the file must have survived them.
    EXPECT_GT(killedMidWrite, 0);
}
