#include "input/SelectedTextCapture.h"

#include "base/Log.h"
#include "core/text/TextUnits.h"
#include "platform/Accessibility.h"
#include "platform/Clipboard.h"
#include "platform/KeyInjector.h"

#include <QPointer>

namespace parlen {

namespace {

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

int lengthOf(const std::optional<QString>& text)
{
    return text ? text::characterCount(*text) : 0;
}

QString reason(SelectedText::Status status)
{
    using Status = SelectedText::Status;
    switch (status) {
    case Status::noApplication:
        return QStringLiteral("the program is not on the accessibility bus");
    case Status::noFocusedElement:
        return QStringLiteral("no focused element");
    case Status::noTextValue:
        return QStringLiteral("no readable text");
    case Status::noSelection:
        return QStringLiteral("nothing selected");
    case Status::unavailable:
    case Status::ok:
        break;
    }
    return QStringLiteral("none");
}

// The text among a snapshot's formats; none when it holds no text.
std::optional<QString> textOf(const Clipboard::Snapshot& snapshot)
{
    QStringList offered;
    for (const auto& [format, data] : snapshot.formats)
        offered << format;
    const QString format = clipboardTextFormatOf(offered);
    for (const auto& [type, data] : snapshot.formats) {
        if (!format.isEmpty() && type == format)
            return QString::fromUtf8(data);
    }
    return std::nullopt;
}

} // namespace

QCoro::Task<std::optional<QString>> SelectedTextCapture::capture(TargetWindow window)
{
    QPointer<SelectedTextCapture> self(this);
    if (const std::optional<QString> text = co_await viaAccessibility(window)) {
        log(QStringLiteral("[HotKeyManager] Text captured via AX API (%1 chars)").arg(lengthOf(text)));
        co_return text;
    }
    if (!self)
        co_return std::nullopt;
    log(QStringLiteral("[HotKeyManager] AX API failed, falling back to the primary selection"));
    if (const std::optional<QString> text = viaPrimarySelection(window)) {
        log(QStringLiteral("[HotKeyManager] Text captured via the primary selection (%1 chars)").arg(lengthOf(text)));
        co_return text;
    }
    log(QStringLiteral("[HotKeyManager] No primary selection of the focused program, falling back to Ctrl+C"));
    co_return co_await viaCopy(window);
}

QCoro::Task<std::optional<QString>> SelectedTextCapture::viaAccessibility(TargetWindow window)
{
    using Status = SelectedText::Status;
    if (!window.isValid()) {
        log(QStringLiteral("[HotKeyManager] AX: No active app"));
        co_return std::nullopt;
    }
    const SelectedText selection = co_await Accessibility::shared().selectedText(window);
    switch (selection.status) {
    case Status::ok:
        co_return selection.text;
    case Status::unavailable:
        log(QStringLiteral("[HotKeyManager] AX: Accessibility not trusted"));
        co_return std::nullopt;
    case Status::noApplication:
    case Status::noFocusedElement:
        log(QStringLiteral("[HotKeyManager] AX: Could not get focused element (error: %1)").arg(reason(selection.status)));
        co_return std::nullopt;
    case Status::noTextValue:
    case Status::noSelection:
        break;
    }
    log(QStringLiteral("[HotKeyManager] AX: No selected text (error: %1)").arg(reason(selection.status)));
    co_return std::nullopt;
}

std::optional<QString> SelectedTextCapture::viaPrimarySelection(const TargetWindow& window)
{
    std::optional<QString> text = Clipboard::shared().primarySelection(window);
    if (text && text->isEmpty())
        text.reset();
    return text;
}

QCoro::Task<std::optional<QString>> SelectedTextCapture::viaCopy(TargetWindow window)
{
    QPointer<SelectedTextCapture> self(this);
    if (window.isTerminal()) {
        log(QStringLiteral("[HotKeyManager] No copy keys for a terminal window (%1)").arg(window.description()));
        co_return std::nullopt;
    }
    const auto canCopy = [&window] {
        if (window.isValid() && KeyInjector::shared().isAvailable() && Workspace::shared().activeWindow().isSameWindow(window))
            return true;
        log(QStringLiteral("[HotKeyManager] Copy keys not sent: the window is gone or synthetic keys are not available"));
        return false;
    };
    if (!canCopy())
        co_return std::nullopt;

    // Read off the interface thread: a large or slow clipboard takes a while.
    // The text on it is taken from the same reading. The focus may have moved
    // meanwhile.
    QCoro::Task<Clipboard::Snapshot> reading = Clipboard::shared().snapshotInBackground();
    const Clipboard::Snapshot before = co_await std::move(reading);
    if (!self || !canCopy())
        co_return std::nullopt;
    // The copy would replace what the snapshot could not keep, and putting
    // the snapshot back would lose it: the clipboard stays with its owner and
    // the selection is not taken this way.
    if (!before.isWhole()) {
        log(QStringLiteral(
                "[HotKeyManager] The clipboard holds more than can be kept (%1); it is left as it is and no copy keys are sent")
                .arg(before.notKept.join(QStringLiteral(", "))));
        co_return std::nullopt;
    }
    KeyInjector& keys = KeyInjector::shared();
    Clipboard& clipboard = Clipboard::shared();
    const std::optional<QString> original = textOf(before);
    const quint64 changesBefore = clipboard.changeCount();
    if (!keys.tap(SyntheticKey::c, KeyModifier::control)) {
        log(QStringLiteral("[HotKeyManager] Copy keys could not be sent"));
        co_return std::nullopt;
    }
    for (Milliseconds waited { 0 }; waited < copyWaitLimit && clipboard.changeCount() == changesBefore;
         waited += copyPollInterval) {
        co_await Clock::shared().sleep(copyPollInterval);
        if (!self)
            co_return std::nullopt;
    }
    const bool changed = clipboard.changeCount() != changesBefore;
    const std::optional<QString> copied = changed ? clipboard.text() : original;
    log(QStringLiteral("[HotKeyManager] Clipboard check: original=%1 chars, new=%2 chars, changed=%3")
            .arg(lengthOf(original))
            .arg(lengthOf(copied))
            .arg(boolText(changed)));
    if (!changed)
        co_return std::nullopt;
    clipboard.restore(before);
    if (!copied || copied->isEmpty())
        co_return std::nullopt;
    co_return copied;
}

} // namespace parlen
