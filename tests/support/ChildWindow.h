#pragma once
// A test window in a process of its own: started with the accessibility
// bridge on, it announces "ready <window id> <process id>" once on screen,
// then answers commands on its standard input one line each. It ends when
// its standard input closes.

#include "support/Wait.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace parlen::test {

class ChildWindow {
public:
    ChildWindow(const QString& program, const QStringList& arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            while (m_process.canReadLine())
                m_lines << QString::fromUtf8(m_process.readLine()).trimmed();
        });
        // A connection to the X server can fail now and then on a loaded
        // machine; the window then never becomes ready and gets another try.
        QString ready;
        for (int attempt = 0; attempt < 3 && ready.isEmpty(); ++attempt) {
            m_lines.clear();
            m_process.start(program, arguments);
            ready = next(QStringLiteral("ready "));
            if (ready.isEmpty()) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
        const QStringList parts = ready.split(QLatin1Char(' '));
        if (parts.size() == 3) {
            windowId = parts[1].toUInt();
            pid = parts[2].toLongLong();
        }
    }
    ~ChildWindow()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    ChildWindow(const ChildWindow&) = delete;
    ChildWindow& operator=(const ChildWindow&) = delete;

    // Sends a command and returns its answer without the answer's first word.
    QString request(const QString& command, const QString& answerWord)
    {
        m_process.write(command.toUtf8() + '\n');
        const QString line = next(answerWord + QLatin1Char(' '));
        return line.mid(answerWord.size() + 1);
    }

    // As `request`, with the event loop of this program standing meanwhile
    // (nothing it is sent is handled until the answer is in); waits as long
    // as the window lives.
    QString requestWithoutEvents(const QString& command, const QString& answerWord)
    {
        m_process.write(command.toUtf8() + '\n');
        m_process.waitForBytesWritten(-1);
        const QString prefix = answerWord + QLatin1Char(' ');
        while (true) {
            while (m_process.canReadLine())
                m_lines << QString::fromUtf8(m_process.readLine()).trimmed();
            while (!m_lines.isEmpty()) {
                const QString line = m_lines.takeFirst();
                if (line.startsWith(prefix) || line == answerWord)
                    return line.mid(prefix.size());
            }
            if (!m_process.waitForReadyRead(-1))
                return {};
        }
    }

    quint32 windowId = 0;
    qint64 pid = 0;

protected:
    // The next line starting with `prefix` (answers come in order; the ok
    // answer has no argument, so "ok" is matched without its space too). The
    // limit only stops a test whose window hangs: on a busy machine an answer
    // may take seconds.
    QString next(const QString& prefix)
    {
        QString found;
        waitUntil(
            [&] {
                while (!m_lines.isEmpty()) {
                    const QString line = m_lines.takeFirst();
                    if (line.startsWith(prefix) || line + QLatin1Char(' ') == prefix) {
                        found = line;
                        return true;
                    }
                }
                return m_process.state() == QProcess::NotRunning;
            },
            60000);
        return found;
    }

    QProcess m_process;
    QStringList m_lines;
};

} // namespace parlen::test
