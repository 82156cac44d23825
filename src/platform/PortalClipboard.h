#pragma once
// The clipboard through the desktop's Clipboard portal (GNOME 45 and later),
// on the RemoteDesktop session that also sends the paste keys: there a
// program of XWayland that writes the clipboard without the keyboard focus
// changes nothing the focused application sees.
//
// What this program puts on the clipboard is announced by its MIME types
// (SetSelection) and handed over when a program asks for it
// (SelectionTransfer → SelectionWrite → SelectionWriteDone); each such fetch
// is counted, which is how a paste is confirmed. The clipboard of other
// programs is read through SelectionRead, for every MIME type the last
// SelectionOwnerChanged listed, so a snapshot keeps images and rich text.
//
// Until the session is active with the clipboard granted (or when the
// desktop has no Clipboard portal, or closes the session), every call goes to
// `fallback`. Main thread only.

#include "platform/Clipboard.h"
#include "platform/PortalRemoteDesktop.h"

#include <QDBusMessage>
#include <QElapsedTimer>
#include <QObject>

#include <memory>

namespace parlen {

class PortalClipboard : public QObject, public Clipboard {
    Q_OBJECT
public:
    // Asks `session` for the clipboard (it must not have started yet).
    PortalClipboard(std::shared_ptr<PortalRemoteDesktop> session, std::unique_ptr<Clipboard> fallback);
    ~PortalClipboard() override;

    // The portal serves the clipboard now.
    bool isActive() const { return m_session->clipboardEnabled(); }

    std::optional<QString> text() override;
    void setText(const QString& text) override;
    Snapshot snapshot() override;
    // The portal is asked for each format in turn without waiting for its
    // answer here, and each format's pipe is read on a worker.
    QCoro::Task<Snapshot> snapshotInBackground() override;
    // Until the portal serves the clipboard, the fallback's.
    QCoro::Task<> handOverBeforeQuit() override;
    void restore(const Snapshot& snapshot) override;
    bool holdsOwnContent() override;
    // Every fetch of what this program offers counts (the portal does not
    // say which program fetched).
    std::optional<int> readsBy(const TargetWindow& window) override;
    quint64 changeCount() override;
    // The portal has no primary selection: until it serves the clipboard, the
    // fallback's (XWayland's, which the desktop hands to its windows) serves;
    // afterwards there is none.
    void setPrimaryText(const QString& text) override;
    Snapshot primarySnapshot() override;
    QCoro::Task<Snapshot> primarySnapshotInBackground() override;
    void restorePrimary(const Snapshot& snapshot) override;
    bool holdsOwnPrimary() override;
    std::optional<int> primaryReadsBy(const TargetWindow& window) override;
    std::optional<int> primaryTransfersUnderWay() override;

    static constexpr int snapshotTimeBudgetMs = 3000;
    // Read in the background, a format larger than this, or one that would
    // take the snapshot past it, is not kept (nor read whole).
    static constexpr qsizetype snapshotSizeLimit = QtClipboard::snapshotSizeLimit;
    // What the background snapshot keeps to (tests make them small).
    int snapshotBudgetMs = snapshotTimeBudgetMs;
    qsizetype snapshotLimit = snapshotSizeLimit;
    // A reader that takes no bytes for this long is given up on.
    static constexpr int sendStallLimitMs = 5000;

private slots:
    void onOwnerChanged(const QDBusMessage& message);
    void onTransfer(const QDBusMessage& message);

private:
    void offer(const Snapshot& content);
    std::optional<QByteArray> read(const QString& type, const QElapsedTimer& budget, int budgetMs);
    void writeDone(uint serial, bool success);

    std::shared_ptr<PortalRemoteDesktop> m_session;
    std::unique_ptr<Clipboard> m_fallback;
    // What this program offers, while it owns the clipboard.
    Snapshot m_offered;
    bool m_owner = false;
    int m_fetches = 0;
    // Offers sent that the portal has not answered yet: an owner change
    // that arrives meanwhile was sent before the offer was seen.
    int m_pendingOffers = 0;
    // The MIME types of the clipboard's current owner, from its last change;
    // not known before the first change this program sees.
    QStringList m_ownerTypes;
    bool m_ownerTypesKnown = false;
    quint64 m_changes = 0;
};

} // namespace parlen
