#pragma once
// The program's own connection to the Wayland compositor, beside Qt's (the
// windows run on XWayland): the clipboard through the data-control protocol
// (zwlr_data_control_manager_v1) and the paste chord through one virtual
// keyboard (zwp_virtual_keyboard_manager_v1), as wlroots compositors offer
// them. Events are read on the main thread through a socket notifier.
//
// The clipboard keeps every format: a snapshot reads each offered MIME type
// (within a time budget) and a restore offers them all again. Fetches of
// what this program offers are counted, and their transfers followed to
// their end, which is how a paste is confirmed.
// The primary selection works the same way where the compositor offers it
// (data-control version 2).
// Main thread only.

#include "platform/Clipboard.h"
#include "platform/KeyInjector.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

namespace parlen {

namespace wayland {

inline const QStringList& textFormats()
{
    return clipboardTextFormats();
}
inline QString textFormatOf(const QStringList& offered)
{
    return clipboardTextFormatOf(offered);
}

class Connection : public QObject {
    Q_OBJECT
public:
    // Connects to `displayName` ("wayland-1" or a socket path); nothing when
    // the compositor cannot be reached.
    static std::unique_ptr<Connection> open(const QString& displayName);
    // The connection of this run, opened on first use from the session's
    // WAYLAND_DISPLAY; nullptr outside Wayland or when it failed.
    static Connection* shared();
    ~Connection() override;

    wl_display* display() const { return m_display; }
    wl_seat* seat() const { return m_seat; }
    zwlr_data_control_manager_v1* dataControl() const { return m_dataControl; }
    zwp_virtual_keyboard_manager_v1* virtualKeyboards() const { return m_virtualKeyboards; }
    wl_registry* registry() const { return m_registry; }
    // A global the compositor announced, for binding by its user (name 0:
    // none announced).
    struct Global {
        uint32_t name = 0;
        uint32_t version = 0;
    };
    Global global(const char* interface) const { return m_globals.value(QByteArray(interface)); }

    // Sends what is queued; false once the connection is broken.
    bool flush();
    // Sends and waits until the compositor has handled everything sent so
    // far (its events dispatched); false once the connection is broken.
    bool roundtrip();
    bool isBroken() const { return m_broken; }

    // For the registry listener.
    void announce(wl_registry* registry, uint32_t name, const char* interface, uint32_t version);

private:
    Connection() = default;
    void dispatch();
    void broke(const char* where);

    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    wl_seat* m_seat = nullptr;
    zwlr_data_control_manager_v1* m_dataControl = nullptr;
    zwp_virtual_keyboard_manager_v1* m_virtualKeyboards = nullptr;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QHash<QByteArray, Global> m_globals;
    bool m_broken = false;
};

} // namespace wayland

class DataControlClipboard : public Clipboard {
public:
    // Nothing when the compositor lacks data-control or a seat.
    static std::unique_ptr<DataControlClipboard> create(wayland::Connection& connection);
    ~DataControlClipboard() override;

    std::optional<QString> text() override;
    void setText(const QString& text) override;
    Snapshot snapshot() override;
    // The formats are asked for on this thread and read on a worker.
    QCoro::Task<Snapshot> snapshotInBackground() override;
    void restore(const Snapshot& snapshot) override;
    bool holdsOwnContent() override;
    // Every fetch of what this program offers counts (data-control does not
    // say which program fetched), but one whose transfer ended before it was
    // written whole.
    std::optional<int> readsBy(const TargetWindow& window) override;
    std::optional<int> transfersUnderWay() override;
    quint64 changeCount() override;
    // The primary selection, which terminals of the xterm kind paste. A
    // compositor without one (data-control version 1, or one that ignores
    // it) never confirms what this program offers: it holds nothing here.
    void setPrimaryText(const QString& text) override;
    Snapshot primarySnapshot() override;
    QCoro::Task<Snapshot> primarySnapshotInBackground() override;
    void restorePrimary(const Snapshot& snapshot) override;
    bool holdsOwnPrimary() override;
    std::optional<int> primaryReadsBy(const TargetWindow& window) override;
    std::optional<int> primaryTransfersUnderWay() override;
    // Offers announced and not yet taken as a selection (a handful at most).
    size_t offersHeld() const { return m_introduced.size(); }

    static constexpr int snapshotTimeBudgetMs = 3000;
    // A format larger than this, or one that would take the snapshot past
    // it, is not kept (nor read whole).
    static constexpr qsizetype snapshotSizeLimit = QtClipboard::snapshotSizeLimit;
    // What snapshots keep to (tests make it small).
    qsizetype snapshotLimit = snapshotSizeLimit;
    // A target that takes no bytes for this long is given up on: as long as
    // a paste not fetched in time is watched for a late fetch (a busy window
    // that asked for the text reads it once it is back).
    static constexpr int sendStallLimitMs = 30'000;

    // For the protocol listeners.
    void offerIntroduced(zwlr_data_control_offer_v1* offer);
    void offerType(zwlr_data_control_offer_v1* offer, const char* type);
    void selectionChanged(zwlr_data_control_offer_v1* offer);
    void primarySelectionChanged(zwlr_data_control_offer_v1* offer);
    void deviceFinished();
    void sendRequested(zwlr_data_control_source_v1* source, const char* type, int fd);
    void sourceCancelled(zwlr_data_control_source_v1* source);

private:
    // One of the two selections: what another program offers in it, and
    // what this program offers, with the fetches of that.
    struct Selection {
        zwlr_data_control_offer_v1* offer = nullptr;
        QStringList offerTypes;
        zwlr_data_control_source_v1* source = nullptr;
        Snapshot sourceContent;
        // The fetches of the source, shared with their transfers (which may
        // end after the source was replaced).
        struct Fetches {
            // Requests, less those whose transfer ended before it was written whole.
            int counted = 0;
            // Transfers still being written.
            int underWay = 0;
        };
        std::shared_ptr<Fetches> fetches = std::make_shared<Fetches>();
    };

    explicit DataControlClipboard(wayland::Connection& connection);
    // Whether the device takes primary-selection requests (version 2).
    bool reachesPrimary() const;
    // The offer that another program's selection came with replaces the one before.
    void take(Selection& selection, zwlr_data_control_offer_v1* offer);
    // Offers `content` as `selection`; false when it could not be sent.
    bool offer(Selection& selection, const Snapshot& content);
    Snapshot snapshotOf(Selection& selection);
    // Of the primary selection when `primary`, else of the clipboard.
    QCoro::Task<Snapshot> snapshotInBackgroundOf(bool primary);
    std::optional<QByteArray> receive(Selection& selection, const QString& type, QElapsedTimer& budget, int budgetMs,
                                      qsizetype limit);
    // Asks the owner of `selection` for `type`; the end of the pipe to read,
    // or -1. The request goes out with the next flush.
    int startReceiving(Selection& selection, const QString& type);
    static void destroySource(Selection& selection);

    wayland::Connection& m_connection;
    zwlr_data_control_device_v1* m_device = nullptr;
    std::map<zwlr_data_control_offer_v1*, QStringList> m_introduced;
    Selection m_clipboard;
    Selection m_primary;
    // The compositor has told of a primary selection: it keeps one (a
    // compositor without one ignores what it is offered and says nothing).
    bool m_primaryAnnounced = false;
    quint64 m_changes = 0;
};

class VirtualKeyboardInjector : public KeyInjector {
public:
    // Nothing when the compositor offers no virtual keyboards or the keymap
    // cannot be made.
    static std::unique_ptr<VirtualKeyboardInjector> create(wayland::Connection& connection);
    ~VirtualKeyboardInjector() override;

    bool isAvailable() override;

protected:
    bool sendChord(SyntheticKey key, KeyModifiers modifiers) override;

private:
    explicit VirtualKeyboardInjector(wayland::Connection& connection) : m_connection(connection) { }

    wayland::Connection& m_connection;
    zwp_virtual_keyboard_v1* m_keyboard = nullptr;
    uint32_t m_controlMask = 0;
    uint32_t m_shiftMask = 0;
    QElapsedTimer m_clock;
};

} // namespace parlen
