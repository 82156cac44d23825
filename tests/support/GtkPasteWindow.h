#pragma once
// A GTK 3 text field in a native Wayland window (tests/wayland/gtk_paste_window.py,
// path in PARLEN_GTK_PASTE_WINDOW). A paste asks for two types one after the
// other, as GTK windows do, and the window stops between the two until
// `goOn`; with "--stop-after-asking" it is a text view that stops itself
// (SIGSTOP) once its request has gone out.
#include "base/Clock.h"
#include "processing/TextInserter.h"

#include "support/ChildWindow.h"
#include "support/ProgramTime.h"
#include "support/X11TargetWindow.h"

namespace parlen::test {

class GtkPasteWindow : public ChildWindow {
public:
    explicit GtkPasteWindow(const QStringList& options = {})
        : ChildWindow(QStringLiteral("python3"), QStringList { QStringLiteral(PARLEN_GTK_PASTE_WINDOW) } + options)
    {
    }
    QString text() { return decoded(request(QStringLiteral("text"), QStringLiteral("text"))); }
    // True once the window has asked for the first type, and stopped.
    bool hasAsked() { return !next(QStringLiteral("asked")).isEmpty(); }
    void goOn() { request(QStringLiteral("go"), QStringLiteral("ok")); }
    // What the paste brought, once it is in.
    QString pasted() { return decoded(next(QStringLiteral("pasted ")).mid(7)); }
};

} // namespace parlen::test
