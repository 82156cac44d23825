#pragma once
// The built `parlen` program in its own process, started as a user starts
// it, with its log lines kept for the test to wait on. The test program
// defines PARLEN_BINARY as the program's path.

#include "support/Wait.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <algorithm>
#include <optional>

namespace parlen::test {

class ParlenProcess {
public:
    ParlenProcess()
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead, [this] {
            while (m_process.canReadLine())
                m_lines << QString::fromUtf8(m_process.readLine()).trimmed();
        });
    }
    ~ParlenProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    ParlenProcess(const ParlenProcess&) = delete;
    ParlenProcess& operator=(const ParlenProcess&) = delete;

    bool start(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral(PARLEN_BINARY), {});
        return m_process.waitForStarted(30000);
    }
    // Waits (serving the test's own event loop, where the loopback services
    // run) for a log line containing `fragment`.
    bool waitForLine(const QString& fragment, int timeoutMs = 60000)
    {
        return waitUntil([&] { return hasLine(fragment) || m_process.state() == QProcess::NotRunning; }, timeoutMs)
            && hasLine(fragment);
    }
    bool hasLine(const QString& fragment) const { return count(fragment) > 0; }
    int count(const QString& fragment) const
    {
        return int(std::count_if(m_lines.begin(), m_lines.end(), [&](const QString& line) { return line.contains(fragment); }));
    }
    // Asks the program to end as the session does at logout; its exit code.
    std::optional<int> terminate()
    {
        m_process.terminate();
        if (!waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, 60000))
            return std::nullopt;
        return m_process.exitStatus() == QProcess::NormalExit ? std::optional<int>(m_process.exitCode()) : std::nullopt;
    }
    bool finished(int timeoutMs)
    {
        return waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
    }
    int exitCode() const { return m_process.exitCode(); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    bool crashed() const { return !running() && m_process.exitStatus() == QProcess::CrashExit; }
    qint64 pid() const { return m_process.processId(); }
    QString log() const { return m_lines.join(QLatin1Char('\n')); }
    // Every thread's stack of the running program (gdb attached for a moment),
    // for a test to say where a program that stopped answering waits.
    QString threadStacks() const
    {
        if (m_process.state() != QProcess::Running)
            return {};
        QProcess gdb;
        gdb.setProcessChannelMode(QProcess::MergedChannels);
        gdb.start(QStringLiteral("gdb"), { QStringLiteral("-batch"), QStringLiteral("-nx"), QStringLiteral("-p"),
                                           QString::number(m_process.processId()), QStringLiteral("-ex"),
                                           QStringLiteral("thread apply all bt 30") });
        if (!gdb.waitForFinished(60000))
            gdb.kill();
        return QString::fromUtf8(gdb.readAll());
    }

private:
    QProcess m_process;
    QStringList m_lines;
};

} // namespace parlen::test
