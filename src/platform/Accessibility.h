#pragma once
// What the accessibility interface of the desktop (AT-SPI2) tells about the
// focused text field of another program: the text just before its caret, and
// the selected text.

#include "base/Registry.h"
#include "platform/Workspace.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace parlen {

struct CaretText {
    enum class Status {
        ok,
        unavailable,      // no accessibility bus in this session
        noApplication,    // the window's program is not on the accessibility bus
        noFocusedElement, // no focused element found in it
        noTextValue,      // the focused element has no readable text (or is a password field)
        noCaret,          // the element reports no caret
        atBeginning,      // the caret (or the selection's start) is at the start
        outOfBounds,      // the caret lies beyond the end of the text
    };
    Status status = Status::unavailable;
    // A few characters ending at the caret, or at the start of the selection
    // when text is selected. Only set with `ok`, then never empty.
    QString textBeforeCaret;
};

// The text selected in the focused text field of another program.
struct SelectedText {
    enum class Status {
        ok,
        unavailable,      // no accessibility bus in this session
        noApplication,    // the window's program is not on the accessibility bus
        noFocusedElement, // no focused element found in it
        noTextValue,      // the focused element has no readable text (or is a password field)
        noSelection,      // nothing is selected in it
    };
    Status status = Status::unavailable;
    // Only set with `ok`, then never empty.
    QString text;
};

class AtspiAccessibility;

class Accessibility {
public:
    using DefaultImplementation = AtspiAccessibility;
    virtual ~Accessibility() = default;
    static Accessibility& shared() { return Registry<Accessibility>::get(); }

    // Asks the program of `window` about its focused text field. Runs on the
    // main thread without blocking it; every step is bounded by a time-out.
    virtual QCoro::Task<CaretText> textBeforeCaret(TargetWindow window) = 0;
    // Asks the program of `window` for the selection in its focused text
    // field, in the same way.
    virtual QCoro::Task<SelectedText> selectedText(TargetWindow window) = 0;
};

// Answers what the test sets.
class FakeAccessibility : public Accessibility {
public:
    QCoro::Task<CaretText> textBeforeCaret(TargetWindow window) override
    {
        ++queries;
        lastWindow = window;
        co_return answer;
    }
    QCoro::Task<SelectedText> selectedText(TargetWindow window) override
    {
        ++selectionQueries;
        lastWindow = window;
        co_return selection;
    }

    CaretText answer;
    SelectedText selection;
    int selectionQueries = 0;
    int queries = 0;
    TargetWindow lastWindow;
};

} // namespace parlen

#include "platform/AtspiAccessibility.h"
