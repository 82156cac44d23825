#pragma once
// Emacs (emacs -Q: no init file, no splash) in a buffer of its own whose whole
// text is written to a file after every change, so that a test sees what
// reached it. Ctrl+V scrolls in Emacs; Shift+Insert pastes the clipboard
// (`yank`). Under Wayland it runs on XWayland (Debian's emacs-gtk).

#include "support/RecordingProcess.h"

#include <QFileInfo>
#include <QStandardPaths>

#include <optional>
#include <string>

namespace parlen::test {

class RecordingEmacs : public RecordingProcess {
public:
    RecordingEmacs()
        : RecordingProcess(QStringLiteral("PARLEN_EMACS_RECORD"), QStringLiteral("emacs"),
                           { QStringLiteral("-Q"), QStringLiteral("--eval"), QStringLiteral(R"((progn
  (switch-to-buffer (get-buffer-create "dictation"))
  (add-hook 'after-change-functions
            (lambda (&rest _) (write-region nil nil (getenv "PARLEN_EMACS_RECORD") nil 'silent))
            nil t)
  (write-region "" nil (getenv "PARLEN_EMACS_RECORD") nil 'silent)))") })
    {
    }

    // Why the Emacs cases cannot run here, or nothing. They need an Emacs
    // that opens windows; scripts/setup-deps.sh does not install emacs-gtk
    // where it would replace the user's terminal Emacs (emacs-nox). Where
    // there is no Emacs at all, or it cannot say, the case runs (and says
    // that Emacs did not start).
    static std::optional<std::string> unavailable()
    {
        const QString emacs = QStandardPaths::findExecutable(QStringLiteral("emacs"));
        if (emacs.isEmpty())
            return std::nullopt;
        QProcess probe;
        probe.start(emacs,
                    { QStringLiteral("--batch"), QStringLiteral("-Q"), QStringLiteral("--eval"),
                      QStringLiteral("(princ (fboundp 'x-create-frame))") });
        if (!probe.waitForFinished(-1) || probe.readAllStandardOutput() != "nil")
            return std::nullopt;
        return "skipped: the installed Emacs (" + QFileInfo(emacs).canonicalFilePath().toStdString()
            + ") is a terminal Emacs, without windows; the graphical one (emacs-gtk) would replace it, so "
              "scripts/setup-deps.sh did not install it";
    }
};

} // namespace parlen::test
