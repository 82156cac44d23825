#pragma once
// What the accessibility interface of the desktop (AT-SPI2) tells about the
// focused text field of another program: the text just before its caret, the
// selected text, and the field itself for changing its text.

#include "base/Clock.h"
#include "base/Registry.h"
#include "platform/Workspace.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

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

// The focused text field of another program, for changing its text in
// place. Offsets are UTF-16 positions in `text()` (the implementation
// converts them to what the accessibility interface counts); a selection is
// [start, end), empty for a bare caret. Every call answers without blocking;
// none or false when the field does not answer or refuses.
class AccessibleTextField {
public:
    virtual ~AccessibleTextField() = default;
    virtual QCoro::Task<std::optional<QString>> text() = 0;
    virtual QCoro::Task<std::optional<std::pair<int, int>>> selection() = 0;
    // Selects [start, end); with start == end, puts the caret there.
    virtual QCoro::Task<bool> setSelection(int start, int end) = 0;
    // Replaces the selected text (nothing selected: inserts at the caret).
    virtual QCoro::Task<bool> replaceSelection(QString replacement) = 0;
    // Replaces the whole text.
    virtual QCoro::Task<bool> setText(QString text) = 0;
};

struct FocusedTextField {
    enum class Status {
        ok,
        unavailable,      // no accessibility bus in this session
        noApplication,    // the window's program is not on the accessibility bus
        noFocusedElement, // no focused element found in it
        noTextValue,      // the focused element has no editable text (or is a password field)
    };
    Status status = Status::unavailable;
    std::shared_ptr<AccessibleTextField> field; // only with `ok`
};

// Whether another program answered a request sent to it.
enum class ProgramAnswer {
    answered,    // it answered: its event loop has run since the request went out
    noAnswer,    // no answer within the limit: its event loop is busy
    unreachable, // it cannot be asked (not on the accessibility bus, or no bus)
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
    // The address of the page in the active tab of a web browser's `window`:
    // the URL of the web document it shows, else the text of the address
    // field in its tool bar. Nothing when neither can be read (no
    // accessibility bus, the browser's accessibility is off, no window).
    virtual QCoro::Task<std::optional<QString>> browserAddress(TargetWindow window)
    {
        co_return std::nullopt;
    }
    // The focused text field of `window`'s program, to change its text.
    virtual QCoro::Task<FocusedTextField> focusedTextField(TargetWindow window)
    {
        co_return FocusedTextField {};
    }
    // Sends the program of `window` a request that its interface thread
    // answers (programs serve their accessibility requests in their event
    // loop), and waits up to `limit` for the answer. An answer says the
    // program has come back to its event loop since the request went out.
    virtual QCoro::Task<ProgramAnswer> askProgram(TargetWindow window, Milliseconds limit)
    {
        co_return ProgramAnswer::unreachable;
    }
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

    QCoro::Task<std::optional<QString>> browserAddress(TargetWindow window) override
    {
        ++addressQueries;
        lastWindow = window;
        // A copy: QCoro moves from an lvalue given to co_return.
        co_return std::optional<QString>(address);
    }

    QCoro::Task<FocusedTextField> focusedTextField(TargetWindow window) override
    {
        ++fieldQueries;
        lastWindow = window;
        FocusedTextField found { textField ? FocusedTextField::Status::ok : FocusedTextField::Status::noFocusedElement,
                                 textField };
        co_return found;
    }

    // Answers `programAnswer`, once `programBusy` is false (within the limit,
    // on the installed clock).
    QCoro::Task<ProgramAnswer> askProgram(TargetWindow window, Milliseconds limit) override
    {
        ++programQuestions;
        Clock& clock = Clock::shared();
        const Milliseconds asked = clock.monotonic();
        while (programBusy && clock.monotonic() - asked < limit)
            co_await clock.sleep(Milliseconds(10));
        co_return programBusy ? ProgramAnswer::noAnswer : programAnswer;
    }

    CaretText answer;
    SelectedText selection;
    ProgramAnswer programAnswer = ProgramAnswer::unreachable;
    bool programBusy = false;
    int programQuestions = 0;
    std::shared_ptr<AccessibleTextField> textField;
    int fieldQueries = 0;
    std::optional<QString> address;
    int addressQueries = 0;
    int selectionQueries = 0;
    int queries = 0;
    TargetWindow lastWindow;
};

// A text field in a test: it keeps a text and a selection and applies the
// changes asked of it, unless told to refuse them (the call fails) or to
// ignore them (the call reports success and nothing changes, as many web
// pages do). `calls` lists the changes asked for, in order.
class FakeAccessibleTextField : public AccessibleTextField {
public:
    QCoro::Task<std::optional<QString>> text() override
    {
        if (!readable)
            co_return std::nullopt;
        co_return std::optional<QString>(value);
    }
    QCoro::Task<std::optional<std::pair<int, int>>> selection() override
    {
        if (!selectionReadable)
            co_return std::nullopt;
        co_return std::optional<std::pair<int, int>>(std::pair { selectionStart, selectionEnd });
    }
    QCoro::Task<bool> setSelection(int start, int end) override
    {
        calls.append(QStringLiteral("select %1 %2").arg(start).arg(end));
        if (refusesSelection || start < 0 || end > value.size())
            co_return false;
        selectionStart = std::min(start, end);
        selectionEnd = std::max(start, end);
        co_return true;
    }
    QCoro::Task<bool> replaceSelection(QString replacement) override
    {
        calls.append(QStringLiteral("replace ") + replacement);
        if (refusesReplace)
            co_return false;
        if (!ignoresReplace) {
            value.replace(selectionStart, selectionEnd - selectionStart, replacement);
            selectionStart = selectionEnd = selectionStart + int(replacement.size());
        }
        co_return true;
    }
    QCoro::Task<bool> setText(QString text) override
    {
        calls.append(QStringLiteral("set ") + text);
        if (refusesSetText)
            co_return false;
        if (!ignoresSetText) {
            value = text;
            selectionStart = selectionEnd = std::min(selectionEnd, int(value.size()));
        }
        co_return true;
    }

    QString value;
    int selectionStart = 0;
    int selectionEnd = 0;
    bool readable = true;
    bool selectionReadable = true;
    bool refusesSelection = false;
    bool refusesReplace = false;
    bool ignoresReplace = false;
    bool refusesSetText = false;
    bool ignoresSetText = false;
    QStringList calls;
};

} // namespace parlen

#include "platform/AtspiAccessibility.h"
