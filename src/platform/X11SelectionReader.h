#pragma once
// Reads every format of an X selection (the clipboard or the primary
// selection) the way any X client does, on a connection of its own. It is
// made for a thread of its own: an owner that answers slowly, or hands over a
// large content piece by piece, holds up neither the interface nor what
// waits for the content.

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <optional>

namespace parlen::x11 {

struct SelectionContent {
    // Named as Qt's clipboard names them (the text under "text/plain", in
    // UTF-8), so they go back through it unchanged; in the offered order.
    QList<QPair<QString, QByteArray>> formats;
    // The formats that were not kept, and why (for the log).
    QStringList dropped;
    // The formats the owner offered that are lost with the content: too
    // large, or not read in time (also those never asked for once the time
    // was up). Formats the owner refused are not among them.
    QStringList notKept;
    // Formats the owner handed over piece by piece that were not kept, read
    // on unkept to the owner's last piece: the transfer ended as the owner
    // expects, and it keeps serving its selection.
    QStringList readOn;
    // Such formats whose owner stopped handing over pieces before its last
    // one: it may be left unable to serve its selection.
    QStringList leftUnfinished;
    // After a transfer that was not kept: the selection no longer has the
    // owner it had when the reading began.
    bool ownerChanged = false;
    // When the content was decided, a transfer not kept was still under way
    // (the owner had yet to answer, or was handing it over piece by piece):
    // it is read on to its end after that.
    bool underWay = false;
    // The reading was asked to stop (the program quits) before its end.
    bool stopped = false;
};

// Every format of `selection` ("CLIPBOARD" or "PRIMARY"), fetched one after
// the other. Fetching stops once `budgetMs` have passed, also in the middle
// of a format (which is then dropped). A format larger than `formatLimit`
// bytes, or one that would take the content past `totalLimit`, is dropped as
// soon as its size shows, before it is read whole. None when the X server
// cannot be reached. Any thread.
//
// An owner that has begun a transfer waits for its end (an owner stopped in
// the middle may die or stop serving its selection): a transfer not kept that
// is still under way (handed over piece by piece, or answered only after the
// budget) is read on to its end, unkept, and nothing is fetched after it. The
// content is decided before that: `decided` gets it (once, as soon as it is
// known, none when the X server cannot be reached), and the return value
// adds how such a transfer ended. Waiting stops early once `stop` turns true.
std::optional<SelectionContent> readSelection(const char* selection, int budgetMs, qsizetype formatLimit, qsizetype totalLimit,
                                             const std::function<void(const std::optional<SelectionContent>&)>& decided = {},
                                             const std::atomic_bool* stop = nullptr);

// `readSelection` on a thread of its own, which a quit stops (not one of Qt's
// pool, which a quit waits for). The future holds the content as soon as it is
// decided, while a transfer left under way is read on beside whatever the
// caller goes on with. `ended` then gets the whole account, on that thread,
// unless the program quit first.
QFuture<std::optional<SelectionContent>> readSelectionOnOwnThread(const char* selection, int budgetMs,
                                                                 qsizetype formatLimit, qsizetype totalLimit,
                                                                 std::function<void(const SelectionContent&)> ended);

} // namespace parlen::x11
