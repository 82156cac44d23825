#include "ui/feedback/PostDictationEditing.h"

#include "base/Log.h"
#include "platform/Accessibility.h"

#include <algorithm>
#include <memory>

namespace parlen {

std::optional<InsertedTextRange> findInsertedText(const QString& value, int caret, const QString& text)
{
    const int length = int(text.size());
    if (length == 0)
        return std::nullopt;
    if (caret - length >= 0 && value.size() >= caret && QStringView(value).mid(caret - length, length) == text)
        return InsertedTextRange { caret - length, length };
    const qsizetype last = value.lastIndexOf(text);
    if (last < 0)
        return std::nullopt;
    return InsertedTextRange { int(last), length };
}

Milliseconds selectionSettleTime(int characters)
{
    return std::max(Milliseconds(2 * std::max(characters, 0)), Milliseconds(200));
}

namespace {

// The field's text differs from `before` (a field that cannot be read has not changed).
QCoro::Task<bool> textValueChanged(std::shared_ptr<AccessibleTextField> field, QString before)
{
    const std::optional<QString> now = co_await field->text();
    co_return now && *now != before;
}

// The messages of one operation's failures.
struct Messages {
    QString noFocusedElement;
    QString noTextValue;
    QString noSelectedRange;
    QString notFound;
};

struct Located {
    std::shared_ptr<AccessibleTextField> field;
    QString value;
    int caret = 0;
    InsertedTextRange range;
};

QCoro::Task<std::optional<Located>> locate(TargetWindow target, QString text, Messages messages, bool logLengths)
{
    const FocusedTextField found = co_await Accessibility::shared().focusedTextField(target);
    if (found.status != FocusedTextField::Status::ok || !found.field) {
        log(found.status == FocusedTextField::Status::noTextValue ? messages.noTextValue : messages.noFocusedElement);
        co_return std::nullopt;
    }
    const std::optional<QString> value = co_await found.field->text();
    if (!value) {
        log(messages.noTextValue);
        co_return std::nullopt;
    }
    const std::optional<std::pair<int, int>> selection = co_await found.field->selection();
    if (!selection) {
        log(messages.noSelectedRange);
        co_return std::nullopt;
    }
    const int caret = std::max(selection->first, selection->second);
    if (logLengths) {
        log(QStringLiteral("[PostDictation] AX: textLen=%1 cursor=%2 originalLen=%3")
                .arg(value->size())
                .arg(caret)
                .arg(text.size()));
    }
    const std::optional<InsertedTextRange> range = findInsertedText(*value, caret, text);
    if (!range) {
        log(messages.notFound);
        co_return std::nullopt;
    }
    co_return Located { found.field, *value, caret, *range };
}

} // namespace

QCoro::Task<bool> replaceViaAccessibility(TargetWindow target, QString oldText, QString newText)
{
    const Messages messages { QStringLiteral("[PostDictation] AX: no focused element"),
                              QStringLiteral("[PostDictation] AX: no text value"),
                              QStringLiteral("[PostDictation] AX: no selected range"),
                              QStringLiteral("[PostDictation] AX: text not found anywhere") };
    const std::optional<Located> located = co_await locate(target, oldText, messages, true);
    if (!located)
        co_return false;
    const std::shared_ptr<AccessibleTextField> field = located->field;
    const InsertedTextRange range = located->range;
    log(QStringLiteral("[PostDictation] AX: found at [%1..%2]").arg(range.start).arg(range.start + range.length));

    if (co_await field->setSelection(range.start, range.start + range.length)) {
        if (co_await field->replaceSelection(newText)) {
            co_await Clock::shared().sleep(accessibilityVerifyDelay);
            if (co_await textValueChanged(field, located->value)) {
                log(QStringLiteral("[PostDictation] AX: replaced via setSelectedText (verified)"));
                co_return true;
            }
            log(QStringLiteral("[PostDictation] AX: setSelectedText reported success but text UNCHANGED (web app?)"));
        }
        co_await field->setSelection(located->caret, located->caret);
    }

    QString replaced = located->value;
    replaced.replace(range.start, range.length, newText);
    if (co_await field->setText(replaced)) {
        co_await Clock::shared().sleep(accessibilityVerifyDelay);
        if (co_await textValueChanged(field, located->value)) {
            const int caret = range.start + int(newText.size());
            co_await field->setSelection(caret, caret);
            log(QStringLiteral("[PostDictation] AX: replaced via setValue (verified)"));
            co_return true;
        }
        log(QStringLiteral("[PostDictation] AX: setValue reported success but text UNCHANGED"));
    }
    co_return false;
}

QCoro::Task<bool> deleteViaAccessibility(TargetWindow target, QString text)
{
    const Messages messages { QStringLiteral("[PostDictation] AX delete: no focused element"),
                              QStringLiteral("[PostDictation] AX delete: no text value"),
                              QStringLiteral("[PostDictation] AX delete: no selected range"),
                              QStringLiteral("[PostDictation] AX delete: text not found") };
    const std::optional<Located> located = co_await locate(target, text, messages, false);
    if (!located)
        co_return false;
    const std::shared_ptr<AccessibleTextField> field = located->field;
    const InsertedTextRange range = located->range;
    log(QStringLiteral("[PostDictation] AX delete: found at [%1..%2]").arg(range.start).arg(range.start + range.length));

    if (co_await field->setSelection(range.start, range.start + range.length)) {
        if (co_await field->replaceSelection(QString())) {
            co_await Clock::shared().sleep(accessibilityVerifyDelay);
            if (co_await textValueChanged(field, located->value)) {
                log(QStringLiteral("[PostDictation] AX delete: success via setSelectedText"));
                co_return true;
            }
        }
        co_await field->setSelection(located->caret, located->caret);
    }

    QString remaining = located->value;
    remaining.remove(range.start, range.length);
    if (co_await field->setText(remaining)) {
        co_await Clock::shared().sleep(accessibilityVerifyDelay);
        if (co_await textValueChanged(field, located->value)) {
            co_await field->setSelection(range.start, range.start);
            log(QStringLiteral("[PostDictation] AX delete: success via setValue"));
            co_return true;
        }
    }
    log(QStringLiteral("[PostDictation] AX delete: all strategies failed"));
    co_return false;
}

} // namespace parlen
