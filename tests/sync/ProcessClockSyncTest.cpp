// Two installations in processes of their own, syncing through one real
// WebDAV server (Apache on loopback), where the whole clock of a process is
// off, as a wrong system clock is (libfaketime): not only the program's own
// clock but every time the process reads. The server and both devices live in
// a world of the test's own time, which the test moves on instead of waiting:
// each process reads its clock from a file, the world's time plus its own
// error. Whatever the clocks say, the later of two edits ends on both devices.
//
// Each device is this test program run again as a child with only the
// disabled case `SyncDeviceProcess.DISABLED_ServeOneDevice`, which serves one
// device and takes its commands, one a line, on its standard input.

#include "sync/SyncDevices.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/WebDavServer.h"

#include "base/Clock.h"
#include "base/Json.h"
#include "core/sync/SyncFieldEncryption.h"
#include "platform/SystemTimeStatus.h"
#include "platform/WebDavCloudDatabase.h"
#include "sync/CloudRecordJson.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

namespace parlen {
namespace {

using Device = test::SyncDevices::Device;

const char* const serverVariable = "PARLEN_SYNC_DEVICE_SERVER";
const char* const nameVariable = "PARLEN_SYNC_DEVICE_NAME";
// The device's local time zone, when not the one every test runs in.
const char* const zoneVariable = "PARLEN_SYNC_DEVICE_ZONE";
// What begins a line the device answers with (the rest of its standard output is the test runner's).
const QByteArray answerMark = "@@ ";
// The build that serialises its clock calls: the plain one keeps what it read of the time file in variables every
// thread shares, so a busy server or device with several threads now and then reads the real time instead (and a
// file's time, and so its tag, with it), which no real clock does.
const QString fakeTimeLibrary = QStringLiteral("/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1");

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif
#else
constexpr bool addressSanitizer = false;
#endif

// What the child preloads to have its clock `shift` off. AddressSanitizer wants its runtime first among the
// libraries a program starts with: under it, the runtime this program was started with goes before libfaketime.
QString preloads()
{
    if (!addressSanitizer)
        return fakeTimeLibrary;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (maps.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : maps.readAll().split('\n')) {
            const qsizetype path = line.indexOf('/');
            if (path >= 0 && line.contains("/libasan.so"))
                return QString::fromLocal8Bit(line.mid(path)) + QLatin1Char(' ') + fakeTimeLibrary;
        }
    }
    return fakeTimeLibrary;
}

QString answerStamp(const std::optional<QDateTime>& stamp)
{
    return stamp ? stamp->toUTC().toString(Qt::ISODateWithMs) : QStringLiteral("-");
}

// The server as a device sees it when its answers carry no Date header: its time stays unknown.
class WebDavWithoutDate : public WebDavCloudDatabase {
public:
    using WebDavCloudDatabase::WebDavCloudDatabase;
    std::optional<Milliseconds> serverClockOffset() const override { return std::nullopt; }
};

// What the device's kernel says of its clock: the machine's boot as it is, the clock as this process reads it
// (so a clock set by libfaketime moves the boot's start by as much), and whether it is synchronised as the test
// says. A restart of the machine is another boot.
class DeviceClockStatus : public SystemTimeStatus {
public:
    bool synchronized = false;
    int boots = 0;
    Reading read() const override
    {
        Reading reading = LinuxSystemTimeStatus().read();
        reading.synchronized = synchronized;
        reading.bootId += QStringLiteral("/%1").arg(boots);
        return reading;
    }
};

// The commands (answers in brackets):
//   reset [without-date]   the device is replaced by a new one, as a new installation; without-date: the server's
//                          answers reach it without a Date header ("ok")
//   key <base64>           the sync key of the user's devices goes into the device's keyring ("ok")
//   add <id> <word>        adds a dictionary entry (its stamp)
//   edit <id> <word>       changes the entry's word (its stamp)
//   record <id> <text>     adds a history record with the text (its stamp)
//   retext <id> <text>     gives the record a new text, as restyling it does (its stamp)
//   sync                   sends, fetches and writes what came (the number of changes still waiting)
//   word <id>              the entry's word ("-" when there is none)
//   text <id>              the record's text ("-" when there is none)
//   kernel synced|unsynced what the kernel says of the clock from now on ("ok")
//   reboot                 the machine has started again since ("ok")
//   restart                quits the program and starts it again on the same files and settings ("ok")
//   reupload               the one-time full re-upload (the number of changes waiting)
//   floor                  the stored edit stamp floor ("-" when there is none)
//   quit
TEST(SyncDeviceProcess, DISABLED_ServeOneDevice)
{
    const QString server = qEnvironmentVariable(serverVariable);
    ASSERT_FALSE(server.isEmpty()) << "run by ProcessClockSyncTest only";
    if (const QByteArray zone = qgetenv(zoneVariable); !zone.isEmpty()) {
        qputenv("TZ", zone);
        tzset();
    }
    // Timers stay on a clock of the test's, which never moves: the device does only what it is told.
    VirtualClock timers(QDateTime::currentDateTimeUtc());
    ScopedInstall<Clock> installTimers { timers };
    DeviceClockStatus kernel;
    ScopedInstall<SystemTimeStatus> installKernel { kernel };
    const WebDavAccount account { QUrl(server), QStringLiteral("alice"), QStringLiteral("secret") };
    bool withoutDate = false;
    std::unique_ptr<test::SyncDevices> devices;
    Device* device = nullptr;
    // A new installation: settings, keyring and files of its own, on a machine that has not started again.
    const auto install = [&] {
        devices.reset();
        kernel.synchronized = false;
        kernel.boots = 0;
        devices = std::make_unique<test::SyncDevices>(timers, true);
        device = &devices->add(qEnvironmentVariable(nameVariable), [account, &withoutDate]() -> std::shared_ptr<CloudDatabase> {
            if (withoutDate)
                return std::make_shared<WebDavWithoutDate>(account);
            return std::make_shared<WebDavCloudDatabase>(account);
        });
    };
    install();
    const auto entry = [&](const QUuid& id) -> std::optional<DictionaryEntry> {
        for (const DictionaryEntry& e : device->state->dictionary())
            if (e.id == id)
                return e;
        return std::nullopt;
    };
    const auto record = [&](const QUuid& id) -> std::optional<DictationRecord> {
        for (const DictationRecord& r : device->state->history())
            if (r.id == id)
                return r;
        return std::nullopt;
    };
    // What the device logs goes to the standard error output, for the test's report.
    test::LogCapture logs;
    qsizetype logged = 0;
    const auto passOnLog = [&] {
        const QStringList messages = logs.messages();
        for (; logged < messages.size(); ++logged)
            std::cerr << messages.at(logged).toStdString() << '\n';
        std::cerr.flush();
    };
    const auto answer = [&](const QString& text) {
        passOnLog();
        // The program's log shares the standard output from its own thread: the answer goes out in one write, on a
        // line of its own.
        const QByteArray line = '\n' + answerMark + text.toUtf8() + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fflush(stdout);
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        passOnLog();
        const QStringList words = QString::fromStdString(line).split(QLatin1Char(' '));
        const QString command = words.value(0);
        const std::optional<QUuid> id = json::parseUuid(words.value(1));
        const QString word = words.mid(2).join(QLatin1Char(' '));
        devices->activate(*device);
        if (command == QLatin1String("quit"))
            break;
        if (command == QLatin1String("reset")) {
            withoutDate = words.value(1) == QLatin1String("without-date");
            install();
            answer(QStringLiteral("ok"));
        } else if (command == QLatin1String("key")) {
            const SecretResult written = device->keyring.write(SyncFieldEncryption::serviceName, SyncFieldEncryption::keyAccount,
                                                               QByteArray::fromBase64(words.value(1).toLatin1()));
            answer(written.status == SecretStatus::ok ? QStringLiteral("ok") : QStringLiteral("-"));
        } else if (command == QLatin1String("add") && id) {
            device->state->addDictionaryEntry(DictionaryEntry(*id, word));
            device->state->flushPendingWrites();
            answer(answerStamp(entry(*id) ? entry(*id)->modifiedAt : std::nullopt));
        } else if (command == QLatin1String("edit") && id && entry(*id)) {
            DictionaryEntry changed = *entry(*id);
            changed.word = word;
            device->state->updateDictionaryEntry(changed);
            device->state->flushPendingWrites();
            answer(answerStamp(entry(*id)->modifiedAt));
        } else if (command == QLatin1String("sync")) {
            devices->sync(*device);
            devices->activate(*device);
            answer(QString::number(device->sync->engine() ? device->sync->engine()->state().pendingChanges.size() : -1));
        } else if (command == QLatin1String("word") && id) {
            answer(entry(*id) ? entry(*id)->word : QStringLiteral("-"));
        } else if (command == QLatin1String("record") && id) {
            device->state->addRecord(DictationRecord(*id, Clock::shared().now(), word, word, QStringLiteral("Přepis"), 3.5));
            device->state->flushPendingWrites();
            answer(answerStamp(record(*id) ? record(*id)->modifiedAt : std::nullopt));
        } else if (command == QLatin1String("retext") && id && record(*id)) {
            DictationRecord changed = *record(*id);
            changed.processedText = word;
            changed.modifiedAt = editTime();
            device->state->updateRecord(changed);
            device->state->flushPendingWrites();
            answer(answerStamp(record(*id)->modifiedAt));
        } else if (command == QLatin1String("text") && id) {
            answer(record(*id) ? record(*id)->processedText : QStringLiteral("-"));
        } else if (command == QLatin1String("kernel")) {
            kernel.synchronized = words.value(1) == QLatin1String("synced");
            answer(QStringLiteral("ok"));
        } else if (command == QLatin1String("reboot")) {
            ++kernel.boots;
            answer(QStringLiteral("ok"));
        } else if (command == QLatin1String("restart")) {
            devices->restart(*device);
            answer(QStringLiteral("ok"));
        } else if (command == QLatin1String("reupload")) {
            device->sync->fullReuploadOnce();
            answer(QString::number(device->sync->engine() ? device->sync->engine()->state().pendingChanges.size() : -1));
        } else if (command == QLatin1String("floor")) {
            const auto floor = device->defaults.value(CloudSyncService::earliestEditStampKey);
            answer(answerStamp(floor && floor->typeId() == QMetaType::QDateTime ? std::optional(floor->toDateTime())
                                                                                : std::nullopt));
        } else {
            answer(QStringLiteral("? ") + QString::fromStdString(line));
        }
    }
}

constexpr qint64 minute = 60;
constexpr qint64 hour = 3600;
constexpr qint64 day = 86400;

// The test's own time: every process of the world (the server, each device) reads its whole clock from a file of
// its own (libfaketime), the world's time plus that process's error in seconds. The world starts at the real time
// and only the test moves it on.
class World {
public:
    World()
    {
        // The server's children run as another user when the test runs as root: they read the files too.
        QFile::setPermissions(m_dir.path(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                  | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
        setError(QStringLiteral("server"), 0);
    }

    // What a process named `name` starts with to live in this world (`preload`: what it preloads for it).
    QProcessEnvironment environment(const QString& name, const QString& preload) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LD_PRELOAD"), preload);
        environment.insert(QStringLiteral("FAKETIME_TIMESTAMP_FILE"), path(name));
        environment.insert(QStringLiteral("FAKETIME_NO_CACHE"), QStringLiteral("1"));
        // Timers and waits keep the steady clock.
        environment.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
        return environment;
    }
    // The process's clock is `seconds` off the world's from now on.
    void setError(const QString& name, qint64 seconds)
    {
        m_errors.insert(name, seconds);
        write(name);
    }
    void advance(qint64 seconds)
    {
        m_elapsed += seconds;
        for (auto it = m_errors.cbegin(); it != m_errors.cend(); ++it)
            write(it.key());
    }

private:
    QString path(const QString& name) const { return m_dir.filePath(name + QStringLiteral(".faketime")); }
    // Replaced whole: a process never reads half a file.
    void write(const QString& name) const
    {
        QSaveFile file(path(name));
        if (!file.open(QIODevice::WriteOnly))
            ADD_FAILURE() << "cannot write " << path(name).toStdString();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        const qint64 seconds = m_elapsed + m_errors.value(name);
        file.write((seconds < 0 ? QByteArray() : QByteArray("+")) + QByteArray::number(seconds) + '\n');
        if (!file.commit())
            ADD_FAILURE() << "cannot write " << path(name).toStdString();
    }

    QTemporaryDir m_dir;
    qint64 m_elapsed = 0;
    QHash<QString, qint64> m_errors;
};

// One device: this program again, in `world` under its own name.
class DeviceProcess {
public:
    // `zone`: the device's local time zone, when not the test's.
    DeviceProcess(const QString& name, const QUrl& server, const World& world, const QString& zone = {})
    {
        QProcessEnvironment environment = world.environment(name, preloads());
        if (!zone.isEmpty())
            environment.insert(QString::fromLatin1(zoneVariable), zone);
        // The child runs its one case whole, whatever part of the cases this process runs.
        for (const QString& key : environment.keys())
            if (key.startsWith(QLatin1String("GTEST_")))
                environment.remove(key);
        environment.insert(QString::fromLatin1(serverVariable), server.toString());
        environment.insert(QString::fromLatin1(nameVariable), name);
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(QCoreApplication::applicationFilePath(),
                        { QStringLiteral("--gtest_also_run_disabled_tests"),
                          QStringLiteral("--gtest_filter=SyncDeviceProcess.DISABLED_ServeOneDevice") });
    }
    ~DeviceProcess()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.write("quit\n");
        if (!m_process.waitForFinished(30000)) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;

    // The device's answer to `command`; empty when it gave none (it ended, or took far too long).
    QString ask(const QString& command)
    {
        m_process.write(command.toUtf8() + '\n');
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 180000) {
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine().trimmed();
                if (line.startsWith(answerMark))
                    return QString::fromUtf8(line.mid(answerMark.size()));
            }
            if (m_process.state() == QProcess::NotRunning)
                break;
            m_process.waitForReadyRead(1000);
        }
        return {};
    }
    // What the device logged, for a failure's report.
    QString log() { return QString::fromUtf8(m_process.readAllStandardError()); }

private:
    QProcess m_process;
};

// What the clock of device A was and became around a restart of A.
struct ClockAcrossARestart {
    qint64 errorBefore = 0; // A's clock in the run before, in seconds (ahead when positive)
    bool setRight = false; // A's clock is right after the restart (a clock right before stays right)
    bool synchronizedBefore = false; // the kernel says A's clock is synchronised before (only a right one)
    bool synchronizedAfter = false; // and after (only a right one)
    bool reboot = false; // the machine started again in between
    qint64 serverError = 0; // the server's clock, in seconds

    std::string name() const
    {
        const QString clock = errorBefore == 0 ? QStringLiteral("right")
                                               : QStringLiteral("%1 s %2%3")
                                                     .arg(std::abs(errorBefore))
                                                     .arg(errorBefore < 0 ? QStringLiteral("behind") : QStringLiteral("ahead"))
                                                     .arg(setRight ? QStringLiteral(", then set right")
                                                                   : QStringLiteral(", still so"));
        return QStringLiteral("A %1; kernel %2, then %3; %4; server %5 s off")
            .arg(clock, synchronizedBefore ? QStringLiteral("synchronised") : QStringLiteral("not synchronised"),
                 synchronizedAfter ? QStringLiteral("synchronised") : QStringLiteral("not synchronised"),
                 reboot ? QStringLiteral("another boot") : QStringLiteral("the same boot"))
            .arg(serverError)
            .toStdString();
    }
};

class ProcessClockSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo::exists(fakeTimeLibrary)) << "libfaketime is missing (Debian package libfaketime)";
        server.setEnvironment(world.environment(QStringLiteral("server"), fakeTimeLibrary));
        ASSERT_TRUE(server.start()) << server.startError().toStdString();
    }

    // Devices A and B, new, on an empty share, with their clocks `errorOfA` and `errorOfB` seconds off from their
    // first start, each with the sync key.
    void startDevices(qint64 errorOfA, qint64 errorOfB, bool bWithoutDate = false)
    {
        if (!server.isRunning()) {
            ASSERT_TRUE(server.start()) << server.startError().toStdString();
        }
        for (const QFileInfo& entry : QDir(server.documentRoot()).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
            ASSERT_TRUE(entry.isDir() ? QDir(entry.filePath()).removeRecursively() : QFile::remove(entry.filePath()));
        }
        world.setError(QStringLiteral("A"), errorOfA);
        world.setError(QStringLiteral("B"), errorOfB);
        // The two processes serve one new pair of installations after another.
        if (!a) {
            a = std::make_unique<DeviceProcess>(QStringLiteral("A"), server.url(), world, deviceZone);
            b = std::make_unique<DeviceProcess>(QStringLiteral("B"), server.url(), world, deviceZone);
        } else {
            ASSERT_EQ(a->ask(QStringLiteral("reset")), QStringLiteral("ok")) << report();
        }
        ASSERT_EQ(b->ask(bWithoutDate ? QStringLiteral("reset without-date") : QStringLiteral("reset")), QStringLiteral("ok"))
            << report();
        for (DeviceProcess* device : { a.get(), b.get() })
            ASSERT_EQ(device->ask(QStringLiteral("key ") + QString::fromLatin1(syncKey.toBase64())), QStringLiteral("ok"))
                << report();
    }

    // Device A syncs with B, and then, while neither reaches the server, A starts again with its clock as `clock` says.
    // After the restart A edits an entry and a record and B the same two 5 s later, and B edits another entry and
    // record and A the same two 5 s later. Then both sync. `laterWins`: the later edit of each item ends on both
    // devices; else both end with the same edit, whichever it is.
    void editAroundARestart(const ClockAcrossARestart& clock, bool laterWins)
    {
        SCOPED_TRACE(clock.name());
        world.setError(QStringLiteral("server"), clock.serverError);
        startDevices(clock.errorBefore, 0);
        const auto kernel = [](bool synchronized) {
            return synchronized ? QStringLiteral("kernel synced") : QStringLiteral("kernel unsynced");
        };
        ASSERT_EQ(a->ask(kernel(clock.synchronizedBefore)), QStringLiteral("ok"));
        // Both have heard the server's clock before B makes the items.
        for (DeviceProcess* device : { a.get(), b.get() })
            ASSERT_EQ(device->ask(QStringLiteral("sync")), QStringLiteral("0")) << report();
        QString entries[2];
        QString records[2];
        for (int pair = 0; pair < 2; ++pair) {
            entries[pair] = json::uuidString(QUuid::createUuid());
            records[pair] = json::uuidString(QUuid::createUuid());
            ASSERT_FALSE(b->ask(QStringLiteral("add %1 Kubernetes").arg(entries[pair])).isEmpty()) << report();
            ASSERT_FALSE(b->ask(QStringLiteral("record %1 Schůzka v pondělí").arg(records[pair])).isEmpty()) << report();
        }
        // B sends them and A fetches them, and A starts again right after. Nothing reaches the server from then on
        // until both sync at the end: the server is away meanwhile, as far as either can tell.
        for (DeviceProcess* device : { b.get(), a.get() })
            ASSERT_EQ(device->ask(QStringLiteral("sync")), QStringLiteral("0")) << report();
        for (int pair = 0; pair < 2; ++pair)
            ASSERT_EQ(a->ask(QStringLiteral("text ") + records[pair]), QStringLiteral("Schůzka v pondělí")) << report();
        world.setError(QStringLiteral("A"), clock.setRight ? 0 : clock.errorBefore);
        ASSERT_EQ(a->ask(kernel(clock.synchronizedAfter)), QStringLiteral("ok"));
        if (clock.reboot) {
            ASSERT_EQ(a->ask(QStringLiteral("reboot")), QStringLiteral("ok"));
        }
        ASSERT_EQ(a->ask(QStringLiteral("restart")), QStringLiteral("ok"));

        QString stamps;
        const auto edit = [&](char editor, int pair, const QString& rank) {
            DeviceProcess& device = this->device(editor);
            const QString entryStamp = device.ask(QStringLiteral("edit %1 Kubernetes (%2)").arg(entries[pair], rank));
            const QString recordStamp = device.ask(QStringLiteral("retext %1 Schůzka v úterý (%2)").arg(records[pair], rank));
            stamps += QStringLiteral(" %1 on %2: %3 %4").arg(QLatin1Char(editor)).arg(pair).arg(entryStamp, recordStamp);
        };
        world.advance(5);
        edit('A', 0, QStringLiteral("A, first"));
        world.advance(5);
        edit('B', 0, QStringLiteral("B, second"));
        edit('B', 1, QStringLiteral("B, first"));
        world.advance(5);
        edit('A', 1, QStringLiteral("A, second"));
        // A sends, B sends and fetches A's, A fetches B's.
        for (DeviceProcess* device : { a.get(), b.get(), a.get() })
            ASSERT_EQ(device->ask(QStringLiteral("sync")), QStringLiteral("0")) << report();
        for (int pair = 0; pair < 2; ++pair) {
            const QString later = pair == 0 ? QStringLiteral("B, second") : QStringLiteral("A, second");
            if (laterWins) {
                expectOnBoth(entries[pair], QStringLiteral("Kubernetes (%1)").arg(later), records[pair],
                             QStringLiteral("Schůzka v úterý (%1)").arg(later), stamps);
            } else {
                for (const QString& command : { QStringLiteral("word ") + entries[pair], QStringLiteral("text ") + records[pair] })
                    EXPECT_EQ(a->ask(command), b->ask(command)) << stamps.toStdString();
            }
        }
        if (HasFailure() && !m_reported) {
            m_reported = true;
            ADD_FAILURE() << report();
        }
    }

    DeviceProcess& device(char name) { return name == 'A' ? *a : *b; }
    std::string report() { return ("A:\n" + a->log() + "\nB:\n" + b->log()).toStdString(); }

    // A send and fetch on each, twice over: whatever either changed has reached the other.
    static void syncBoth(DeviceProcess& first, DeviceProcess& second)
    {
        for (int round = 0; round < 2; ++round)
            for (DeviceProcess* device : { &first, &second })
                ASSERT_EQ(device->ask(QStringLiteral("sync")), QStringLiteral("0"));
    }

    // Both devices hold the entry with `word` and the record with `text`.
    void expectOnBoth(const QString& entry, const QString& word, const QString& record, const QString& text,
                      const QString& stamps = {})
    {
        for (const char name : { 'A', 'B' }) {
            SCOPED_TRACE(std::string("on ") + name);
            EXPECT_EQ(device(name).ask(QStringLiteral("word ") + entry), word) << stamps.toStdString();
            EXPECT_EQ(device(name).ask(QStringLiteral("text ") + record), text) << stamps.toStdString();
        }
    }

    // Stamps the server's copy of a record with `stamp`, as an edit of the file on the share would.
    void stampOnServer(const QString& recordType, const QString& name, const QDateTime& stamp)
    {
        WebDavCloudDatabase database(server.account());
        const auto document = test::awaitTask(database.fetchRecord(CloudSyncService::zoneName, recordType, name));
        ASSERT_TRUE(document.ok()) << document.error().description.toStdString();
        std::optional<CloudRecord> record = record_json::decode(document.value().data);
        ASSERT_TRUE(record);
        record->setDate(QStringLiteral("modifiedAt"), stamp);
        const auto saved = test::awaitTask(database.saveRecord(CloudSyncService::zoneName, recordType, name,
                                                               record_json::encode(*record), document.value().etag));
        ASSERT_TRUE(saved.ok()) << saved.error().description.toStdString();
    }

    // The sync key of the user's devices, as joining with the passphrase would give it to each.
    const QByteArray syncKey = QByteArray::fromHex("00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210");
    // The devices' local time zone when not the test's (set before the first `startDevices`).
    QString deviceZone;
    World world;
    test::WebDavServer server;
    std::unique_ptr<DeviceProcess> a;
    std::unique_ptr<DeviceProcess> b;
    bool m_reported = false;
};

TEST_F(ProcessClockSyncTest, OfflineEditsEndWithTheLaterOneWhenAWholeProcessClockRunsAhead)
{
    for (const qint64 errorOfB : { hour, day }) {
        SCOPED_TRACE(errorOfB);
        startDevices(0, errorOfB);

        // B's first entry, stamped before B has heard the server's clock: an hour or a day ahead.
        const QString early = json::uuidString(QUuid::createUuid());
        ASSERT_FALSE(b->ask(QStringLiteral("add %1 Grafana").arg(early)).isEmpty()) << report();
        syncBoth(*b, *a);
        ASSERT_EQ(a->ask(QStringLiteral("word ") + early), QStringLiteral("Grafana")) << report();
        const QString entry = json::uuidString(QUuid::createUuid());
        ASSERT_FALSE(a->ask(QStringLiteral("add %1 Kubernetes").arg(entry)).isEmpty()) << report();
        syncBoth(*a, *b);
        ASSERT_EQ(b->ask(QStringLiteral("word ") + entry), QStringLiteral("Kubernetes")) << report();

        for (const bool aEditsFirst : { true, false }) {
            SCOPED_TRACE(aEditsFirst ? "A edits first" : "B edits first");
            // Both change the entry while apart from the server, the second some seconds after the first: later
            // than what the first was stamped with, even when that was the newest stamp seen (which may lie
            // ahead of the server's time by the tolerance and the error of measuring it).
            DeviceProcess& first = aEditsFirst ? *a : *b;
            DeviceProcess& second = aEditsFirst ? *b : *a;
            const QString firstWord = aEditsFirst ? QStringLiteral("Kubernetes (A, first)")
                                                  : QStringLiteral("Kubernetes (B, first)");
            const QString secondWord = aEditsFirst ? QStringLiteral("Kubernetes (B, second)")
                                                   : QStringLiteral("Kubernetes (A, second)");
            const QString firstStamp = first.ask(QStringLiteral("edit %1 %2").arg(entry, firstWord));
            world.advance(5);
            const QString secondStamp = second.ask(QStringLiteral("edit %1 %2").arg(entry, secondWord));
            syncBoth(*a, *b);
            const std::string stamps = firstStamp.toStdString() + " / " + secondStamp.toStdString();
            EXPECT_EQ(a->ask(QStringLiteral("word ") + entry), secondWord) << stamps << "\n" << report();
            EXPECT_EQ(b->ask(QStringLiteral("word ") + entry), secondWord) << stamps;
        }
    }
}

TEST_F(ProcessClockSyncTest, AnEditWinsOverTheCopyItWasMadeOnWhateverThatCopysStamp)
{
    const QDateTime endOfTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC);
    const struct {
        const char* name;
        qint64 errorOfB;
        bool bWithoutDate; // the server's answers reach B without a Date header
        bool bMakesThem; // B makes the entry and the record, before its first server answer; else A does
        bool endOfTime; // then the server's copies are stamped 9999-12-31T23:59:59Z on the share
        bool bSetRight; // then B's clock is set right (the kernel synchronised) and B starts again
        const char* editors; // who edits both after that, one after the other, each on the copy it holds
    } cases[] = {
        { "B 10 min ahead makes them; A edits", 10 * minute, false, true, false, false, "A" },
        { "B 10 min ahead makes them; B edits", 10 * minute, false, true, false, false, "B" },
        { "B 60 min ahead makes them; A, then B edits", hour, false, true, false, false, "AB" },
        { "B 60 min ahead makes them; B, then A edits", hour, false, true, false, false, "BA" },
        { "B an hour ahead makes them and is set right; A, then B edits", hour, false, true, false, true, "AB" },
        { "B a day ahead makes them and is set right; B, then A edits", day, false, true, false, true, "BA" },
        { "the server's copies stamped at the end of 9999; A, then B edits", 0, false, false, true, false, "AB" },
        { "the server's copies stamped at the end of 9999; B, then A edits", 0, false, false, true, false, "BA" },
        { "no Date header, B a day behind; B, then A edits", -day, true, false, false, false, "BA" },
    };
    bool reported = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startDevices(0, c.errorOfB, c.bWithoutDate);
        DeviceProcess& maker = c.bMakesThem ? *b : *a;
        DeviceProcess& other = c.bMakesThem ? *a : *b;
        const QString entry = json::uuidString(QUuid::createUuid());
        const QString record = json::uuidString(QUuid::createUuid());
        const QString made = maker.ask(QStringLiteral("add %1 Kubernetes").arg(entry)) + QLatin1Char(' ')
            + maker.ask(QStringLiteral("record %1 Schůzka v pondělí").arg(record));
        syncBoth(maker, other);
        expectOnBoth(entry, QStringLiteral("Kubernetes"), record, QStringLiteral("Schůzka v pondělí"), made);
        if (c.endOfTime) {
            stampOnServer(DictionaryEntry::recordType, entry, endOfTime);
            stampOnServer(DictationRecord::recordType, record, endOfTime);
            syncBoth(*a, *b);
        }
        if (c.bSetRight) {
            world.setError(QStringLiteral("B"), 0);
            ASSERT_EQ(b->ask(QStringLiteral("kernel synced")), QStringLiteral("ok"));
            ASSERT_EQ(b->ask(QStringLiteral("restart")), QStringLiteral("ok"));
        }

        QString word;
        QString text;
        for (const char* editor = c.editors; *editor; ++editor) {
            world.advance(2 * minute);
            word = QStringLiteral("Kubernetes (%1, %2)").arg(QLatin1Char(*editor)).arg(editor - c.editors + 1);
            text = QStringLiteral("Schůzka v úterý (%1, %2)").arg(QLatin1Char(*editor)).arg(editor - c.editors + 1);
            const QString stamps = made + QStringLiteral(" → ")
                + device(*editor).ask(QStringLiteral("edit %1 %2").arg(entry, word)) + QLatin1Char(' ')
                + device(*editor).ask(QStringLiteral("retext %1 %2").arg(record, text));
            syncBoth(*a, *b);
            expectOnBoth(entry, word, record, text, stamps);
        }
        // The same after both start again, and after each one's one-time full re-upload.
        for (const char name : { 'A', 'B' })
            ASSERT_EQ(device(name).ask(QStringLiteral("restart")), QStringLiteral("ok"));
        syncBoth(*a, *b);
        expectOnBoth(entry, word, record, text);
        for (const char name : { 'B', 'A' })
            ASSERT_NE(device(name).ask(QStringLiteral("reupload")), QStringLiteral("-1"));
        syncBoth(*a, *b);
        expectOnBoth(entry, word, record, text);
        if (HasFailure() && !reported) {
            reported = true;
            ADD_FAILURE() << report();
        }
    }
}

TEST_F(ProcessClockSyncTest, AClockSetBetweenTwoRunsStampsTheLaterOfTwoOfflineEditsLater)
{
    const struct {
        const char* name;
        char set; // the device whose clock is set between its two runs
        qint64 errorBefore; // its clock's error in the first run, from its first start
        qint64 errorAfter; // and in the second
        bool synchronizedAfter; // the kernel says its clock is synchronised in the second run
        bool reboot; // the machine started again in between
        char firstEditor;
    } cases[] = {
        { "A a day ahead, then set right and synchronised; B edits first", 'A', day, 0, true, false, 'B' },
        { "A a day ahead, then set right and synchronised; A edits first", 'A', day, 0, true, false, 'A' },
        { "A an hour ahead, then set right by hand; B edits first", 'A', hour, 0, false, false, 'B' },
        { "A an hour ahead, then set right by hand; A edits first", 'A', hour, 0, false, false, 'A' },
        { "A a day ahead, then set right after the machine started again; B edits first", 'A', day, 0, false, true, 'B' },
        { "A a day ahead in both runs; B edits first", 'A', day, day, false, false, 'B' },
        { "B right, then set a day behind; A edits first", 'B', 0, -day, false, false, 'A' },
        { "B right, then a day behind after the machine started again; A edits first", 'B', 0, -day, false, true, 'A' },
        { "B right, then a day behind after the machine started again; B edits first", 'B', 0, -day, false, true, 'B' },
    };
    bool reported = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startDevices(c.set == 'A' ? c.errorBefore : 0, c.set == 'B' ? c.errorBefore : 0);
        // Made by the other device, whose clock is right: stamped on time.
        DeviceProcess& maker = device(c.set == 'A' ? 'B' : 'A');
        const QString entry = json::uuidString(QUuid::createUuid());
        const QString record = json::uuidString(QUuid::createUuid());
        ASSERT_FALSE(maker.ask(QStringLiteral("add %1 Kubernetes").arg(entry)).isEmpty());
        ASSERT_FALSE(maker.ask(QStringLiteral("record %1 Schůzka v pondělí").arg(record)).isEmpty());
        syncBoth(*a, *b);
        expectOnBoth(entry, QStringLiteral("Kubernetes"), record, QStringLiteral("Schůzka v pondělí"));

        const char secondEditor = c.firstEditor == 'A' ? 'B' : 'A';
        DeviceProcess& set = device(c.set);
        const QString setName = QString(QLatin1Char(c.set));
        // The first edit, made while apart from the server.
        QString stamps = device(c.firstEditor).ask(QStringLiteral("edit %1 Kubernetes (first)").arg(entry)) + QLatin1Char(' ')
            + device(c.firstEditor).ask(QStringLiteral("retext %1 Schůzka v úterý (first)").arg(record));
        // Seconds later the device whose clock is set adds an entry and syncs once more before it quits.
        world.advance(5);
        ASSERT_FALSE(set.ask(QStringLiteral("add %1 Grafana").arg(json::uuidString(QUuid::createUuid()))).isEmpty());
        ASSERT_EQ(set.ask(QStringLiteral("sync")), QStringLiteral("0")) << report();
        const QString floor = set.ask(QStringLiteral("floor"));
        // The server is away while its clock is set and it starts again: the floor it stored stays as it was.
        server.stop();
        world.setError(setName, c.errorAfter);
        ASSERT_EQ(set.ask(c.synchronizedAfter ? QStringLiteral("kernel synced") : QStringLiteral("kernel unsynced")),
                  QStringLiteral("ok"));
        if (c.reboot) {
            ASSERT_EQ(set.ask(QStringLiteral("reboot")), QStringLiteral("ok"));
        }
        ASSERT_EQ(set.ask(QStringLiteral("restart")), QStringLiteral("ok"));
        EXPECT_EQ(set.ask(QStringLiteral("floor")), floor);
        // The second edit, seconds later and still apart from the server.
        world.advance(5);
        stamps += QStringLiteral(" / ") + device(secondEditor).ask(QStringLiteral("edit %1 Kubernetes (second)").arg(entry))
            + QLatin1Char(' ') + device(secondEditor).ask(QStringLiteral("retext %1 Schůzka v úterý (second)").arg(record));
        ASSERT_TRUE(server.start()) << server.startError().toStdString();
        syncBoth(*a, *b);
        expectOnBoth(entry, QStringLiteral("Kubernetes (second)"), record, QStringLiteral("Schůzka v úterý (second)"), stamps);
        if (HasFailure() && !reported) {
            reported = true;
            ADD_FAILURE() << report();
        }
    }
}

TEST_F(ProcessClockSyncTest, OfflineEditsAfterARestartEndWithTheLaterOneWhateverBecameOfTheClock)
{
    // Every combination but the impossible ones: the kernel never says a wrong clock is synchronised.
    std::vector<ClockAcrossARestart> cases;
    for (const qint64 errorBefore : { -hour, day, qint64(0) })
        for (const bool setRight : { false, true })
            for (const bool synchronizedBefore : { false, true })
                for (const bool reboot : { false, true })
                    for (const bool synchronizedAfter : { false, true })
                        for (const qint64 serverError : { qint64(0), -10 * minute }) {
                            const bool right = errorBefore == 0;
                            if ((right && setRight) || (synchronizedBefore && !right)
                                || (synchronizedAfter && !right && !setRight))
                                continue;
                            cases.push_back({ errorBefore, setRight, synchronizedBefore, synchronizedAfter, reboot,
                                              serverError });
                        }
    for (const ClockAcrossARestart& c : cases) {
        // In another boot, what A measured on a clock the kernel did not say was right leaves two things open: a
        // clock behind then and still behind looks like one set right since (taken as set right: an edit after
        // the other device's is stamped as at A's last sync, and loses), and with the server's clock off, how
        // much of the offset was the server's (a clock wrong then and right now is taken for as right as the
        // server's).
        const bool open = c.reboot && !c.synchronizedBefore
            && ((c.errorBefore < 0 && !c.setRight) || (c.errorBefore != 0 && c.setRight && c.serverError != 0));
        editAroundARestart(c, !open);
    }
}

TEST_F(ProcessClockSyncTest, AClockBehindByItsHardwareClockKeptInLocalTimeStaysCorrectedAfterTheMachineStartsAgain)
{
    // New York's winter time is 5 h behind: so is a clock read from a hardware clock another system keeps in it.
    deviceZone = QStringLiteral("America/New_York");
    ClockAcrossARestart clock;
    clock.errorBefore = -5 * hour;
    clock.reboot = true;
    editAroundARestart(clock, true);
}

} // namespace
} // namespace parlen
