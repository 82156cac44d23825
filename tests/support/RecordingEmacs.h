#pragma once
// Emacs (emacs -Q: no init file, no splash) in a buffer of its own whose whole
// text is written to a file after every change, so that a test sees what
// reached it. Ctrl+V scrolls in Emacs; Shift+Insert pastes the clipboard
// (`yank`). Under Wayland it runs on XWayland (Debian's emacs-gtk).

#include "support/Wait.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <string>

namespace parlen::test {

class RecordingEmacs {
public:
    RecordingEmacs()
    {
        // The file's path reaches Emacs as a variable, never as part of its code.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PARLEN_EMACS_RECORD"), m_file);
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("emacs"),
                        { QStringLiteral("-Q"), QStringLiteral("--eval"), QStringLiteral(R"((progn
  (switch-to-buffer (get-buffer-create "dictation"))
  (add-hook 'after-change-functions
            (lambda (&rest _) (write-region nil nil (getenv "PARLEN_EMACS_RECORD") nil 'silent))
            nil t)
  (write-region "" nil (getenv "PARLEN_EMACS_RECORD") nil 'silent)))") });
    }
    ~RecordingEmacs()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    RecordingEmacs(const RecordingEmacs&) = delete;
    RecordingEmacs& operator=(const RecordingEmacs&) = delete;

    qint64 pid() const { return m_process.processId(); }
    // Emacs has its frame and its buffer (the file is made).
    bool waitUntilReady() const
    {
        return waitUntil([&] { return QFile::exists(m_file) || m_process.state() == QProcess::NotRunning; })
            && m_process.state() == QProcess::Running;
    }
    // What became of Emacs, for a failure's message.
    std::string describe()
    {
        if (m_process.state() != QProcess::NotRunning)
            return "running, it has made no file";
        return "ended (" + std::to_string(m_process.exitCode()) + "): " + m_process.readAll().toStdString();
    }
    // The buffer's text as last written.
    QByteArray received() const
    {
        QFile file(m_file);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryDir m_dir;
    QString m_file = m_dir.filePath(QStringLiteral("buffer"));
    QProcess m_process;
};

} // namespace parlen::test
