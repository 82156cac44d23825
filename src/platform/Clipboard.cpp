#include "platform/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace parlen {

namespace {
QClipboard* systemClipboard()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}
} // namespace

std::optional<QString> QtClipboard::text()
{
    QClipboard* clipboard = systemClipboard();
    if (!clipboard)
        return std::nullopt;
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

void QtClipboard::setText(const QString& text)
{
    if (QClipboard* clipboard = systemClipboard())
        clipboard->setText(text, QClipboard::Clipboard);
}

Clipboard::Snapshot QtClipboard::snapshot()
{
    Snapshot snapshot;
    QClipboard* clipboard = systemClipboard();
    if (!clipboard)
        return snapshot;
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data)
        return snapshot;
    for (const QString& format : data->formats())
        snapshot.formats.append({ format, data->data(format) });
    return snapshot;
}

void QtClipboard::restore(const Snapshot& snapshot)
{
    QClipboard* clipboard = systemClipboard();
    if (!clipboard)
        return;
    if (snapshot.isEmpty()) {
        clipboard->clear(QClipboard::Clipboard);
        return;
    }
    auto* data = new QMimeData;
    for (const auto& [format, bytes] : snapshot.formats)
        data->setData(format, bytes);
    clipboard->setMimeData(data, QClipboard::Clipboard); // takes ownership
}

} // namespace parlen
