#pragma once
// Reads every format of an X selection (the clipboard or the primary
// selection) the way any X client does, on a connection of its own. It is
// made for a worker thread: an owner that answers slowly, or hands over a
// large content piece by piece, never holds up the interface.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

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
};

// Every format of `selection` ("CLIPBOARD" or "PRIMARY"), fetched one after
// the other. Fetching stops once `budgetMs` have passed, also in the middle
// of a format (which is then dropped). A format larger than `formatLimit`
// bytes, or one that would take the content past `totalLimit`, is dropped as
// soon as its size shows, before it is read whole. A format handed over piece
// by piece is read to its end all the same, unkept (an owner stopped in the
// middle may die or stop answering). None when the X server cannot be
// reached. Any thread.
std::optional<SelectionContent> readSelection(const char* selection, int budgetMs, qsizetype formatLimit, qsizetype totalLimit);

} // namespace parlen::x11
