#pragma once
// The desktop's windows as the program sees them: which window has the
// keyboard focus. On X11 this is the window manager's _NET_ACTIVE_WINDOW with
// its _NET_WM_PID, WM_CLASS and name. In a Wayland session other programs'
// windows cannot be seen, and the workspace says it is not available.

#include "base/Registry.h"
#include "platform/TerminalFamily.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace parlen {

// One top-level window of some program, as it was when it was looked up.
struct TargetWindow {
    quint32 id = 0;       // X window id of the program's top-level window; 0: none
    qint64 pid = 0;       // process id from _NET_WM_PID; 0 when the window does not say
    QString instanceName; // WM_CLASS, first part
    QString className;    // WM_CLASS, second part
    QString title;        // _NET_WM_NAME, else WM_NAME

    bool isValid() const { return id != 0; }
    // Same window of the same process (window ids are reused by the server).
    bool isSameWindow(const TargetWindow& other) const { return id != 0 && id == other.id && pid == other.pid; }
    // A terminal emulator, recognised by its WM_CLASS. Terminals read Ctrl+V
    // as a control character and Ctrl+C as an interrupt of the program in them.
    bool isTerminal() const;
    // Which kind of terminal (none for other programs): how it takes a paste.
    TerminalFamily terminalFamily() const;
    // Whether the program that gets the keys sent to this window is known: not
    // where the window names no program (a Wayland session's stand-in for
    // "whichever window has the focus"), nor where it is a remote-desktop or
    // virtual-machine viewer, whose keys go to a program on the other side.
    bool isProgramKnown() const;
    // An editor whose paste is not Ctrl+V (Emacs, gvim).
    bool pastesWithoutControlV() const;
    // For log lines: the class and the id, never the title (it can hold
    // document names or message text).
    QString description() const;
};

class X11Workspace;

class Workspace {
public:
    using DefaultImplementation = X11Workspace;
    virtual ~Workspace() = default;
    static Workspace& shared() { return Registry<Workspace>::get(); }

    // False where other programs' windows cannot be seen (Wayland, no display).
    virtual bool isAvailable() = 0;
    // The window with the keyboard focus; invalid when there is none or the
    // workspace is not available.
    virtual TargetWindow activeWindow() = 0;
    // Asks the window manager to raise `window` and give it the focus. False
    // when the request could not be sent (the window is gone, no workspace);
    // whether the focus really moved shows in `activeWindow()` afterwards.
    virtual bool activateWindow(const TargetWindow& /*window*/) { return false; }
    // Whether keys sent now go to `window`, where the session can tell more
    // than `activeWindow()` does: in a Wayland session the compositor reports
    // an X program's window as focused before XWayland hands it the keys.
    // false: not (yet); nullopt: nothing more to tell than `activeWindow()`.
    // Never waits: ask again for a later answer.
    virtual std::optional<bool> keysReach(const TargetWindow& /*window*/) { return std::nullopt; }
};

// Tests set the active window by hand.
class FakeWorkspace : public Workspace {
public:
    bool isAvailable() override { return available; }
    TargetWindow activeWindow() override
    {
        ++lookups;
        return available ? active : TargetWindow {};
    }
    // The window becomes the active one unless the window manager refuses the
    // request or `activationWorks` is cleared (sent but ignored).
    std::optional<bool> keysReach(const TargetWindow& window) override
    {
        ++keysReachQueries;
        return keysReachAnswer ? keysReachAnswer(window) : std::nullopt;
    }
    bool activateWindow(const TargetWindow& window) override
    {
        activations.push_back(window);
        if (!available || !window.isValid() || refusesActivation)
            return false;
        if (activationWorks)
            active = window;
        return true;
    }

    bool available = true;
    bool activationWorks = true;
    TargetWindow active;
    int lookups = 0;
    std::vector<TargetWindow> activations;
    // The window manager ignores activation requests.
    bool refusesActivation = false;
    // What `keysReach` answers (nothing to tell when unset), and how often it was asked.
    std::function<std::optional<bool>(const TargetWindow&)> keysReachAnswer;
    int keysReachQueries = 0;
};

} // namespace parlen

#include "platform/X11Workspace.h"
