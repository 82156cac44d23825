#pragma once
// The text the user has selected in the focused window of another program,
// for command mode. Tried in this order:
//
// 1. the accessibility interface (AT-SPI): the selection of the focused text
//    field, read without touching anything;
// 2. the primary selection, when the focused window's own program holds it
//    (text selected elsewhere a while ago does not count);
// 3. a synthetic copy (Ctrl+C), never into a terminal window (there it would
//    interrupt the running program): whether something was selected is
//    decided by whether the clipboard changed, and the clipboard is then put
//    back whole, every format. A clipboard that cannot be kept whole (too
//    large, or not handed over in time) is left with its owner: no copy.
//
// Main thread; the steps wait asynchronously and never block the interface.

#include "base/Clock.h"
#include "base/Registry.h"
#include "platform/Workspace.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace parlen {

class SelectedTextCapture : public QObject {
    Q_OBJECT
public:
    SelectedTextCapture() = default;
    static SelectedTextCapture& shared() { return Registry<SelectedTextCapture>::get(); }

    // How long the copy may take to reach the clipboard, and how often to look.
    static constexpr Milliseconds defaultCopyWaitLimit { 250 };
    static constexpr Milliseconds copyPollInterval { 10 };
    Milliseconds copyWaitLimit = defaultCopyWaitLimit;

    // The selected text of `window` (the focused window), or none when
    // nothing is selected or it cannot be read. Each step logs its outcome.
    QCoro::Task<std::optional<QString>> capture(TargetWindow window);

    QCoro::Task<std::optional<QString>> viaAccessibility(TargetWindow window);
    std::optional<QString> viaPrimarySelection(const TargetWindow& window);
    QCoro::Task<std::optional<QString>> viaCopy(TargetWindow window);
};

} // namespace parlen
