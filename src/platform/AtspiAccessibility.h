#pragma once
// AT-SPI2 over D-Bus: the accessibility bus is found through the session bus
// (org.a11y.Bus), the window's program by its process id among the
// registered applications, its focused element by a bounded walk down its
// active window, and the text before the caret or the selection through the
// Text interface.
// Every call is asynchronous with a short time-out, so a program that hangs
// cannot stall this one.

#include "platform/Accessibility.h"

#include <QDBusConnection>
#include <QString>

#include <optional>

namespace parlen {

class AtspiAccessibility : public Accessibility {
public:
    AtspiAccessibility() = default;
    ~AtspiAccessibility() override;

    QCoro::Task<CaretText> textBeforeCaret(TargetWindow window) override;
    QCoro::Task<SelectedText> selectedText(TargetWindow window) override;

    static constexpr int callTimeoutMs = 500;
    // The walk looking for the focused element gives up after this many elements.
    static constexpr int maxVisitedElements = 1000;
    static constexpr int maxDepth = 40;

private:
    QCoro::Task<std::optional<QDBusConnection>> accessibilityBus();

    QString m_connectionName;
};

} // namespace parlen
