#pragma once
// A program started for a test that writes what reached it to a file of the
// test's own, so that the test sees what arrived. The file's path reaches the
// program as an environment variable, never as part of its code or command.

#include "support/Wait.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <string>

namespace parlen::test {

class RecordingProcess {
public:
    RecordingProcess(const QString& fileVariable, const QString& program, const QStringList& arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(fileVariable, m_file);
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, arguments);
    }
    ~RecordingProcess()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    RecordingProcess(const RecordingProcess&) = delete;
    RecordingProcess& operator=(const RecordingProcess&) = delete;

    qint64 pid() const { return m_process.processId(); }
    // The program is ready (it has made its file).
    bool waitUntilReady() const
    {
        return waitUntil([&] { return QFile::exists(m_file) || m_process.state() == QProcess::NotRunning; })
            && m_process.state() == QProcess::Running;
    }
    // What became of the program, for a failure's message.
    std::string describe()
    {
        if (m_process.state() != QProcess::NotRunning)
            return "running, it has made no file";
        return "ended (" + std::to_string(m_process.exitCode()) + "): " + m_process.readAll().toStdString();
    }
    // What it has written so far.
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
