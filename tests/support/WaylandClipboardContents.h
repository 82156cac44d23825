#pragma once
// The clipboard of a Wayland session as other programs see it, read with the
// session's own tool (wl-paste): every offered type and its bytes.

#include "support/Wait.h"

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QStringList>

#include <algorithm>

namespace parlen::test {

// A tool run to its end while this program's event loop keeps serving what
// it serves; its standard output.
inline QByteArray runSessionTool(const QString& program, const QStringList& arguments, int* exitCode = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return "<not started>";
    process.closeWriteChannel();
    waitUntil([&] { return process.state() == QProcess::NotRunning; });
    if (exitCode)
        *exitCode = process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}

inline QMap<QString, QByteArray> clipboardContents()
{
    QMap<QString, QByteArray> contents;
    for (const QByteArray& type : runSessionTool(QStringLiteral("wl-paste"), { QStringLiteral("--list-types") }).split('\n')) {
        if (!type.isEmpty())
            contents.insert(QString::fromUtf8(type),
                            runSessionTool(QStringLiteral("wl-paste"), { QStringLiteral("--no-newline"), QStringLiteral("--type"),
                                                                         QString::fromUtf8(type) }));
    }
    return contents;
}

// The clipboard now, with the bytes of types whose owner serves different
// bytes at each read left empty. Qt writes its icon formats afresh at each
// read, sometimes the same bytes twice in a row and different ones the third
// time, so those are left empty whatever two reads showed.
inline QMap<QString, QByteArray> stableClipboardContents()
{
    static const QStringList iconTypes { QStringLiteral("image/ico"), QStringLiteral("image/cur"),
                                         QStringLiteral("image/x-icon"), QStringLiteral("image/vnd.microsoft.icon") };
    QMap<QString, QByteArray> contents = clipboardContents();
    for (auto [type, bytes] : clipboardContents().asKeyValueRange()) {
        if (contents.value(type) != bytes || iconTypes.contains(type))
            contents[type] = QByteArray();
    }
    return contents;
}

// Every type of `before` is offered again, and those it has bytes for carry
// the same bytes.
inline bool sameContents(const QMap<QString, QByteArray>& before, const QMap<QString, QByteArray>& after)
{
    if (before.keys() != after.keys())
        return false;
    return std::all_of(before.keyValueBegin(), before.keyValueEnd(),
                       [&](const auto& entry) { return entry.second.isEmpty() || after.value(entry.first) == entry.second; });
}

inline QString differences(const QMap<QString, QByteArray>& before, const QMap<QString, QByteArray>& after)
{
    QStringList lines;
    for (const QString& type : before.keys() + after.keys()) {
        if (before.value(type) != after.value(type) || before.contains(type) != after.contains(type))
            lines << QStringLiteral("%1: %2 bytes before, %3 after")
                         .arg(type)
                         .arg(before.contains(type) ? before.value(type).size() : -1)
                         .arg(after.contains(type) ? after.value(type).size() : -1);
    }
    lines.removeDuplicates();
    return lines.join(QLatin1Char('\n'));
}

} // namespace parlen::test
