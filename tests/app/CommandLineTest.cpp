// The program's command line: `--help` and `--version` print and end without
// a display, and a desktop shortcut's trigger call (`parlen-trigger --start`,
// or `parlen --start`) reaches the running instance over its channel and ends
// with a status the desktop (or a person at a terminal) can read.
#include "app/CommandLine.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "platform/InstanceChannel.h"
#include "trigger/TriggerCall.h"

#include "support/ScopedEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>
#include <csignal>
#include <thread>

#include <unistd.h>

namespace parlen {

namespace {

struct ParseCase {
    std::vector<const char*> arguments;
    std::string word;
    bool error;
};

struct Ended {
    int exitCode = -1;
    QString out;
    QString err;
};

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", m_oldRuntime); }

    // Runs the program's own handling of its command line as its process
    // would, while this thread's loop serves the channel.
    int callInProcess(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "parlen");
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::atomic<int> status { -1000 };
        std::thread process([&] { status = runCommandLine(int(arguments.size()), argv.data()).value_or(-1); });
        test::waitUntil([&] { return status != -1000; }, 10000);
        process.join();
        return status;
    }

    // Runs a built program without any display, with its settings in a
    // folder of the test's own, while this thread's loop serves the channel.
    Ended execute(const QString& program, const QStringList& arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        Ended run;
        if (!process.waitForStarted(10000))
            return run;
        EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 60000))
            << program.toStdString() << " " << arguments.join(' ').toStdString() << " did not end";
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
            return run;
        }
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    void chooseLanguage(const char* code)
    {
        ASSERT_TRUE(QDir().mkpath(config.filePath(QStringLiteral("Parlen"))));
        QFile settings(config.filePath(QStringLiteral("Parlen/Parlen.conf")));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(QByteArray("[General]\nappLanguage=") + code + "\n");
    }

    // `key`'s text in the string table of `language`.
    static QString tableText(LocalizedString key, AppLanguage language)
    {
        return LocalizationManager::bundledTable(language).value_or(LocalizationManager::StringTable {}).value(
            localizedStringName(key));
    }

    QTemporaryDir runtime;
    QTemporaryDir config;

private:
    QByteArray m_oldRuntime;
};

const QString program = QStringLiteral(PARLEN_BINARY);
const QString triggerProgram = QStringLiteral(PARLEN_TRIGGER_BINARY);

} // namespace

TEST_F(CommandLineTest, OptionsNameOneTrigger)
{
    const std::vector<ParseCase> cases {
        { {}, "", false },
        { { "--start" }, "start", false },
        { { "--stop" }, "stop", false },
        { { "--toggle" }, "toggle", false },
        { { "--command-start" }, "command-start", false },
        { { "--command-stop" }, "command-stop", false },
        { { "--command-toggle" }, "command-toggle", false },
        { { "-platform", "xcb", "--toggle" }, "toggle", false },
        { { "start" }, "", false },
        { { "--started" }, "", false },
        { { "--start", "--stop" }, "", true },
    };
    for (const ParseCase& c : cases) {
        std::vector<const char*> argv { "parlen" };
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const trigger::Call call = trigger::parseCall(int(argv.size()), argv.data());
        EXPECT_EQ(call.word, c.word) << argv.size();
        EXPECT_EQ(call.moreThanOne, c.error) << c.word;
    }
}

TEST_F(CommandLineTest, ACallReachesTheRunningInstanceStampedWhenItsProcessBegan)
{
    InstanceChannel channel;
    ASSERT_TRUE(channel.listen()) << channel.errorString().toStdString();
    QList<TriggerRequest> received;
    QObject::connect(&channel, &InstanceChannel::triggerRequested, [&](const TriggerRequest& r) { received << r; });
    const qint64 now = systemMonotonicMilliseconds();
    EXPECT_EQ(callInProcess({ "--start" }), 0);
    EXPECT_EQ(callInProcess({ "--command-toggle" }), 0);
    ASSERT_EQ(received.size(), 2);
    EXPECT_EQ(received[0].name(), QStringLiteral("start"));
    EXPECT_EQ(received[1].name(), QStringLiteral("command-toggle"));
    // This process began before the test did: the libraries a program loads
    // before its main() do not delay the stamp.
    for (const TriggerRequest& request : received) {
        EXPECT_GT(request.sentAt.value_or(0), 0);
        EXPECT_LE(request.sentAt.value_or(now + 1), now);
    }
    // Not a trigger call: the program starts as usual.
    EXPECT_EQ(callInProcess({}), -1);
}

TEST_F(CommandLineTest, WithoutARunningInstanceOrWithTwoRequestsItFails)
{
    EXPECT_EQ(callInProcess({ "--stop" }), 1);
    EXPECT_EQ(callInProcess({ "--start", "--stop" }), 2);
}

// What a desktop shortcut runs: the small program, stamped with the moment
// its process was made.
TEST_F(CommandLineTest, TheTriggerProgramReachesTheRunningInstance)
{
    chooseLanguage("en");
    const Ended alone = execute(triggerProgram, { QStringLiteral("--start") });
    EXPECT_EQ(alone.exitCode, 1);
    EXPECT_TRUE(alone.err.contains(QStringLiteral("not running"))) << alone.err.toStdString();

    InstanceChannel channel;
    ASSERT_TRUE(channel.listen()) << channel.errorString().toStdString();
    QList<TriggerRequest> received;
    QObject::connect(&channel, &InstanceChannel::triggerRequested, [&](const TriggerRequest& r) { received << r; });
    for (const char* word : { "start", "stop", "toggle", "command-start", "command-stop", "command-toggle" }) {
        const qint64 before = systemMonotonicMilliseconds();
        const Ended run = execute(triggerProgram, { QStringLiteral("--") + QLatin1String(word) });
        EXPECT_EQ(run.exitCode, 0) << word << run.err.toStdString();
        ASSERT_FALSE(received.isEmpty()) << word;
        EXPECT_EQ(received.last().name(), QLatin1String(word));
        // Stamped when its process was made, to the system clock's tick.
        EXPECT_GE(received.last().sentAt.value_or(0), before - 10) << word;
        EXPECT_LE(received.last().sentAt.value_or(0), systemMonotonicMilliseconds()) << word;
    }
    EXPECT_EQ(received.size(), 6);

    for (const QStringList& wrong : { QStringList {}, QStringList { QStringLiteral("--start"), QStringLiteral("--stop") } }) {
        const Ended run = execute(triggerProgram, wrong);
        EXPECT_EQ(run.exitCode, 2) << wrong.join(' ').toStdString();
        EXPECT_FALSE(run.err.isEmpty()) << wrong.join(' ').toStdString();
    }
    EXPECT_EQ(received.size(), 6);
}

// sway runs a bound command as `sh -c "parlen-trigger --start"`, and the
// shell forks the command: a busy machine may let the shell of a later key
// fork its command first. The shell was made in the order of the keys.
TEST_F(CommandLineTest, ACallRunByAShellIsStampedWhenTheShellWasMade)
{
    QProcess shell;
    shell.start(QStringLiteral("sh"), { QStringLiteral("-c"), QStringLiteral("sleep 0.3; sleep 60") });
    ASSERT_TRUE(shell.waitForStarted(10000));
    const int shellPid = int(shell.processId());
    // The shell's second command: made at least 0.3 s after the shell.
    int commandPid = 0;
    ASSERT_TRUE(test::waitUntil([&] {
        QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(shellPid));
        if (!children.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& child : children.readAll().split(' ')) {
            QFile arguments(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(child.trimmed())));
            if (!child.trimmed().isEmpty() && arguments.open(QIODevice::ReadOnly)
                && arguments.readAll() == QByteArray("sleep\0" "60\0", 9))
                commandPid = child.trimmed().toInt();
        }
        return commandPid > 0;
    }));
    const std::optional<std::int64_t> shellStart = trigger::processStartMilliseconds(shellPid);
    const std::optional<std::int64_t> commandStart = trigger::processStartMilliseconds(commandPid);
    ASSERT_TRUE(shellStart && commandStart);
    ASSERT_GE(*commandStart - *shellStart, 290);

    // (Each reading turns the kernel's ticks into milliseconds anew: a millisecond either way.)
    auto stamp = [](std::optional<std::int64_t> start) { return start.value_or(-1000); };
    EXPECT_NEAR(stamp(trigger::callStartMilliseconds(commandPid, 60000)), *shellStart, 1);
    // A shell made longer before its command than the limit runs a script, not one key's call.
    EXPECT_NEAR(stamp(trigger::callStartMilliseconds(commandPid, 100)), *commandStart, 1);
    // A process no shell was made for (this test made the shell): its own start.
    EXPECT_NEAR(stamp(trigger::callStartMilliseconds(shellPid, 60000)), *shellStart, 1);
    // A program started directly, not through a shell: its own start.
    QProcess direct;
    direct.start(QStringLiteral("sleep"), { QStringLiteral("60") });
    ASSERT_TRUE(direct.waitForStarted(10000));
    const int directPid = int(direct.processId());
    EXPECT_NEAR(stamp(trigger::callStartMilliseconds(directPid, 60000)),
        stamp(trigger::processStartMilliseconds(directPid)), 1);
    direct.kill();
    direct.waitForFinished();
    // No process given: this one (which may itself have been started by a shell).
    EXPECT_NEAR(stamp(trigger::callStartMilliseconds()), stamp(trigger::callStartMilliseconds(int(::getpid()))), 1);

    ::kill(commandPid, SIGKILL);
    shell.kill();
    shell.waitForFinished();
}

// Neither needs a display, and neither starts the program: with no display
// at all, a start would end in Qt's failure to open one.
TEST_F(CommandLineTest, HelpAndVersionPrintAndEnd)
{
    chooseLanguage("en");
    for (const char* option : { "--help", "-h" }) {
        const Ended help = execute(program, { QLatin1String(option) });
        EXPECT_EQ(help.exitCode, 0) << option << help.err.toStdString();
        EXPECT_TRUE(help.out.startsWith(QStringLiteral("Usage: parlen"))) << help.out.toStdString();
        for (const char* listed : { "--start", "--stop", "--toggle", "--command-start", "--command-stop", "--command-toggle",
                                    "--help", "--version", "parlen-trigger" })
            EXPECT_TRUE(help.out.contains(QLatin1String(listed))) << listed;
    }
    for (const char* option : { "--version", "-v" }) {
        const Ended version = execute(program, { QLatin1String(option) });
        EXPECT_EQ(version.exitCode, 0) << option << version.err.toStdString();
        EXPECT_EQ(version.out, QStringLiteral("Parlen %1\n").arg(FileLogger::versionString()));
    }
    // The interface language of the settings, Czech by default.
    QFile::remove(config.filePath(QStringLiteral("Parlen/Parlen.conf")));
    const Ended czech = execute(program, { QStringLiteral("--help") });
    EXPECT_TRUE(czech.out.startsWith(QStringLiteral("Použití: parlen"))) << czech.out.toStdString();
    EXPECT_FALSE(QFile::exists(config.filePath(QStringLiteral("Parlen/Parlen.conf")))) << "asking for help writes no settings";
}

} // namespace parlen

namespace parlen {

// An option neither the program nor the toolkit knows is refused before
// anything else: with no display, a start would end in Qt's failure to open
// one; with a display, the program would start as if none were given.
TEST_F(CommandLineTest, UnknownOptionsAreRefusedWithTheUsage)
{
    struct Case {
        QStringList arguments;
        const char* unknown;
    };
    const QList<Case> cases {
        { { QStringLiteral("--bogus") }, "--bogus" },
        { { QStringLiteral("-x") }, "-x" },
        { { QStringLiteral("--start"), QStringLiteral("--later") }, "--later" },
        { { QStringLiteral("--help"), QStringLiteral("--verbose") }, "--verbose" },
        { { QStringLiteral("--starts") }, "--starts" },
    };
    for (const AppLanguage language : allAppLanguages) {
        chooseLanguage(appLanguageCode(language).toLatin1().constData());
        const QString usage = tableText(LocalizedString::commandLineUsage, language);
        const QString triggerUsage = tableText(LocalizedString::commandLineTriggerUsage, language);
        ASSERT_FALSE(usage.isEmpty() || triggerUsage.isEmpty());
        for (const Case& c : cases) {
            const QString message = tableText(LocalizedString::commandLineUnknownOption, language).arg(QLatin1String(c.unknown));
            const Ended parlen = execute(program, c.arguments);
            EXPECT_EQ(parlen.exitCode, 2) << c.unknown << parlen.err.toStdString();
            EXPECT_EQ(parlen.err, QStringLiteral("parlen: %1\n\n%2").arg(message, usage)) << c.unknown;
            EXPECT_TRUE(parlen.out.isEmpty()) << parlen.out.toStdString();

            const Ended trigger = execute(triggerProgram, c.arguments);
            EXPECT_EQ(trigger.exitCode, 2) << c.unknown << trigger.err.toStdString();
            // --help is the only option of parlen-trigger besides the six triggers.
            EXPECT_EQ(trigger.err, QStringLiteral("parlen-trigger: %1\n\n%2").arg(message, triggerUsage)) << c.unknown;
            EXPECT_TRUE(trigger.out.isEmpty()) << trigger.out.toStdString();
        }
    }
}

TEST_F(CommandLineTest, TheToolkitsOwnOptionsAreNotUnknown)
{
    struct Case {
        std::vector<const char*> arguments;
        std::optional<QString> unknown;
    };
    const std::vector<Case> cases {
        { {}, std::nullopt },
        { { "-platform", "xcb", "--toggle" }, std::nullopt },
        { { "--platform", "wayland" }, std::nullopt },
        { { "-style=fusion", "-reverse", "-session", "1234abc", "-display", ":1" }, std::nullopt },
        { { "-stylesheet", "--bogus" }, std::nullopt }, // the value of -stylesheet
        { { "-qmljsdebugger=port:1234", "-widgetcount" }, std::nullopt },
        { { "-h", "-v", "--version", "--command-toggle" }, std::nullopt },
        { { "-", "file" }, std::nullopt }, // not options
        { { "-platformx" }, QStringLiteral("-platformx") },
        { { "-platform", "xcb", "--", "x" }, QStringLiteral("--") },
        { { "--help=yes" }, QStringLiteral("--help=yes") },
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv { "parlen" };
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(unknownOption(int(argv.size()), const_cast<char**>(argv.data())), c.unknown) << argv.size();
    }

    // With one of them, --version still prints and ends, without a display.
    const Ended version = execute(program, { QStringLiteral("-platform"), QStringLiteral("xcb"), QStringLiteral("--version") });
    EXPECT_EQ(version.exitCode, 0) << version.err.toStdString();
    EXPECT_EQ(version.out, QStringLiteral("Parlen %1\n").arg(FileLogger::versionString()));
}

// What the calls say follows the interface language, as --help does, and
// parlen-trigger says it in the same words as parlen.
TEST_F(CommandLineTest, WhatTheCallsSayIsInTheInterfaceLanguage)
{
    for (const AppLanguage language : allAppLanguages) {
        SCOPED_TRACE(appLanguageCode(language).toStdString());
        chooseLanguage(appLanguageCode(language).toLatin1().constData());
        const QString notRunning = tableText(LocalizedString::commandLineNotRunning, language);
        const QString oneTrigger = tableText(LocalizedString::commandLineOneTrigger, language);
        for (const auto& [path, name] : { std::pair { program, QStringLiteral("parlen") },
                                          std::pair { triggerProgram, QStringLiteral("parlen-trigger") } }) {
            const Ended alone = execute(path, { QStringLiteral("--stop") });
            EXPECT_EQ(alone.exitCode, 1);
            EXPECT_EQ(alone.err, QStringLiteral("%1: %2\n").arg(name, notRunning));
            const Ended two = execute(path, { QStringLiteral("--start"), QStringLiteral("--stop") });
            EXPECT_EQ(two.exitCode, 2);
            EXPECT_EQ(two.err, QStringLiteral("%1: %2\n").arg(name, oneTrigger));
        }
        const Ended help = execute(program, { QStringLiteral("--help") });
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_EQ(help.out, tableText(LocalizedString::commandLineUsage, language));
        for (const char* option : { "--help", "-h" }) {
            const Ended triggerHelp = execute(triggerProgram, { QLatin1String(option) });
            EXPECT_EQ(triggerHelp.exitCode, 0) << option;
            EXPECT_EQ(triggerHelp.out, tableText(LocalizedString::commandLineTriggerUsage, language)) << option;
            EXPECT_TRUE(triggerHelp.err.isEmpty()) << option;
        }
        const Ended nothing = execute(triggerProgram, {});
        EXPECT_EQ(nothing.exitCode, 2);
        EXPECT_EQ(nothing.err, tableText(LocalizedString::commandLineTriggerUsage, language));
    }
}

TEST_F(CommandLineTest, TheLanguageIsReadAsTheSettingsStoreWroteIt)
{
    ASSERT_TRUE(QDir().mkpath(config.filePath(QStringLiteral("Parlen"))));
    const QString file = config.filePath(QStringLiteral("Parlen/Parlen.conf"));
    const test::ScopedEnvironment configHome("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    struct Case {
        QByteArray text;
        const char* language;
    };
    const QList<Case> cases {
        { "", "cs" },
        { "[General]\nappLanguage=sk\n", "sk" },
        { "[General]\r\nactiveWhisperModel=small\r\nappLanguage = en \r\n", "en" },
        { "[General]\nappLanguage=\"en\"\n", "en" },
        { "[General]\nappLanguage=de\n", "cs" },
        { "[Other]\nappLanguage=en\n[General]\nx=1\n", "cs" },
        { "[General]\nappLanguageOld=en\n", "cs" },
    };
    for (const Case& c : cases) {
        QFile settings(file);
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
        settings.write(c.text);
        settings.close();
        EXPECT_EQ(trigger::interfaceLanguage(), c.language) << c.text.toStdString();
    }
    // As the program's settings store writes it, among the user's collections.
    QFile::remove(file);
    {
        QSettings written(file, QSettings::IniFormat);
        written.setValue(QStringLiteral("activeWhisperModel"), QStringLiteral("small"));
        written.setValue(QStringLiteral("appLanguage"), QStringLiteral("sk"));
        written.setValue(QStringLiteral("presets"), QStringLiteral("[{\"name\": \"a = b\"}]"));
    }
    EXPECT_EQ(trigger::interfaceLanguage(), "sk");
    QFile::remove(file);
    EXPECT_EQ(trigger::interfaceLanguage(), "cs");
}

} // namespace parlen
