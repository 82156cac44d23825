#pragma once
// The system clipboard: its plain text, and a snapshot of everything it holds
// (every MIME format, not only text) that can be put back later, so a paste
// through the clipboard leaves images, files and rich text as they were.
// Main thread only.

#include "base/Clock.h"
#include "base/Registry.h"
#include "platform/Workspace.h"

#include <QByteArray>
#include <QList>
#include <QMetaObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace parlen {

class QtClipboard;

// The MIME types under which plain text is offered (Wayland and XWayland
// clients ask for different ones), and the order in which text is read.
const QStringList& clipboardTextFormats();
// The type to read text from among `offered`; empty when none is text.
QString clipboardTextFormatOf(const QStringList& offered);
// Names an X11 owner lists next to its formats that are not content: parts
// of the transfer protocol, and ids of server resources that die with the
// owner. Some compositors pass them on to Wayland clients as formats.
bool isTransferTarget(const QString& format);

class Clipboard {
public:
    using DefaultImplementation = QtClipboard;
    virtual ~Clipboard() = default;
    static Clipboard& shared() { return Registry<Clipboard>::get(); }

    // Every format the clipboard offered, with its data, in the offered order.
    struct Snapshot {
        QList<QPair<QString, QByteArray>> formats;
        // What the clipboard offered that the snapshot could not keep (too
        // large, or not read within the time budget): putting the snapshot
        // back would lose it. A format its owner refused to hand over is not
        // listed (nothing could ever fetch it).
        QStringList notKept;
        bool isEmpty() const { return formats.isEmpty(); }
        // The snapshot holds everything the clipboard offered.
        bool isWhole() const { return notKept.isEmpty(); }
        bool operator==(const Snapshot&) const = default;
    };

    // The plain text on the clipboard; none when it holds no text.
    virtual std::optional<QString> text() = 0;
    // Replaces the clipboard contents by `text`.
    virtual void setText(const QString& text) = 0;
    virtual Snapshot snapshot() = 0;
    // The same snapshot, read off the interface thread where the clipboard
    // allows it (the interface stays responsive while a large or slow
    // content arrives); the default takes `snapshot()`.
    virtual QCoro::Task<Snapshot> snapshotInBackground() { co_return snapshot(); }
    // Puts a snapshot back; an empty snapshot clears the clipboard. A
    // snapshot that is not whole puts back only what it kept.
    virtual void restore(const Snapshot& snapshot) = 0;

    // True while what this program wrote last (`setText` or `restore`) is
    // still on the clipboard, not replaced by a copy made since.
    virtual bool holdsOwnContent() { return true; }
    // How many times the program owning `window` has fetched what this
    // program wrote last (asking only for the list of formats does not
    // count); none where fetches cannot be observed. On X11 a paste is served
    // by the program that wrote the clipboard, at the moment of the paste, so
    // pasted content has to stay until the target has fetched it.
    virtual std::optional<int> readsBy(const TargetWindow& window) { return std::nullopt; }
    // Of the fetches counted by `readsBy`: how many are still being handed
    // over (not yet taken whole out of the pipe by their reader); none where transfers cannot be
    // followed. Where they can, a paste counts as fetched only once they are
    // through and the target has asked for nothing more for a while (a window
    // may ask again, for another type, some time after its first request).
    virtual std::optional<int> transfersUnderWay() { return std::nullopt; }

    // ---- who read a paste ----
    // Programs other than the target's may read the clipboard for it: a
    // process of the same program serving every window of its kind (Wine's
    // desktop process runs the same loader as the Wine window), or a client
    // reading for programs elsewhere (a remote-desktop viewer, ssh
    // forwarding), which may also keep a copy for a clipboard program there.
    // Only requests this program answered with the content count as reads:
    // not the list of formats, not a format it refuses. The reads of what
    // this program wrote last (the primary selection when `primary`) by the
    // target's program (any of its connections) or another process of the
    // same program, split at the moment of `markPasteKeys` (called just
    // before the paste keys go out, for both selections) in the order the
    // X server saw them, whenever this program got to handle them.
    struct PasteRequests {
        // Reads that reached the server before the keys: the reader has a
        // copy of its own to paste from.
        int readsBefore = 0;
        int readsAfter = 0;
        // The target's window belongs to a process that passes the clipboard
        // on to programs elsewhere (ssh's X forwarding): one of them may
        // have read it, not the window.
        bool passesOn = false;
    };
    virtual void markPasteKeys(const TargetWindow& target) { }
    // None where requests cannot be told apart by program.
    virtual std::optional<PasteRequests> pasteRequestsFor(const TargetWindow& window, bool primary) { return std::nullopt; }

    // Grows with every change of the clipboard's content: a copy in any
    // program, or a write by this one. Two readings tell whether something
    // was copied in between, also when it is the same text as before.
    virtual quint64 changeCount() { return 0; }
    // The program ends holding the clipboard: what it holds goes with it,
    // unless the desktop keeps a copy (GNOME's compositor reads the text of
    // each new clipboard for that; a clipboard program keeps the last one it
    // read, and offers it once the owner is gone). Waits a while for those
    // reads of what was put back last.
    virtual QCoro::Task<> handOverBeforeQuit() { co_return; }
    // The primary selection (X11: the text last selected in any program),
    // when the program of `window` holds it; none otherwise, and none where
    // there is no primary selection.
    virtual std::optional<QString> primarySelection(const TargetWindow& window) { return std::nullopt; }

    // ---- the primary selection as a way to paste ----
    // Terminals of the xterm kind paste the primary selection (Shift+Insert),
    // not the clipboard. These work like their clipboard counterparts; where
    // there is no primary selection, writes do nothing and nothing is observed.
    virtual void setPrimaryText(const QString& text) { }
    virtual Snapshot primarySnapshot() { return {}; }
    virtual QCoro::Task<Snapshot> primarySnapshotInBackground() { co_return primarySnapshot(); }
    virtual void restorePrimary(const Snapshot& snapshot) { }
    virtual bool holdsOwnPrimary() { return false; }
    virtual std::optional<int> primaryReadsBy(const TargetWindow& window) { return std::nullopt; }
    virtual std::optional<int> primaryTransfersUnderWay() { return std::nullopt; }
};

// The desktop clipboard through QClipboard. Without a GUI application object
// the clipboard reads as empty and writes do nothing.
class QtClipboard : public Clipboard {
public:
    QtClipboard();
    ~QtClipboard() override;
    // On GNOME (Wayland), until the compositor has read the text of the
    // clipboard this program holds; under X11, until every program that read
    // the content held before the one this program holds now (a clipboard
    // program) has read this one too. For at most `handOverLimit`.
    QCoro::Task<> handOverBeforeQuit() override;
    static constexpr Milliseconds handOverLimit { 2000 };
    std::optional<QString> text() override;
    void setText(const QString& text) override;
    Snapshot snapshot() override;
    // Under X11 another program's content is read on a worker thread, on a
    // connection of its own (Qt reads the clipboard only on the interface
    // thread, and waits there for every piece).
    QCoro::Task<Snapshot> snapshotInBackground() override;
    void restore(const Snapshot& snapshot) override;
    bool holdsOwnContent() override;
    // Observed under X11 (Qt's xcb platform); none elsewhere. A program's
    // requests through any of its X connections count, where the X server
    // tells which process a connection belongs to; elsewhere only those
    // through the connection that made the window. Only requests Qt answers
    // with the content count.
    std::optional<int> readsBy(const TargetWindow& window) override;
    // Counted from the clipboard's change signal (X11: XFixes selection
    // events), from the first call on.
    quint64 changeCount() override;
    std::optional<QString> primarySelection(const TargetWindow& window) override;
    void setPrimaryText(const QString& text) override;
    Snapshot primarySnapshot() override;
    QCoro::Task<Snapshot> primarySnapshotInBackground() override;
    void restorePrimary(const Snapshot& snapshot) override;
    bool holdsOwnPrimary() override;
    std::optional<int> primaryReadsBy(const TargetWindow& window) override;
    // Under X11: sends the X server a request on Qt's connection (the one
    // selection requests come to) and waits for its answer; every request
    // the server passed on before it came before the keys.
    void markPasteKeys(const TargetWindow& target) override;
    std::optional<PasteRequests> pasteRequestsFor(const TargetWindow& window, bool primary) override;

    // A snapshot takes no further formats once fetching has taken this long
    // (an owner that does not answer makes every format wait). Read in the
    // background, the format being fetched when the time is up is dropped too.
    static constexpr int snapshotTimeBudgetMs = 3000;
    // Read in the background, a format larger than this, or one that would
    // take the snapshot past it, is not kept (nor read whole).
    static constexpr qsizetype snapshotSizeLimit = 64 * 1024 * 1024;

private:
    class RequestObserver;
    void observeRequests();
    class ContentReads;
    std::unique_ptr<ContentReads> m_contentReads;
    // Every format of the clipboard (QClipboard::Clipboard) or the primary
    // selection (QClipboard::Selection).
    static Snapshot snapshotOf(int mode);
    static QCoro::Task<Snapshot> snapshotInBackgroundOf(int mode);
    void wrote();
    void countContentReads();
    void wrotePrimary();

    std::unique_ptr<RequestObserver> m_observer;
    const void* m_lastWritten = nullptr; // compared only, never read through
    const void* m_lastWrittenPrimary = nullptr;
    std::optional<quint64> m_changes; // counting once set
    QMetaObject::Connection m_changeConnection;
};

// A clipboard in memory for tests; counts the reads of its text.
class MemoryClipboard : public Clipboard {
public:
    static inline const QString plainTextFormat = QStringLiteral("text/plain");

    std::optional<QString> text() override
    {
        ++textReads;
        for (const auto& [format, data] : contents.formats) {
            if (format == plainTextFormat)
                return QString::fromUtf8(data);
        }
        return std::nullopt;
    }
    void setText(const QString& text) override
    {
        contents.formats = { { plainTextFormat, text.toUtf8() } };
        ++changes;
    }
    Snapshot snapshot() override
    {
        Snapshot taken = contents;
        taken.notKept = unkeptFormats;
        return taken;
    }
    void restore(const Snapshot& snapshot) override
    {
        contents = snapshot;
        contents.notKept.clear();
        ++changes;
    }
    quint64 changeCount() override { return changes; }
    std::optional<QString> primarySelection(const TargetWindow& window) override
    {
        if (!primaryOwner.isValid() || !window.isSameWindow(primaryOwner))
            return std::nullopt;
        return primaryText;
    }

    void setPrimaryText(const QString& text) override
    {
        primaryContents.formats = { { plainTextFormat, text.toUtf8() } };
        primaryText = text;
    }
    Snapshot primarySnapshot() override { return primaryContents; }
    void restorePrimary(const Snapshot& snapshot) override
    {
        primaryContents = snapshot;
        primaryText.reset();
        for (const auto& [format, data] : snapshot.formats)
            if (format == plainTextFormat)
                primaryText = QString::fromUtf8(data);
    }

    Snapshot contents;
    Snapshot primaryContents;
    // Formats of `contents` a snapshot cannot keep (a clipboard too large to keep).
    QStringList unkeptFormats;
    int textReads = 0;
    quint64 changes = 0;
    // The primary selection and the window whose program holds it.
    std::optional<QString> primaryText;
    TargetWindow primaryOwner;
};

} // namespace parlen
