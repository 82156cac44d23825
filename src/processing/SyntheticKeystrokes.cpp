#include "processing/SyntheticKeystrokes.h"

#include "base/Log.h"
#include "platform/KeyInjector.h"
#include "processing/TextInserter.h"

namespace parlen {

QCoro::Task<bool> SyntheticKeystrokes::pasteFromClipboard(TargetWindow target)
{
    log(QStringLiteral("[DictationManager] Pasting from clipboard..."));
    const bool available = KeyInjector::shared().isAvailable();
    log(QStringLiteral("[DictationManager] Accessibility permission: ") + (available ? QStringLiteral("true") : QStringLiteral("false")));
    if (!available)
        log(QStringLiteral("[DictationManager] WARNING: No accessibility permission - paste may not work"));
    co_await Clock::shared().sleep(pasteDelay);
    co_return performPaste(target);
}

bool SyntheticKeystrokes::performPaste(const TargetWindow& target)
{
    log(QStringLiteral("[DictationManager] Performing paste via synthetic key events..."));
    KeyInjector& keys = KeyInjector::shared();
    if (!keys.isAvailable()) {
        log(QStringLiteral("[DictationManager] ERROR: Key injection unavailable"));
        return false;
    }
    const TargetWindow focused = Workspace::shared().activeWindow();
    if (!target.isValid() || !focused.isSameWindow(target)) {
        log(QStringLiteral("[DictationManager] Focus moved from %1 to %2; paste not sent").arg(target.description(), focused.description()));
        return false;
    }
    log(QStringLiteral("[DictationManager] Posting paste shortcut key events..."));
    if (!keys.paste(target)) {
        log(QStringLiteral("[DictationManager] ERROR: Failed to post the paste key events"));
        return false;
    }
    log(QStringLiteral("[DictationManager] Paste events posted successfully"));
    return true;
}

QCoro::Task<int> SyntheticKeystrokes::deleteCharactersViaBackspaceDelayed(int count, TargetWindow target, CancelToken token)
{
    log(QStringLiteral("[DictationManager] Deleting %1 characters via backspace...").arg(count));
    if (count < 1)
        co_return 0;
    co_await Clock::shared().sleep(deleteDelay, token);
    if (token.isCancelled())
        co_return 0;
    co_return co_await deleteCharactersViaBackspace(count, target, token);
}

QCoro::Task<int> SyntheticKeystrokes::deleteCharactersViaBackspace(int count, TargetWindow target, CancelToken token)
{
    if (count < 1)
        co_return 0;
    KeyInjector& keys = KeyInjector::shared();
    if (!keys.isAvailable()) {
        log(QStringLiteral("[DictationManager] ERROR: Key injection unavailable for delete"));
        co_return 0;
    }
    TextInserter& inserter = TextInserter::shared();
    const int allowed = inserter.deletableCharacters(target);
    if (count > allowed) {
        log(QStringLiteral("[DictationManager] Backspace count limited from %1 to %2 (what is left of the last insertion in this window)")
                .arg(count)
                .arg(allowed));
        count = allowed;
    }
    int deleted = 0;
    for (int i = 0; i < count; ++i) {
        if (token.isCancelled())
            break;
        if (!Workspace::shared().activeWindow().isSameWindow(target)) {
            log(QStringLiteral("[DictationManager] Focus moved; stopped deleting after %1 characters").arg(deleted));
            break;
        }
        if (!keys.tap(SyntheticKey::backspace)) {
            log(QStringLiteral("[DictationManager] ERROR: Failed to create backspace event at index %1").arg(i));
        } else {
            ++deleted;
            inserter.charactersDeleted(1);
        }
        if (i + 1 < count)
            co_await Clock::shared().sleep(backspaceInterval, token);
    }
    log(QStringLiteral("[DictationManager] Deleted %1 characters").arg(deleted));
    co_return deleted;
}

} // namespace parlen
