#pragma once
// A small Qt text window in a process of its own, for tests on a real X
// server (with-xvfb.sh): the program under test pastes into it, types into
// it or reads its selection. The test program defines PARLEN_PASTE_TARGET as
// the path of the window's program (tests/platform/x11/target).

#include "platform/X11Connection.h"
#include "platform/X11Workspace.h"
#include "support/Wait.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QUrl>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

namespace parlen::test {

inline QString encoded(const QString& text)
{
    return text.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(QUrl::toPercentEncoding(text));
}

inline QString decoded(const QString& text)
{
    return text == QLatin1String("-") ? QString() : QUrl::fromPercentEncoding(text.toLatin1());
}

// One paste-target window in its own process.
class TargetProcess {
public:
    explicit TargetProcess(const QString& title, const QStringList& extraArguments = {})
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
            m_process.start(QStringLiteral(PARLEN_PASTE_TARGET), QStringList { QStringLiteral("--title"), title } + extraArguments);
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
    ~TargetProcess()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    // Sends a command and returns its answer without the answer's first word.
    QString request(const QString& command, const QString& answerWord)
    {
        m_process.write(command.toUtf8() + '\n');
        const QString line = next(answerWord + QLatin1Char(' '));
        return line.mid(answerWord.size() + 1);
    }
    QString text() { return decoded(request(QStringLiteral("text"), QStringLiteral("text"))); }
    void setText(const QString& text) { request(QStringLiteral("set ") + encoded(text), QStringLiteral("ok")); }
    // Selects `length` characters from `start` (also as the primary selection).
    void select(int start, int length)
    {
        request(QStringLiteral("select %1 %2").arg(start).arg(length), QStringLiteral("ok"));
    }
    bool hasFocus() { return request(QStringLiteral("focus"), QStringLiteral("focus")) == QLatin1String("1"); }
    QString keys() { return decoded(request(QStringLiteral("keys"), QStringLiteral("keys"))); }

    struct Clip {
        QStringList formats;
        QString text;
        QString picture;
    };
    Clip clipboard()
    {
        const QStringList parts = request(QStringLiteral("getclip"), QStringLiteral("clip")).split(QLatin1Char(' '));
        if (parts.size() != 3)
            return {};
        return { decoded(parts[0]).split(QLatin1Char(','), Qt::SkipEmptyParts), decoded(parts[1]), parts[2] };
    }
    void setClipboard(const QString& text) { request(QStringLiteral("setclip ") + encoded(text), QStringLiteral("ok")); }

    quint32 windowId = 0;
    qint64 pid = 0;

private:
    // The next line starting with `prefix` (answers come in order; the ok
    // answer has no argument, so "ok" is matched without its space too).
    QString next(const QString& prefix)
    {
        QString found;
        test::waitUntil(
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
            15000);
        return found;
    }

    QProcess m_process;
    QStringList m_lines;
};

// Asks the window manager to activate `window`, as a pager or task bar does.
inline void requestActivation(quint32 window)
{
    x11::Connection* connection = x11::Connection::shared();
    ASSERT_NE(connection, nullptr);
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = connection->atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2; // source: pager
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection->raw(), 0, connection->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, reinterpret_cast<const char*>(&event));
    connection->sync();
}

inline bool activate(TargetProcess& target)
{
    requestActivation(target.windowId);
    return test::waitUntil([&] { return X11Workspace().activeWindow().id == target.windowId && target.hasFocus(); }, 15000);
}

} // namespace parlen::test
