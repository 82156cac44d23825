#pragma once
// AT-SPI2 over D-Bus: the accessibility bus is found through the session bus
// (org.a11y.Bus), the window's program by its process id among the
// registered applications, its focused element by a bounded walk down its
// active window, and the text before the caret or the selection through the
// Text interface.
// A browser's address is read from the web document that its active window
// shows (the document's "DocURL" or "URI" attribute), else from the text
// field in its tool bar.
// The focused field's text is changed through the EditableText interface.
// Whether a program's event loop runs is asked with a request to its
// application object.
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
    QCoro::Task<std::optional<QString>> browserAddress(TargetWindow window) override;
    QCoro::Task<FocusedTextField> focusedTextField(TargetWindow window) override;
    // Asks the window's application for its role, which its event loop answers.
    QCoro::Task<ProgramAnswer> askProgram(TargetWindow window, Milliseconds limit) override;

    static constexpr int callTimeoutMs = 500;
    // The walk looking for the focused element gives up after this many elements.
    static constexpr int maxVisitedElements = 1000;
    static constexpr int maxDepth = 40;

private:
    QCoro::Task<std::optional<QDBusConnection>> accessibilityBus();

    QString m_connectionName;
    // The web document the last address was read from: asked again first,
    // so that the browser's tree is walked only when the tab changes.
    struct KnownDocument {
        qint64 pid = 0;
        quint32 windowId = 0;
        QString service;
        QString path;
    };
    std::optional<KnownDocument> m_lastDocument;
};

} // namespace parlen
