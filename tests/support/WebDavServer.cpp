#include "support/WebDavServer.h"

#include <QFile>
#include <QProcess>

namespace parlen::test {

namespace {
const QString scripts = QStringLiteral(PARLEN_WEBDAV_SCRIPTS);
}

WebDavServer::WebDavServer() = default;

WebDavServer::~WebDavServer()
{
    stop();
}

bool WebDavServer::start()
{
    if (m_pid > 0)
        return true;
    // As root the server's children run as www-data, which must reach the documents.
    QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                              | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
    QProcess process;
    if (m_environment)
        process.setProcessEnvironment(*m_environment);
    QStringList arguments { m_dir.path() + QStringLiteral("/server") };
    if (m_port > 0)
        arguments << QString::number(m_port);
    process.start(scripts + QStringLiteral("/start-dav.sh"), arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        m_error = QString::fromUtf8(process.readAllStandardError());
        return false;
    }
    const QStringList words = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() != 2)
        return false;
    m_pid = words[0].toLongLong();
    m_port = words[1].trimmed().toInt();
    return m_pid > 0 && m_port > 0;
}

void WebDavServer::stop()
{
    if (m_pid <= 0)
        return;
    QProcess::execute(scripts + QStringLiteral("/stop-dav.sh"), { QString::number(m_pid) });
    m_pid = 0;
}

QUrl WebDavServer::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/dav/").arg(m_port));
}

WebDavAccount WebDavServer::account(const QString& password) const
{
    return { url(), QStringLiteral("alice"), password };
}

QString WebDavServer::documentRoot() const
{
    return m_dir.path() + QStringLiteral("/server/htdocs/dav");
}

} // namespace parlen::test
