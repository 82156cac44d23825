#pragma once
// A private Apache WebDAV server on the loopback interface for one test
// (user "alice", password "secret"), started from the scripts in
// tests/support/webdav and stopped when the object goes.

#include "platform/WebDavCloudDatabase.h"

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <optional>

namespace parlen::test {

class WebDavServer {
public:
    WebDavServer();
    ~WebDavServer();
    WebDavServer(const WebDavServer&) = delete;
    WebDavServer& operator=(const WebDavServer&) = delete;

    // The environment the server starts in from the next start on (the test's own by default).
    void setEnvironment(QProcessEnvironment environment) { m_environment = std::move(environment); }
    // Starts the server (on the port it had before, after a stop). False when it could not.
    bool start();
    void stop();
    bool isRunning() const { return m_pid > 0; }
    int port() const { return m_port; }
    QUrl url() const;
    WebDavAccount account(const QString& password = QStringLiteral("secret")) const;
    // The folder the server keeps its documents in.
    QString documentRoot() const;
    QString startError() const { return m_error; }

private:
    QTemporaryDir m_dir;
    std::optional<QProcessEnvironment> m_environment;
    qint64 m_pid = 0;
    int m_port = 0;
    QString m_error;
};

} // namespace parlen::test
