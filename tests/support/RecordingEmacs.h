#pragma once
// Emacs (emacs -Q: no init file, no splash) in a buffer of its own whose whole
// text is written to a file after every change, so that a test sees what
// reached it. Ctrl+V scrolls in Emacs; Shift+Insert pastes the clipboard
// (`yank`). Under Wayland it runs on XWayland (Debian's emacs-gtk).

#include "support/RecordingProcess.h"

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
};

} // namespace parlen::test
