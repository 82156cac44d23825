#pragma once
// Whether the desktop shell's own overview is open: GNOME Shell's
// Activities (its search field, the application grid), which holds the
// keyboard while it is open, whatever window is named in front. Keys sent
// then would type into its search. GNOME Shell says so on the session bus
// without the desktop's accessibility support (`org.gnome.Shell`'s
// "OverviewActive" property), which is where nothing else tells this program
// where the keyboard is.

#include "base/Registry.h"

#include <qcoro/qcorotask.h>

#include <optional>

namespace parlen {

class NoShellOverview;

class ShellOverview {
public:
    using DefaultImplementation = NoShellOverview;
    virtual ~ShellOverview() = default;
    static ShellOverview& shared() { return Registry<ShellOverview>::get(); }

    // Asked now: true while the overview is open; nullopt where the desktop
    // does not tell (no such shell, or it did not answer in time).
    virtual QCoro::Task<std::optional<bool>> isOpen() = 0;
};

// A desktop without such an overview, or one that does not tell.
class NoShellOverview : public ShellOverview {
public:
    QCoro::Task<std::optional<bool>> isOpen() override { co_return std::nullopt; }
};

// GNOME Shell's overview, asked over the session bus.
class GnomeShellOverview : public ShellOverview {
public:
    // How long a question waits for the shell's answer.
    static constexpr int callTimeoutMs = 1000;

    QCoro::Task<std::optional<bool>> isOpen() override;
};

// Tests open and close it by hand.
class FakeShellOverview : public ShellOverview {
public:
    QCoro::Task<std::optional<bool>> isOpen() override
    {
        ++questions;
        co_return open;
    }

    std::optional<bool> open;
    int questions = 0;
};

} // namespace parlen
