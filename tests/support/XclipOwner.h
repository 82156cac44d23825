#pragma once
// xclip holding the clipboard, for tests on a real X server (with-xvfb.sh).
// xclip hands a large content over piece by piece (INCR) and, unlike a Qt
// program, serves nobody else until that transfer has ended, and dies of a
// piece it writes to a window that is gone: the owner that shows how a reader
// ends a transfer it does not keep.

#include "platform/X11Connection.h"
#include "support/Wait.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <random>

namespace parlen::test {

// `size` bytes of text: numbered lines.
inline QByteArray longText(qsizetype size)
{
    QByteArray text;
    text.reserve(size + 64);
    for (int line = 0; text.size() < size; ++line)
        text += "line " + QByteArray::number(line) + " of a clipboard too large to keep\n";
    text.truncate(size);
    return text;
}

// `size` bytes that start as a PNG file does and do not compress.
inline QByteArray longPicture(qsizetype size)
{
    QByteArray picture("\x89PNG\r\n\x1a\n", 8);
    picture.resize(size);
    std::mt19937 noise(68);
    for (qsizetype i = 8; i < size; ++i)
        picture[i] = char(noise() & 0xff);
    return picture;
}

inline QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Runs `command` in a shell and returns its output; none when it failed or
// did not end (the limit only stops a test whose clipboard owner hangs).
inline std::optional<QByteArray> shellOutput(const QString& command)
{
    QProcess shell;
    shell.start(QStringLiteral("sh"), { QStringLiteral("-c"), command });
    if (!shell.waitForFinished(eventWaitLimitMs) || shell.exitStatus() != QProcess::NormalExit || shell.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(command), shell.readAllStandardError().constData());
        shell.kill();
        shell.waitForFinished();
        return std::nullopt;
    }
    return shell.readAllStandardOutput();
}

// The clipboard's content in `type` as another program pastes it (xclip).
inline std::optional<QByteArray> pastedClipboard(const QString& type)
{
    return shellOutput(QStringLiteral("xclip -o -selection clipboard -t '%1'").arg(type));
}

class XclipOwner {
public:
    // Puts `data` on the clipboard under the target `type` with xclip
    // (in the foreground, so that its life can be followed).
    XclipOwner(const QByteArray& data, const QString& type) : m_type(type)
    {
        const QString path = m_folder.filePath(QStringLiteral("clipboard"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            return;
        file.close();
        const quint32 before = clipboardOwner();
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(QStringLiteral("xclip"),
                        { QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                          QStringLiteral("-t"), type, path });
        waitUntil([&] {
            const quint32 owner = clipboardOwner();
            if (owner && owner != before)
                m_window = owner;
            return m_window || m_process.state() == QProcess::NotRunning;
        });
    }
    ~XclipOwner()
    {
        m_process.kill();
        m_process.waitForFinished(10'000);
    }
    XclipOwner(const XclipOwner&) = delete;
    XclipOwner& operator=(const XclipOwner&) = delete;

    // xclip took the clipboard.
    bool isReady() const { return m_window != 0; }
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    // xclip still holds the clipboard.
    bool ownsClipboard() const { return m_window && clipboardOwner() == m_window; }
    // What xclip reported on its error output (an X error it died of).
    QString errors() { return QString::fromLocal8Bit(m_process.readAllStandardError()); }
    // The clipboard's content as another program pastes it, read with a second
    // xclip; none when that read did not end (an owner that answers nobody).
    std::optional<QByteArray> pasted() const { return pastedClipboard(m_type); }

    static quint32 clipboardOwner()
    {
        x11::Connection* connection = x11::Connection::shared();
        if (!connection)
            return 0;
        xcb_connection_t* c = connection->raw();
        xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
            c, xcb_get_selection_owner(c, connection->atom("CLIPBOARD")), nullptr);
        const quint32 owner = reply ? reply->owner : 0;
        free(reply);
        return owner;
    }

private:
    QTemporaryDir m_folder;
    QString m_type;
    QProcess m_process;
    quint32 m_window = 0;
};

} // namespace parlen::test
