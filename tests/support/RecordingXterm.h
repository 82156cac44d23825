#pragma once
// An xterm whose shell records every byte that reaches it: the terminal
// hands each byte on as it comes (no line editing, no echo) to `cat`, which
// writes it to a file. In a Wayland session it runs on XWayland, where its
// paste chord (Shift+Insert) pastes the primary selection.

#include "support/Wait.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <string>

namespace parlen::test {

class RecordingXterm {
public:
    RecordingXterm()
    {
        // The file's path reaches the shell as a variable, never as part of its command.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PARLEN_XTERM_RECORD"), m_file);
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral("xterm"),
                        { QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                          QStringLiteral("stty -icanon -echo && exec cat >\"$PARLEN_XTERM_RECORD\"") });
    }
    ~RecordingXterm()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    RecordingXterm(const RecordingXterm&) = delete;
    RecordingXterm& operator=(const RecordingXterm&) = delete;

    qint64 pid() const { return m_process.processId(); }
    // The shell is ready for input (its line discipline set, its file made).
    bool waitUntilReady() const
    {
        return waitUntil([&] { return QFile::exists(m_file) || m_process.state() == QProcess::NotRunning; })
            && m_process.state() == QProcess::Running;
    }
    // What became of the terminal, for a failure's message.
    std::string describe()
    {
        if (m_process.state() != QProcess::NotRunning)
            return "running, its shell has made no file";
        return "ended (" + std::to_string(m_process.exitCode()) + "): " + m_process.readAllStandardError().toStdString()
            + m_process.readAllStandardOutput().toStdString();
    }
    // Every byte the terminal has handed to the shell so far.
    QByteArray received() const
    {
        QFile file(m_file);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryDir m_dir;
    QString m_file = m_dir.filePath(QStringLiteral("received"));
    QProcess m_process;
};

} // namespace parlen::test
