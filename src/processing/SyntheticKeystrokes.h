#pragma once
// Edits in other programs by synthetic keys, for the dictation engine: pasting
// the clipboard (command mode pastes its rewrite) and deleting characters
// with backspaces (spoken editing commands that reach back into the text
// inserted before).
//
// Both act only while the given window still has the focus. Backspaces never
// remove more than what is left of the last insertion into that window, and
// they are sent one by one on timer steps, so the interface never stalls.

#include "base/Cancellation.h"
#include "base/Clock.h"
#include "base/Registry.h"
#include "platform/Workspace.h"

#include <QObject>

#include <qcoro/qcorotask.h>

namespace parlen {

class SyntheticKeystrokes : public QObject {
    Q_OBJECT
public:
    SyntheticKeystrokes() = default;
    static SyntheticKeystrokes& shared() { return Registry<SyntheticKeystrokes>::get(); }

    static constexpr Milliseconds pasteDelay { 200 };
    static constexpr Milliseconds deleteDelay { 100 };
    // Between two backspaces.
    static constexpr Milliseconds backspaceInterval { 10 };

    // Waits `pasteDelay`, then `performPaste`. True when the paste was sent.
    QCoro::Task<bool> pasteFromClipboard(TargetWindow target);
    // The paste chord into `target`, if it still has the focus.
    bool performPaste(const TargetWindow& target);

    // Waits `deleteDelay`, then `deleteCharactersViaBackspace`.
    QCoro::Task<int> deleteCharactersViaBackspaceDelayed(int count, TargetWindow target, CancelToken token = {});
    // Up to `count` backspaces into `target`, bounded by what is left of the
    // last insertion there; stops when the focus moves or `token` is
    // cancelled. Returns the number sent.
    QCoro::Task<int> deleteCharactersViaBackspace(int count, TargetWindow target, CancelToken token = {});
};

} // namespace parlen
