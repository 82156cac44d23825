#include "platform/Clipboard.h"

#include "base/OwnThread.h"
#include "platform/X11Connection.h"
#include "platform/X11SelectionReader.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "platform/DesktopSession.h"

#include <QAbstractNativeEventFilter>
#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include <qcoro/qcorofuture.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

namespace parlen {

namespace {
QClipboard* systemClipboard()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

const QString qtImageFormat = QStringLiteral("application/x-qt-image");
} // namespace

bool isTransferTarget(const QString& format)
{
    static const QStringList names { QStringLiteral("TARGETS"), QStringLiteral("MULTIPLE"), QStringLiteral("TIMESTAMP"),
                                     QStringLiteral("SAVE_TARGETS"), QStringLiteral("DELETE"), QStringLiteral("INCR"),
                                     QStringLiteral("INSERT_SELECTION"), QStringLiteral("INSERT_PROPERTY"),
                                     QStringLiteral("BITMAP"), QStringLiteral("PIXMAP"), QStringLiteral("DRAWABLE"),
                                     QStringLiteral("COLORMAP"), QStringLiteral("WINDOW") };
    return names.contains(format);
}

namespace {
bool isX11()
{
    return systemClipboard() && QGuiApplication::platformName() == QLatin1String("xcb");
}
} // namespace

const QStringList& clipboardTextFormats()
{
    static const QStringList formats { QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("UTF8_STRING"),
                                       QStringLiteral("text/plain"), QStringLiteral("STRING"), QStringLiteral("TEXT") };
    return formats;
}

QString clipboardTextFormatOf(const QStringList& offered)
{
    for (const QString& format : clipboardTextFormats()) {
        for (const QString& type : offered) {
            if (type.compare(format, Qt::CaseInsensitive) == 0)
                return type;
        }
    }
    return {};
}

// Counts the clipboard requests other programs send to Qt's X connection, by
// requesting client; Qt answers each right after this filter has seen it.
// A program may ask for the clipboard through another X connection than the
// one its windows belong to (alacritty does): a request counts as the
// window's when it comes from the window's own client, or from any other
// client of the same process. The X server tells the process of its local
// clients (X-Resource extension); where it cannot (a client on another
// machine, an older server), only the window's own client counts.
// Requests are kept apart by whether they came before or after the paste
// keys, and every request counts, asking for the list of formats included:
// a program that follows the owner asks for that list as soon as the owner
// changes, and may read the content only when a program it serves pastes.
class QtClipboard::RequestObserver : public QAbstractNativeEventFilter {
public:
    explicit RequestObserver(x11::Connection& connection)
        : m_clientBits(connection.clientOf(0xffffffffu)),
          m_clipboard(connection.atom("CLIPBOARD")),
          m_primary(XCB_ATOM_PRIMARY),
          m_ignored { connection.atom("TARGETS"), connection.atom("TIMESTAMP"), connection.atom("SAVE_TARGETS") }
    {
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t" || !message)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST)
            return false;
        const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
        const bool clipboard = m_clipboard && request->selection == m_clipboard;
        const bool primary = request->selection == m_primary;
        if (!clipboard && !primary)
            return false;
        bool content = true;
        for (quint32 atom : m_ignored) {
            if (atom && request->target == atom)
                content = false;
        }
        // The process is asked for at once, while the client is surely still
        // connected (one that reads once and goes is gone by the time the
        // reads are counted, and its number may be another client's by then).
        const Requestor requestor { request->requestor & m_clientBits, processOf(request->requestor).value_or(0) };
        Requests& requests = primary ? m_primaryRequests : m_requests;
        Counts& counts = (requests.marked ? requests.after : requests.before)[requestor];
        ++counts.asks;
        if (content)
            ++counts.reads;
        return false;
    }

    // The reads by the program of `window`, through any of its connections.
    int readsByProgramOf(quint32 window, bool primary = false)
    {
        const Requests& requests = primary ? m_primaryRequests : m_requests;
        int count = 0;
        for (const auto* side : { &requests.before, &requests.after }) {
            for (const auto& [requestor, counts] : *side) {
                if (isOfProgram(requestor, window))
                    count += counts.reads;
            }
        }
        return count;
    }

    void markPasteKeys() { m_requests.marked = m_primaryRequests.marked = true; }

    Clipboard::PasteRequests pasteRequestsFor(quint32 window, bool primary)
    {
        const Requests& requests = primary ? m_primaryRequests : m_requests;
        Clipboard::PasteRequests found;
        // Other programs' requests, by program (by client where the process is unknown).
        std::map<qint64, Counts> othersBefore;
        std::map<qint64, Counts> othersAfter;
        const auto programKey = [](const Requestor& requestor) {
            return requestor.process ? requestor.process : -qint64(requestor.client) - 1;
        };
        for (const auto& [requestor, counts] : requests.before) {
            if (isOfProgram(requestor, window)) {
                found.readsBefore += counts.reads;
            } else {
                othersBefore[programKey(requestor)] += counts;
            }
        }
        for (const auto& [requestor, counts] : requests.after) {
            if (isOfProgram(requestor, window))
                found.readsAfter += counts.reads;
            else
                othersAfter[programKey(requestor)] += counts;
        }
        // A program that noticed the new content before the keys but took
        // none of it reads it when one of the programs it serves pastes.
        for (const auto& [program, after] : othersAfter) {
            const auto before = othersBefore.find(program);
            if (after.reads > 0 && before != othersBefore.end() && before->second.asks > 0 && before->second.reads == 0)
                found.readsAfter += after.reads;
        }
        return found;
    }

    // A new content: what was asked of the earlier one no longer counts.
    void clear(bool primary)
    {
        (primary ? m_primaryRequests : m_requests) = {};
        m_windowProcesses.clear();
    }

private:
    struct Requestor {
        quint32 client;
        qint64 process; // 0 where the server does not tell it
        bool operator<(const Requestor& other) const { return std::tie(client, process) < std::tie(other.client, other.process); }
    };
    struct Counts {
        int asks = 0; // every request
        int reads = 0; // requests for the content (not for the list of formats)
        Counts& operator+=(const Counts& other)
        {
            asks += other.asks;
            reads += other.reads;
            return *this;
        }
    };
    struct Requests {
        std::map<Requestor, Counts> before; // the paste keys
        std::map<Requestor, Counts> after;
        bool marked = false;
    };

    static std::optional<qint64> processOf(quint32 resource)
    {
        x11::Connection* connection = x11::Connection::shared();
        return connection ? connection->processOf(resource) : std::nullopt;
    }

    // The request came from `window`'s client, or another client of its process.
    bool isOfProgram(const Requestor& requestor, quint32 window)
    {
        if (requestor.client == (window & m_clientBits))
            return true;
        if (!requestor.process)
            return false;
        const std::optional<qint64> program = processOfWindow(window);
        return program && *program == requestor.process;
    }

    // Asked once for each target window's client (the counts are asked for
    // again and again while a paste is awaited).
    std::optional<qint64> processOfWindow(quint32 window)
    {
        const quint32 client = window & m_clientBits;
        const auto known = m_windowProcesses.find(client);
        if (known != m_windowProcesses.end())
            return known->second;
        const std::optional<qint64> process = processOf(window);
        if (process)
            m_windowProcesses.emplace(client, *process);
        return process;
    }

    Requests m_requests;
    Requests m_primaryRequests;
    std::map<quint32, qint64> m_windowProcesses; // by client
    quint32 m_clientBits; // the bits of a resource id that name its client
    quint32 m_clipboard;
    quint32 m_primary;
    quint32 m_ignored[3];
};

QtClipboard::QtClipboard()
{
    observeRequests();
}

// The requests for the clipboard's content on Qt's own connection, counted
// without the X connection of the program's own (a Wayland session does not
// make it): what tells that the compositor took its copy.
class QtClipboard::ContentReads : public QAbstractNativeEventFilter {
public:
    explicit ContentReads(xcb_connection_t* x)
        : m_clipboard(atom(x, "CLIPBOARD"))
        , m_ignored { atom(x, "TARGETS"), atom(x, "TIMESTAMP"), atom(x, "SAVE_TARGETS") }
    {
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t" || !message || !m_clipboard)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST)
            return false;
        const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
        if (request->selection != m_clipboard)
            return false;
        for (quint32 ignored : m_ignored) {
            if (ignored && request->target == ignored)
                return false;
        }
        ++reads;
        return false;
    }

    int reads = 0;

private:
    static quint32 atom(xcb_connection_t* x, const char* name)
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(x, xcb_intern_atom(x, 1, quint16(std::strlen(name)), name),
                                                               nullptr);
        const quint32 found = reply ? reply->atom : 0;
        std::free(reply);
        return found;
    }

    quint32 m_clipboard;
    quint32 m_ignored[3];
};

void QtClipboard::countContentReads()
{
    if (m_contentReads || !isX11() || !DesktopSession::current().isWayland())
        return;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    m_contentReads = std::make_unique<ContentReads>(x11->connection());
    QCoreApplication::instance()->installNativeEventFilter(m_contentReads.get());
}

QCoro::Task<> QtClipboard::handOverBeforeQuit()
{
    // GNOME's compositor reads the text of each new clipboard, and offers
    // that copy once the owner is gone: a program that ends before the read
    // leaves the clipboard empty.
    if (!m_contentReads || DesktopSession::current().family != CompositorFamily::gnome || !holdsOwnContent())
        co_return;
    QClipboard* clipboard = systemClipboard();
    const QMimeData* data = clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    if (!data || !data->hasText())
        co_return;
    Clock& clock = Clock::shared();
    const Milliseconds start = clock.monotonic();
    while (m_contentReads && m_contentReads->reads == 0 && holdsOwnContent() && clock.monotonic() - start < handOverLimit)
        co_await clock.sleep(Milliseconds(20));
    if (m_contentReads && m_contentReads->reads == 0)
        log(QStringLiteral("[Clipboard] Nothing took a copy of the clipboard before the program ended"));
}

// The observer needs the GUI application on X11; until it exists (the
// clipboard may be used first without it), every write tries again.
void QtClipboard::observeRequests()
{
    if (m_observer || !isX11())
        return;
    if (x11::Connection* connection = x11::Connection::shared()) {
        m_observer = std::make_unique<RequestObserver>(*connection);
        QCoreApplication::instance()->installNativeEventFilter(m_observer.get());
    }
}

QtClipboard::~QtClipboard()
{
    QObject::disconnect(m_changeConnection);
    if (m_observer && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(m_observer.get());
    if (m_contentReads && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(m_contentReads.get());
}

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
    if (QClipboard* clipboard = systemClipboard()) {
        clipboard->setText(text, QClipboard::Clipboard);
        wrote();
    }
}

Clipboard::Snapshot QtClipboard::snapshot()
{
    return snapshotOf(QClipboard::Clipboard);
}

QCoro::Task<Clipboard::Snapshot> QtClipboard::snapshotInBackground()
{
    return snapshotInBackgroundOf(QClipboard::Clipboard);
}

QCoro::Task<Clipboard::Snapshot> QtClipboard::primarySnapshotInBackground()
{
    QClipboard* clipboard = systemClipboard();
    if (!clipboard || !clipboard->supportsSelection())
        co_return Snapshot {};
    co_return co_await snapshotInBackgroundOf(QClipboard::Selection);
}

QCoro::Task<Clipboard::Snapshot> QtClipboard::snapshotInBackgroundOf(int mode)
{
    QClipboard* clipboard = systemClipboard();
    const bool own = clipboard
        && (mode == QClipboard::Clipboard ? clipboard->ownsClipboard() : clipboard->ownsSelection());
    // This program's own content is in memory already; outside X11 Qt's
    // clipboard is all there is.
    if (!clipboard || !isX11() || own)
        co_return snapshotOf(mode);
    const char* selection = mode == QClipboard::Clipboard ? "CLIPBOARD" : "PRIMARY";
    // The snapshot is taken as soon as it is decided; a transfer not kept that
    // is still under way then is read on to its end beside the insertion, so
    // that its owner keeps the clipboard. Whether it does is said at the end.
    QFuture<std::optional<x11::SelectionContent>> reading = x11::readSelectionOnOwnThread(
        selection, snapshotTimeBudgetMs, snapshotSizeLimit, snapshotSizeLimit, [](const x11::SelectionContent& content) {
            const QString unkept = QStringList(content.readOn + content.leftUnfinished).join(QStringLiteral(", "));
            if (unkept.isEmpty())
                return;
            if (content.ownerChanged)
                log(QStringLiteral("[Clipboard] ⚠️ The clipboard has had another owner since its %1 was read").arg(unkept));
            else if (!content.leftUnfinished.isEmpty())
                log(QStringLiteral("[Clipboard] ⚠️ The clipboard's owner stopped handing over its %1 before the end; it may "
                                   "no longer serve the clipboard")
                        .arg(content.leftUnfinished.join(QStringLiteral(", "))));
            else
                log(QStringLiteral("[Clipboard] The clipboard's %1 was read to its end without being kept; the clipboard "
                                   "stays with its owner")
                        .arg(unkept));
        });
    const std::optional<x11::SelectionContent> content = co_await reading;
    if (!content) {
        log(QStringLiteral("[Clipboard] ⚠️ The X server could not be reached for the snapshot; reading it through Qt"));
        co_return snapshotOf(mode);
    }
    for (const QString& dropped : content->dropped)
        log(QStringLiteral("[Clipboard] ⚠️ The clipboard's %1 is not kept").arg(dropped));
    if (content->underWay)
        log(QStringLiteral("[Clipboard] What the clipboard's owner is still handing over is read on to its end in the "
                           "background, without being kept"));
    Snapshot snapshot;
    snapshot.formats = content->formats;
    snapshot.notKept = content->notKept;
    co_return snapshot;
}

Clipboard::Snapshot QtClipboard::snapshotOf(int mode)
{
    Snapshot snapshot;
    QClipboard* clipboard = systemClipboard();
    if (!clipboard)
        return snapshot;
    const QMimeData* data = clipboard->mimeData(QClipboard::Mode(mode));
    if (!data)
        return snapshot;
    QElapsedTimer elapsed;
    elapsed.start();
    const QStringList formats = data->formats();
    for (const QString& format : formats) {
        // Qt's stand-in for "an image"; the owner's real image formats are listed too.
        if (format == qtImageFormat || isTransferTarget(format))
            continue;
        if (elapsed.elapsed() > snapshotTimeBudgetMs) {
            snapshot.notKept << format;
            continue;
        }
        snapshot.formats.append({ format, data->data(format) });
    }
    if (!snapshot.notKept.isEmpty())
        log(QStringLiteral("[Clipboard] ⚠️ The clipboard's %1 is not kept (not read within %2 s)")
                .arg(snapshot.notKept.join(QStringLiteral(", ")))
                .arg(snapshotTimeBudgetMs / 1000.0));
    // A picture a Qt program put on the clipboard as an image, not as bytes.
    bool hasImageBytes = false;
    for (const auto& entry : snapshot.formats)
        hasImageBytes = hasImageBytes || (entry.first.startsWith(QLatin1String("image/")) && !entry.second.isEmpty());
    if (formats.contains(qtImageFormat) && !hasImageBytes) {
        const QImage image = qvariant_cast<QImage>(data->imageData());
        QByteArray png;
        QBuffer buffer(&png);
        if (!image.isNull() && buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG"))
            snapshot.formats.append({ QStringLiteral("image/png"), png });
    }
    return snapshot;
}

void QtClipboard::restore(const Snapshot& snapshot)
{
    QClipboard* clipboard = systemClipboard();
    if (!clipboard)
        return;
    if (snapshot.isEmpty()) {
        clipboard->clear(QClipboard::Clipboard);
        wrote();
        return;
    }
    auto* data = new QMimeData;
    for (const auto& [format, bytes] : snapshot.formats)
        data->setData(format, bytes);
    clipboard->setMimeData(data, QClipboard::Clipboard); // takes ownership
    wrote();
}

bool QtClipboard::replaceInPlace(int mode, const Snapshot& snapshot)
{
    QClipboard* clipboard = systemClipboard();
    const bool own = clipboard && (mode == QClipboard::Clipboard ? clipboard->ownsClipboard() : clipboard->ownsSelection());
    if (!own || !isX11())
        return false;
    // Qt serves every request from the content it was given, read at the
    // request: changed there, it is what anyone asking from now on gets.
    // The object was made (not const) by this program's write.
    auto* data = const_cast<QMimeData*>(clipboard->mimeData(QClipboard::Mode(mode)));
    if (!data)
        return false;
    data->clear();
    for (const auto& [format, bytes] : snapshot.formats)
        data->setData(format, bytes);
    return true;
}

void QtClipboard::restoreUnannounced(const Snapshot& snapshot)
{
    // An empty clipboard is given up as before (there is nothing to serve).
    if (snapshot.isEmpty() || !holdsOwnContent() || !replaceInPlace(QClipboard::Clipboard, snapshot)) {
        restore(snapshot);
        return;
    }
    if (m_changes)
        ++*m_changes;
    if (m_observer)
        m_observer->clear(false);
}

void QtClipboard::restorePrimaryUnannounced(const Snapshot& snapshot)
{
    // A primary selection that held nothing is emptied in place, not given
    // up: a remote-desktop viewer passes every new owner's content on, and
    // TigerVNC's puts a primary selection on the other side's clipboard too,
    // over the pasted text a window there still has to paste.
    if (!holdsOwnPrimary() || !replaceInPlace(QClipboard::Selection, snapshot)) {
        restorePrimary(snapshot);
        return;
    }
    if (m_observer)
        m_observer->clear(true);
}

void QtClipboard::markPasteKeys()
{
    if (m_observer)
        m_observer->markPasteKeys();
}

std::optional<Clipboard::PasteRequests> QtClipboard::pasteRequestsFor(const TargetWindow& window, bool primary)
{
    if (!m_observer)
        return std::nullopt;
    return m_observer->pasteRequestsFor(window.id, primary);
}

void QtClipboard::wrote()
{
    observeRequests();
    countContentReads();
    if (m_contentReads)
        m_contentReads->reads = 0;
    QClipboard* clipboard = systemClipboard();
    m_lastWritten = clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    if (m_observer)
        m_observer->clear(false);
}

bool QtClipboard::holdsOwnContent()
{
    QClipboard* clipboard = systemClipboard();
    if (!clipboard || !m_lastWritten || clipboard->mimeData(QClipboard::Clipboard) != m_lastWritten)
        return false;
    // Under X11 the clipboard has one owner; a copy anywhere else takes it.
    return isX11() ? clipboard->ownsClipboard() : true;
}

quint64 QtClipboard::changeCount()
{
    if (!m_changes) {
        m_changes = 0;
        if (QClipboard* clipboard = systemClipboard()) {
            m_changeConnection = QObject::connect(clipboard, &QClipboard::changed, clipboard, [this](QClipboard::Mode mode) {
                if (mode == QClipboard::Clipboard)
                    ++*m_changes;
            });
        }
    }
    return *m_changes;
}

std::optional<QString> QtClipboard::primarySelection(const TargetWindow& window)
{
    QClipboard* clipboard = systemClipboard();
    if (!clipboard || !isX11() || !window.isValid())
        return std::nullopt;
    x11::Connection* connection = x11::Connection::shared();
    if (!connection)
        return std::nullopt;
    // Text selected in another program a while ago stays the primary
    // selection: only the focused program's own selection counts.
    xcb_connection_t* c = connection->raw();
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, XCB_ATOM_PRIMARY), nullptr);
    const quint32 owner = reply ? reply->owner : 0;
    free(reply);
    if (!owner || connection->clientOf(owner) != connection->clientOf(window.id))
        return std::nullopt;
    const QMimeData* data = clipboard->mimeData(QClipboard::Selection);
    if (!data || !data->hasText() || data->text().isEmpty())
        return std::nullopt;
    return data->text();
}

std::optional<int> QtClipboard::readsBy(const TargetWindow& window)
{
    if (!m_observer)
        return std::nullopt;
    return m_observer->readsByProgramOf(window.id);
}

void QtClipboard::setPrimaryText(const QString& text)
{
    QClipboard* clipboard = systemClipboard();
    if (!clipboard || !clipboard->supportsSelection())
        return;
    clipboard->setText(text, QClipboard::Selection);
    wrotePrimary();
}

Clipboard::Snapshot QtClipboard::primarySnapshot()
{
    QClipboard* clipboard = systemClipboard();
    if (!clipboard || !clipboard->supportsSelection())
        return {};
    return snapshotOf(QClipboard::Selection);
}

void QtClipboard::restorePrimary(const Snapshot& snapshot)
{
    QClipboard* clipboard = systemClipboard();
    if (!clipboard || !clipboard->supportsSelection())
        return;
    if (snapshot.isEmpty()) {
        clipboard->clear(QClipboard::Selection);
    } else {
        auto* data = new QMimeData;
        for (const auto& [format, bytes] : snapshot.formats)
            data->setData(format, bytes);
        clipboard->setMimeData(data, QClipboard::Selection); // takes ownership
    }
    wrotePrimary();
}

void QtClipboard::wrotePrimary()
{
    observeRequests();
    QClipboard* clipboard = systemClipboard();
    m_lastWrittenPrimary = clipboard ? clipboard->mimeData(QClipboard::Selection) : nullptr;
    if (m_observer)
        m_observer->clear(true);
}

bool QtClipboard::holdsOwnPrimary()
{
    QClipboard* clipboard = systemClipboard();
    if (!clipboard || !clipboard->supportsSelection() || !m_lastWrittenPrimary
        || clipboard->mimeData(QClipboard::Selection) != m_lastWrittenPrimary)
        return false;
    return clipboard->ownsSelection();
}

std::optional<int> QtClipboard::primaryReadsBy(const TargetWindow& window)
{
    if (!m_observer)
        return std::nullopt;
    return m_observer->readsByProgramOf(window.id, true);
}

} // namespace parlen
