#pragma once
// Changing the text just inserted into another program, through the
// accessibility interface: the focused field's text is read, the inserted
// text is found next to the caret (else its last occurrence), and it is
// changed first through the selection (select it, replace the selection),
// then through the field's whole text. Each change counts only when reading
// the field 50 ms later shows a different text; otherwise the caller falls
// back to synthetic keys. Offsets are UTF-16 positions.

#include "base/Clock.h"
#include "platform/Workspace.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace parlen {

struct InsertedTextRange {
    int start = 0;
    int length = 0;
    bool operator==(const InsertedTextRange&) const = default;
};

// Where `text` stands in `value`: ending exactly at `caret` when it does,
// else its last occurrence; none when it is not there.
std::optional<InsertedTextRange> findInsertedText(const QString& value, int caret, const QString& text);

// How long a selection of `characters` Shift+Left presses is given to
// settle before the paste or the deletion: 2 ms each, at least 200 ms.
Milliseconds selectionSettleTime(int characters);

inline constexpr Milliseconds accessibilityVerifyDelay { 50 };

// Replaces `oldText` by `newText` in the focused field of `target`; true when
// the field's text changed.
QCoro::Task<bool> replaceViaAccessibility(TargetWindow target, QString oldText, QString newText);
// Removes `text` from the focused field of `target`; true when the field's
// text changed.
QCoro::Task<bool> deleteViaAccessibility(TargetWindow target, QString text);

} // namespace parlen
