#include "platform/wayland/WaylandClient.h"

#include "base/Log.h"
#include "base/OwnThread.h"
#include "platform/DesktopSession.h"
#include "platform/PipeTransfer.h"

#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace parlen {

namespace wayland {

namespace {

void registryGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version)
{
    static_cast<Connection*>(data)->announce(registry, name, interface, version);
}
void registryGlobalRemove(void*, wl_registry*, uint32_t) { }
const wl_registry_listener registryListener { registryGlobal, registryGlobalRemove };

} // namespace

std::unique_ptr<Connection> Connection::open(const QString& displayName)
{
    wl_display* display = wl_display_connect(displayName.isEmpty() ? nullptr : displayName.toLocal8Bit().constData());
    if (!display) {
        log(QStringLiteral("[Wayland] ⚠️ The compositor cannot be reached at %1: %2")
                .arg(displayName, QString::fromLocal8Bit(strerror(errno))));
        return nullptr;
    }
    std::unique_ptr<Connection> connection(new Connection);
    connection->m_display = display;
    connection->m_registry = wl_display_get_registry(display);
    wl_registry_add_listener(connection->m_registry, &registryListener, connection.get());
    if (wl_display_roundtrip(display) < 0) {
        log(QStringLiteral("[Wayland] ⚠️ The compositor closed the connection at once"));
        return nullptr;
    }
    connection->m_notifier = std::make_unique<QSocketNotifier>(wl_display_get_fd(display), QSocketNotifier::Read);
    QObject::connect(connection->m_notifier.get(), &QSocketNotifier::activated, connection.get(), &Connection::dispatch);
    // Requests made in the event loop's turn go out before it sleeps.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, connection.get(), &Connection::flush);
    return connection;
}

Connection* Connection::shared()
{
    // Never destroyed: the clipboard and the keyboard made from it live in
    // registries that may be torn down only at exit, after any static made
    // later than them, and they still send their destroy requests then.
    static Connection* connection = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        const DesktopSession& session = DesktopSession::current();
        if (session.isWayland())
            connection = open(session.waylandDisplay).release();
    }
    return connection && !connection->isBroken() ? connection : nullptr;
}

Connection::~Connection()
{
    m_notifier.reset();
    if (m_dataControl)
        zwlr_data_control_manager_v1_destroy(m_dataControl);
    if (m_virtualKeyboards)
        zwp_virtual_keyboard_manager_v1_destroy(m_virtualKeyboards);
    if (m_seat)
        wl_seat_destroy(m_seat);
    if (m_registry)
        wl_registry_destroy(m_registry);
    if (m_display)
        wl_display_disconnect(m_display);
}

void Connection::announce(wl_registry* registry, uint32_t name, const char* interface, uint32_t version)
{
    const QByteArray which(interface);
    if (!m_globals.contains(which))
        m_globals.insert(which, { name, version });
    if (which == wl_seat_interface.name && !m_seat) {
        // The first seat: desktops have one.
        m_seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (which == zwlr_data_control_manager_v1_interface.name && !m_dataControl) {
        m_dataControl = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, std::min<uint32_t>(version, 2)));
    } else if (which == zwp_virtual_keyboard_manager_v1_interface.name && !m_virtualKeyboards) {
        m_virtualKeyboards = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}

bool Connection::flush()
{
    if (m_broken)
        return false;
    if (wl_display_flush(m_display) < 0 && errno != EAGAIN) {
        broke("sending");
        return false;
    }
    return true;
}

bool Connection::roundtrip()
{
    if (m_broken)
        return false;
    if (wl_display_roundtrip(m_display) < 0) {
        broke("waiting for the compositor");
        return false;
    }
    return true;
}

void Connection::dispatch()
{
    if (m_broken)
        return;
    // A roundtrip may have read the socket already: read only what is there.
    while (wl_display_prepare_read(m_display) != 0) {
        if (wl_display_dispatch_pending(m_display) < 0)
            return broke("handling events");
    }
    if (wl_display_flush(m_display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(m_display);
        return broke("sending");
    }
    pollfd readable { wl_display_get_fd(m_display), POLLIN, 0 };
    if (poll(&readable, 1, 0) > 0) {
        if (wl_display_read_events(m_display) < 0)
            return broke("reading");
    } else {
        wl_display_cancel_read(m_display);
    }
    if (wl_display_dispatch_pending(m_display) < 0)
        broke("handling events");
}

void Connection::broke(const char* where)
{
    if (m_broken)
        return;
    m_broken = true;
    const int error = wl_display_get_error(m_display);
    log(QStringLiteral("[Wayland] ⚠️ The connection to the compositor broke while %1 (%2); the clipboard and the paste keys "
                       "no longer reach other programs")
            .arg(QLatin1String(where), QString::fromLocal8Bit(strerror(error ? error : EPIPE))));
    if (m_notifier)
        m_notifier->setEnabled(false);
}

} // namespace wayland

// ---- clipboard ----

namespace {

void deviceDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
{
    static_cast<DataControlClipboard*>(data)->offerIntroduced(offer);
}
void deviceSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
{
    static_cast<DataControlClipboard*>(data)->selectionChanged(offer);
}
void deviceFinished(void* data, zwlr_data_control_device_v1*)
{
    static_cast<DataControlClipboard*>(data)->deviceFinished();
}
void devicePrimarySelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
{
    static_cast<DataControlClipboard*>(data)->primarySelectionChanged(offer);
}
const zwlr_data_control_device_v1_listener deviceListener { deviceDataOffer, deviceSelection, deviceFinished,
                                                            devicePrimarySelection };

bool isTextFormat(const QString& type)
{
    const QStringList& names = wayland::textFormats();
    return std::any_of(names.begin(), names.end(),
                       [&](const QString& name) { return type.compare(name, Qt::CaseInsensitive) == 0; });
}

// What a snapshot of `offered` reads. Programs offer their text under
// several names with the same bytes: it is read once, from the name text is
// read from, and counts once towards the snapshot's size, as on X11. The
// names of an XWayland owner's transfer targets, which KWin passes on as
// formats, are no content and are left out, as on X11.
QStringList typesToRead(const QStringList& offered)
{
    const QString text = wayland::textFormatOf(offered);
    QStringList types;
    for (const QString& type : offered) {
        if ((type == text || !isTextFormat(type)) && !isTransferTarget(type))
            types << type;
    }
    return types;
}

// The snapshot of `offered` from what was read of it (the text under every
// name it was offered under); whatever was not read is not kept, and the log says so.
Clipboard::Snapshot assembled(const QStringList& offered, const std::map<QString, QByteArray>& read)
{
    const QString text = wayland::textFormatOf(offered);
    Clipboard::Snapshot snapshot;
    for (const QString& type : offered) {
        if (isTransferTarget(type))
            continue;
        const auto found = read.find(isTextFormat(type) ? text : type);
        if (found != read.end())
            snapshot.formats << qMakePair(type, found->second);
        else
            snapshot.notKept << type;
    }
    for (const QString& type : std::as_const(snapshot.notKept))
        log(QStringLiteral("[Clipboard] ⚠️ The clipboard's \"%1\" could not be read; it is not kept").arg(type));
    return snapshot;
}

void offerOffer(void* data, zwlr_data_control_offer_v1* offer, const char* type)
{
    static_cast<DataControlClipboard*>(data)->offerType(offer, type);
}
const zwlr_data_control_offer_v1_listener offerListener { offerOffer };

void sourceSend(void* data, zwlr_data_control_source_v1* source, const char* type, int32_t fd)
{
    static_cast<DataControlClipboard*>(data)->sendRequested(source, type, fd);
}
void sourceCancelled(void* data, zwlr_data_control_source_v1* source)
{
    static_cast<DataControlClipboard*>(data)->sourceCancelled(source);
}
const zwlr_data_control_source_v1_listener sourceListener { sourceSend, sourceCancelled };

} // namespace

std::unique_ptr<DataControlClipboard> DataControlClipboard::create(wayland::Connection& connection)
{
    if (!connection.dataControl() || !connection.seat())
        return nullptr;
    // A target that closes its end early must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<DataControlClipboard> clipboard(new DataControlClipboard(connection));
    clipboard->m_device = zwlr_data_control_manager_v1_get_data_device(connection.dataControl(), connection.seat());
    zwlr_data_control_device_v1_add_listener(clipboard->m_device, &deviceListener, clipboard.get());
    // The first selection event comes with the device.
    if (!connection.roundtrip())
        return nullptr;
    return clipboard;
}

DataControlClipboard::DataControlClipboard(wayland::Connection& connection) : m_connection(connection) { }

DataControlClipboard::~DataControlClipboard()
{
    destroySource(m_clipboard);
    destroySource(m_primary);
    for (auto& [offer, types] : m_introduced)
        zwlr_data_control_offer_v1_destroy(offer);
    for (Selection* selection : { &m_clipboard, &m_primary }) {
        if (selection->offer)
            zwlr_data_control_offer_v1_destroy(selection->offer);
    }
    if (m_device)
        zwlr_data_control_device_v1_destroy(m_device);
    m_connection.flush();
}

bool DataControlClipboard::reachesPrimary() const
{
    return m_device
        && zwlr_data_control_device_v1_get_version(m_device) >= ZWLR_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION_SINCE_VERSION;
}

void DataControlClipboard::offerIntroduced(zwlr_data_control_offer_v1* offer)
{
    m_introduced[offer] = {};
    zwlr_data_control_offer_v1_add_listener(offer, &offerListener, this);
}

void DataControlClipboard::offerType(zwlr_data_control_offer_v1* offer, const char* type)
{
    auto found = m_introduced.find(offer);
    if (found != m_introduced.end() && found->second.size() < 256)
        found->second << QString::fromUtf8(type);
}

void DataControlClipboard::take(Selection& selection, zwlr_data_control_offer_v1* offer)
{
    if (selection.offer && selection.offer != offer)
        zwlr_data_control_offer_v1_destroy(selection.offer);
    selection.offer = offer;
    selection.offerTypes.clear();
    if (offer) {
        auto found = m_introduced.find(offer);
        if (found != m_introduced.end()) {
            selection.offerTypes = found->second;
            m_introduced.erase(found);
        }
    }
}

void DataControlClipboard::selectionChanged(zwlr_data_control_offer_v1* offer)
{
    take(m_clipboard, offer);
    ++m_changes;
}

void DataControlClipboard::primarySelectionChanged(zwlr_data_control_offer_v1* offer)
{
    // Sent by compositors that keep a primary selection: at once for the
    // device (wlroots), or once it changes, also to what this program set (KWin).
    m_primaryAnnounced = true;
    take(m_primary, offer);
}

void DataControlClipboard::deviceFinished()
{
    log(QStringLiteral("[Clipboard] ⚠️ The compositor ended the clipboard device; the clipboard is no longer read or written"));
    take(m_clipboard, nullptr);
    take(m_primary, nullptr);
    zwlr_data_control_device_v1_destroy(m_device);
    m_device = nullptr;
}

void DataControlClipboard::sendRequested(zwlr_data_control_source_v1* source, const char* type, int fd)
{
    Selection* selection = source == m_clipboard.source ? &m_clipboard : source == m_primary.source ? &m_primary : nullptr;
    if (!selection) {
        ::close(fd);
        return;
    }
    const std::shared_ptr<Selection::Fetches> fetches = selection->fetches;
    ++fetches->counted;
    ++fetches->underWay;
    const QString wanted = QString::fromUtf8(type);
    QByteArray data;
    for (const auto& [format, bytes] : selection->sourceContent.formats) {
        if (format == wanted) {
            data = bytes;
            break;
        }
    }
    // A target that did not take the text whole has not fetched it.
    sendThroughPipe(fd, std::move(data), sendStallLimitMs, [fetches](bool whole) {
        --fetches->underWay;
        if (!whole)
            --fetches->counted;
    });
}

void DataControlClipboard::sourceCancelled(zwlr_data_control_source_v1* source)
{
    if (source == m_clipboard.source)
        destroySource(m_clipboard);
    else if (source == m_primary.source)
        destroySource(m_primary);
    else
        zwlr_data_control_source_v1_destroy(source);
}

void DataControlClipboard::destroySource(Selection& selection)
{
    if (selection.source)
        zwlr_data_control_source_v1_destroy(selection.source);
    selection.source = nullptr;
}

bool DataControlClipboard::offer(Selection& selection, const Snapshot& content)
{
    const bool primary = &selection == &m_primary;
    if (!m_device || (primary && !reachesPrimary()))
        return false;
    destroySource(selection);
    selection.fetches = std::make_shared<Selection::Fetches>();
    selection.sourceContent = content;
    auto set = [&](zwlr_data_control_source_v1* source) {
        if (primary)
            zwlr_data_control_device_v1_set_primary_selection(m_device, source);
        else
            zwlr_data_control_device_v1_set_selection(m_device, source);
    };
    if (content.isEmpty()) {
        set(nullptr);
        return m_connection.roundtrip();
    }
    selection.source = zwlr_data_control_manager_v1_create_data_source(m_connection.dataControl());
    zwlr_data_control_source_v1_add_listener(selection.source, &sourceListener, this);
    for (const auto& [format, bytes] : content.formats)
        zwlr_data_control_source_v1_offer(selection.source, format.toUtf8().constData());
    set(selection.source);
    // The selection event for it arrives before this returns.
    return m_connection.roundtrip();
}

int DataControlClipboard::startReceiving(Selection& selection, const QString& type)
{
    if (!selection.offer || m_connection.isBroken())
        return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    zwlr_data_control_offer_v1_receive(selection.offer, type.toUtf8().constData(), fds[1]);
    ::close(fds[1]);
    return fds[0];
}

std::optional<QByteArray> DataControlClipboard::receive(Selection& selection, const QString& type, QElapsedTimer& budget,
                                                        int budgetMs, qsizetype limit)
{
    const int fd = startReceiving(selection, type);
    if (fd < 0)
        return std::nullopt;
    if (!m_connection.flush()) {
        ::close(fd);
        return std::nullopt;
    }
    return readWholePipe(fd, budget, budgetMs, limit);
}

std::optional<QString> DataControlClipboard::text()
{
    if (m_clipboard.source) {
        for (const QString& format : wayland::textFormats()) {
            for (const auto& [offered, bytes] : m_clipboard.sourceContent.formats) {
                if (offered == format)
                    return QString::fromUtf8(bytes);
            }
        }
        return std::nullopt;
    }
    const QString format = wayland::textFormatOf(m_clipboard.offerTypes);
    if (format.isEmpty())
        return std::nullopt;
    QElapsedTimer budget;
    budget.start();
    const std::optional<QByteArray> bytes = receive(m_clipboard, format, budget, 1000, largestPipeTransfer);
    if (!bytes)
        return std::nullopt;
    return QString::fromUtf8(*bytes);
}

namespace {

// `text` under every name text is offered under.
Clipboard::Snapshot textContent(const QString& text)
{
    Clipboard::Snapshot content;
    const QByteArray bytes = text.toUtf8();
    for (const QString& format : wayland::textFormats())
        content.formats << qMakePair(format, bytes);
    return content;
}

} // namespace

void DataControlClipboard::setText(const QString& text)
{
    if (!offer(m_clipboard, textContent(text)))
        log(QStringLiteral("[Clipboard] ⚠️ The text could not be put on the clipboard"));
}

Clipboard::Snapshot DataControlClipboard::snapshot()
{
    return snapshotOf(m_clipboard);
}

Clipboard::Snapshot DataControlClipboard::snapshotOf(Selection& selection)
{
    // What this program offers is known without asking the compositor (and
    // reading from oneself on the main thread could not be served).
    if (selection.source)
        return selection.sourceContent;
    const QStringList offered = selection.offerTypes;
    std::map<QString, QByteArray> read;
    qsizetype kept = 0;
    QElapsedTimer budget;
    budget.start();
    for (const QString& type : typesToRead(offered)) {
        const qsizetype room = std::min(largestPipeTransfer, snapshotLimit - kept);
        if (budget.elapsed() >= snapshotTimeBudgetMs || room < 0)
            break;
        if (const std::optional<QByteArray> bytes = receive(selection, type, budget, snapshotTimeBudgetMs, room)) {
            kept += bytes->size();
            read.emplace(type, *bytes);
        }
    }
    return assembled(offered, read);
}

QCoro::Task<Clipboard::Snapshot> DataControlClipboard::snapshotInBackground()
{
    return snapshotInBackgroundOf(false);
}

QCoro::Task<Clipboard::Snapshot> DataControlClipboard::snapshotInBackgroundOf(bool primary)
{
    Selection& selection = primary ? m_primary : m_clipboard;
    if (selection.source) {
        const Snapshot offered = selection.sourceContent;
        co_return offered;
    }
    // Every format is asked for here (the connection is this thread's); the
    // pipes are read on a worker, one after the other, within one budget
    // and one size total. Nothing of this object is used after the wait.
    const QStringList offered = selection.offerTypes;
    std::vector<std::pair<QString, int>> pipes;
    for (const QString& type : typesToRead(offered)) {
        const int fd = startReceiving(selection, type);
        if (fd >= 0)
            pipes.emplace_back(type, fd);
    }
    if (!m_connection.flush()) {
        for (const auto& [type, fd] : pipes)
            ::close(fd);
        const std::map<QString, QByteArray> nothing;
        co_return assembled(offered, nothing);
    }
    const qsizetype limit = snapshotLimit;
    QFuture<std::map<QString, QByteArray>> reading = QtConcurrent::run(&workerPool(), [pipes, limit] {
        std::map<QString, QByteArray> read;
        qsizetype kept = 0;
        QElapsedTimer budget;
        budget.start();
        for (const auto& [type, fd] : pipes) {
            const qsizetype room = std::min(largestPipeTransfer, limit - kept);
            if (budget.elapsed() >= snapshotTimeBudgetMs || room < 0) {
                ::close(fd);
                continue;
            }
            if (const std::optional<QByteArray> bytes = readWholePipe(fd, budget, snapshotTimeBudgetMs, room)) {
                kept += bytes->size();
                read.emplace(type, *bytes);
            }
        }
        return read;
    });
    const std::map<QString, QByteArray> read = co_await reading;
    co_return assembled(offered, read);
}

void DataControlClipboard::restore(const Snapshot& snapshot)
{
    if (!offer(m_clipboard, snapshot))
        log(QStringLiteral("[Clipboard] ⚠️ The earlier clipboard could not be put back"));
}

bool DataControlClipboard::holdsOwnContent()
{
    return m_clipboard.source != nullptr;
}

std::optional<int> DataControlClipboard::readsBy(const TargetWindow&)
{
    return m_clipboard.fetches->counted;
}

std::optional<int> DataControlClipboard::transfersUnderWay()
{
    return m_clipboard.fetches->underWay;
}

quint64 DataControlClipboard::changeCount()
{
    return m_changes;
}

void DataControlClipboard::setPrimaryText(const QString& text)
{
    if (reachesPrimary() && !offer(m_primary, textContent(text)))
        log(QStringLiteral("[Clipboard] ⚠️ The text could not be made the primary selection"));
}

Clipboard::Snapshot DataControlClipboard::primarySnapshot()
{
    return snapshotOf(m_primary);
}

QCoro::Task<Clipboard::Snapshot> DataControlClipboard::primarySnapshotInBackground()
{
    return snapshotInBackgroundOf(true);
}

void DataControlClipboard::restorePrimary(const Snapshot& snapshot)
{
    if (reachesPrimary() && !offer(m_primary, snapshot))
        log(QStringLiteral("[Clipboard] ⚠️ The earlier primary selection could not be put back"));
}

bool DataControlClipboard::holdsOwnPrimary()
{
    // Set, not taken back by another program's selection since, and kept by
    // the compositor (one without a primary selection never tells of one).
    return m_primary.source != nullptr && m_primaryAnnounced;
}

std::optional<int> DataControlClipboard::primaryReadsBy(const TargetWindow&)
{
    if (!reachesPrimary())
        return std::nullopt;
    return m_primary.fetches->counted;
}

std::optional<int> DataControlClipboard::primaryTransfersUnderWay()
{
    if (!reachesPrimary())
        return std::nullopt;
    return m_primary.fetches->underWay;
}

// ---- virtual keyboard ----

namespace {

// Linux input event codes (linux/input-event-codes.h) of a US keyboard.
constexpr uint32_t keyLeftCtrl = 29;
constexpr uint32_t keyLeftShift = 42;
constexpr uint32_t keyC = 46;
constexpr uint32_t keyV = 47;
constexpr uint32_t keyBackspace = 14;
constexpr uint32_t keyLeft = 105;
constexpr uint32_t keyInsert = 110;

uint32_t codeOf(SyntheticKey key)
{
    switch (key) {
    case SyntheticKey::v:
        return keyV;
    case SyntheticKey::c:
        return keyC;
    case SyntheticKey::backspace:
        return keyBackspace;
    case SyntheticKey::left:
        return keyLeft;
    case SyntheticKey::insert:
        return keyInsert;
    }
    return keyV;
}

} // namespace

std::unique_ptr<VirtualKeyboardInjector> VirtualKeyboardInjector::create(wayland::Connection& connection)
{
    if (!connection.virtualKeyboards() || !connection.seat())
        return nullptr;
    // The keyboard's own layout: plain US, so the chord's letters are where
    // every program looks for them whatever the user's layout.
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context)
        return nullptr;
    const xkb_rule_names names { "evdev", "pc105", "us", "", "" };
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    std::unique_ptr<VirtualKeyboardInjector> injector(new VirtualKeyboardInjector(connection));
    bool made = false;
    if (text) {
        injector->m_controlMask = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
        injector->m_shiftMask = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
        const size_t size = strlen(text) + 1;
        const int fd = memfd_create("parlen-keymap", MFD_CLOEXEC);
        if (fd >= 0 && ::write(fd, text, size) == ssize_t(size)) {
            injector->m_keyboard =
                zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection.virtualKeyboards(), connection.seat());
            // The request takes its own copy of the descriptor when it is sent.
            zwp_virtual_keyboard_v1_keymap(injector->m_keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(size));
            made = connection.roundtrip();
        }
        if (fd >= 0)
            ::close(fd);
        free(text);
    } else {
        log(QStringLiteral("[KeyInjector] ⚠️ No keyboard layout could be made for the virtual keyboard (xkeyboard-config missing?)"));
    }
    if (keymap)
        xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    if (!made)
        return nullptr;
    injector->m_clock.start();
    return injector;
}

VirtualKeyboardInjector::~VirtualKeyboardInjector()
{
    if (m_keyboard && !m_connection.isBroken()) {
        zwp_virtual_keyboard_v1_destroy(m_keyboard);
        m_connection.flush();
    }
}

bool VirtualKeyboardInjector::isAvailable()
{
    return m_keyboard && !m_connection.isBroken();
}

bool VirtualKeyboardInjector::sendChord(SyntheticKey key, KeyModifiers modifiers)
{
    if (!isAvailable())
        return false;
    uint32_t mask = 0;
    if (modifiers.testFlag(KeyModifier::control))
        mask |= m_controlMask;
    if (modifiers.testFlag(KeyModifier::shift))
        mask |= m_shiftMask;
    const uint32_t time = uint32_t(m_clock.elapsed());
    // The modifier keys go down as keys too, for programs that track them
    // by key rather than by the modifier state.
    if (modifiers.testFlag(KeyModifier::control))
        zwp_virtual_keyboard_v1_key(m_keyboard, time, keyLeftCtrl, WL_KEYBOARD_KEY_STATE_PRESSED);
    if (modifiers.testFlag(KeyModifier::shift))
        zwp_virtual_keyboard_v1_key(m_keyboard, time, keyLeftShift, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_modifiers(m_keyboard, mask, 0, 0, 0);
    zwp_virtual_keyboard_v1_key(m_keyboard, time, codeOf(key), WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(m_keyboard, time + 1, codeOf(key), WL_KEYBOARD_KEY_STATE_RELEASED);
    if (modifiers.testFlag(KeyModifier::shift))
        zwp_virtual_keyboard_v1_key(m_keyboard, time + 1, keyLeftShift, WL_KEYBOARD_KEY_STATE_RELEASED);
    if (modifiers.testFlag(KeyModifier::control))
        zwp_virtual_keyboard_v1_key(m_keyboard, time + 1, keyLeftCtrl, WL_KEYBOARD_KEY_STATE_RELEASED);
    zwp_virtual_keyboard_v1_modifiers(m_keyboard, 0, 0, 0, 0);
    return m_connection.flush();
}

} // namespace parlen
