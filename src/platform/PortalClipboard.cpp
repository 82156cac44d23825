#include "platform/PortalClipboard.h"

#include "base/Log.h"
#include "base/OwnThread.h"
#include "platform/PipeTransfer.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorodbus.h>
#include <qcoro/qcorofuture.h>

#include <fcntl.h>
#include <unistd.h>

namespace parlen {

namespace {

const QString ownerChangedSignal = QStringLiteral("SelectionOwnerChanged");
const QString transferSignal = QStringLiteral("SelectionTransfer");

QString pathText(const QVariant& value)
{
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

QDBusMessage clipboardCall(const QString& method)
{
    return QDBusMessage::createMethodCall(DesktopPortal::service, DesktopPortal::path, PortalRemoteDesktop::clipboardInterface, method);
}

// The descriptor of a reply, as one this program owns; -1 when there is none.
int descriptorOf(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return -1;
    const QDBusUnixFileDescriptor descriptor = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
    if (!descriptor.isValid())
        return -1;
    return ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
}

QStringList stringsOf(const QVariant& value)
{
    if (value.canConvert<QDBusArgument>()) {
        QStringList list;
        value.value<QDBusArgument>() >> list;
        return list;
    }
    return value.toStringList();
}

QVariantMap mapOf(const QVariant& value)
{
    if (value.canConvert<QDBusArgument>()) {
        QVariantMap map;
        value.value<QDBusArgument>() >> map;
        return map;
    }
    return value.toMap();
}

} // namespace

PortalClipboard::PortalClipboard(std::shared_ptr<PortalRemoteDesktop> session, std::unique_ptr<Clipboard> fallback)
    : m_session(std::move(session)), m_fallback(std::move(fallback))
{
    m_session->requestClipboard();
    QDBusConnection bus = m_session->bus();
    bus.connect(DesktopPortal::service, DesktopPortal::path, PortalRemoteDesktop::clipboardInterface, ownerChangedSignal, this,
                SLOT(onOwnerChanged(QDBusMessage)));
    bus.connect(DesktopPortal::service, DesktopPortal::path, PortalRemoteDesktop::clipboardInterface, transferSignal, this,
                SLOT(onTransfer(QDBusMessage)));
}

PortalClipboard::~PortalClipboard()
{
    QDBusConnection bus = m_session->bus();
    bus.disconnect(DesktopPortal::service, DesktopPortal::path, PortalRemoteDesktop::clipboardInterface, ownerChangedSignal, this,
                   SLOT(onOwnerChanged(QDBusMessage)));
    bus.disconnect(DesktopPortal::service, DesktopPortal::path, PortalRemoteDesktop::clipboardInterface, transferSignal, this,
                   SLOT(onTransfer(QDBusMessage)));
}

void PortalClipboard::onOwnerChanged(const QDBusMessage& message)
{
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2 || pathText(arguments.at(0)) != m_session->sessionHandle() || !isActive())
        return;
    const QVariantMap options = mapOf(arguments.at(1));
    if (options.value(QStringLiteral("session_is_owner")).toBool())
        return; // the echo of an offer of ours
    ++m_changes;
    m_ownerTypes = stringsOf(options.value(QStringLiteral("mime_types")));
    m_ownerTypesKnown = true;
    if (m_pendingOffers == 0) {
        m_owner = false;
        m_offered = {};
    }
}

void PortalClipboard::onTransfer(const QDBusMessage& message)
{
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 3 || pathText(arguments.at(0)) != m_session->sessionHandle() || !isActive())
        return;
    const QString type = arguments.at(1).toString();
    const uint serial = arguments.at(2).toUInt();
    const QByteArray* data = nullptr;
    for (const auto& [format, bytes] : m_offered.formats) {
        if (format == type) {
            data = &bytes;
            break;
        }
    }
    if (!m_owner || !data) {
        writeDone(serial, false);
        return;
    }
    ++m_fetches;
    QDBusMessage call = clipboardCall(QStringLiteral("SelectionWrite"));
    call << QVariant::fromValue(QDBusObjectPath(m_session->sessionHandle())) << serial;
    auto* watcher = new QDBusPendingCallWatcher(m_session->bus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, serial, bytes = *data](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const int fd = descriptorOf(finished->reply());
        if (fd < 0) {
            log(QStringLiteral("[Clipboard] ⚠️ The portal gave no pipe for a paste: %1").arg(finished->error().message()));
            writeDone(serial, false);
            return;
        }
        QPointer<PortalClipboard> self(this);
        sendThroughPipe(fd, bytes, sendStallLimitMs, [self, serial](bool success) {
            if (self)
                self->writeDone(serial, success);
        });
    });
}

void PortalClipboard::writeDone(uint serial, bool success)
{
    QDBusMessage call = clipboardCall(QStringLiteral("SelectionWriteDone"));
    call << QVariant::fromValue(QDBusObjectPath(m_session->sessionHandle())) << serial << success;
    m_session->bus().asyncCall(call);
}

void PortalClipboard::offer(const Snapshot& content)
{
    QStringList types;
    for (const auto& [format, bytes] : content.formats)
        types << format;
    m_offered = content;
    m_owner = true;
    m_fetches = 0;
    ++m_changes;
    QDBusMessage call = clipboardCall(QStringLiteral("SetSelection"));
    call << QVariant::fromValue(QDBusObjectPath(m_session->sessionHandle()))
         << QVariantMap { { QStringLiteral("mime_types"), types } };
    ++m_pendingOffers;
    auto* watcher = new QDBusPendingCallWatcher(m_session->bus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        --m_pendingOffers;
        if (finished->isError()) {
            log(QStringLiteral("[Clipboard] ⚠️ The portal did not take the clipboard: %1").arg(finished->error().message()));
            m_owner = false;
        }
    });
}

std::optional<QByteArray> PortalClipboard::read(const QString& type, const QElapsedTimer& budget, int budgetMs)
{
    const qint64 left = budgetMs - budget.elapsed();
    if (left <= 0)
        return std::nullopt;
    QDBusMessage call = clipboardCall(QStringLiteral("SelectionRead"));
    call << QVariant::fromValue(QDBusObjectPath(m_session->sessionHandle())) << type;
    // Blocking, within the budget: the callers need the contents now, and the
    // portal answers from another process.
    const QDBusMessage reply = m_session->bus().call(call, QDBus::Block, int(left));
    const int fd = descriptorOf(reply);
    if (fd < 0)
        return std::nullopt;
    return readWholePipe(fd, budget, budgetMs);
}

std::optional<QString> PortalClipboard::text()
{
    if (!isActive())
        return m_fallback->text();
    if (m_owner) {
        const QString format = clipboardTextFormatOf([&] {
            QStringList types;
            for (const auto& [offered, bytes] : m_offered.formats)
                types << offered;
            return types;
        }());
        for (const auto& [offered, bytes] : m_offered.formats) {
            if (!format.isEmpty() && offered == format)
                return QString::fromUtf8(bytes);
        }
        return std::nullopt;
    }
    // Before the first change is seen the types are unknown: the text types
    // are asked for in turn.
    const QStringList candidates = m_ownerTypesKnown ? QStringList { clipboardTextFormatOf(m_ownerTypes) } : clipboardTextFormats();
    QElapsedTimer budget;
    budget.start();
    for (const QString& type : candidates) {
        if (type.isEmpty())
            continue;
        if (const std::optional<QByteArray> bytes = read(type, budget, 1000))
            return QString::fromUtf8(*bytes);
    }
    return std::nullopt;
}

void PortalClipboard::setText(const QString& text)
{
    if (!isActive()) {
        m_fallback->setText(text);
        return;
    }
    Snapshot content;
    const QByteArray bytes = text.toUtf8();
    for (const QString& format : clipboardTextFormats())
        content.formats << qMakePair(format, bytes);
    offer(content);
}

Clipboard::Snapshot PortalClipboard::snapshot()
{
    if (!isActive())
        return m_fallback->snapshot();
    // What this program offers is known without asking (and could not be
    // served to itself while it waits here).
    if (m_owner)
        return m_offered;
    Snapshot snapshot;
    QElapsedTimer budget;
    budget.start();
    const QStringList types = m_ownerTypesKnown ? m_ownerTypes : clipboardTextFormats();
    for (const QString& type : types) {
        if (const std::optional<QByteArray> bytes = read(type, budget, snapshotTimeBudgetMs)) {
            snapshot.formats << qMakePair(type, *bytes);
        } else if (m_ownerTypesKnown) {
            log(QStringLiteral("[Clipboard] ⚠️ The clipboard's \"%1\" could not be read; it is not kept").arg(type));
            snapshot.notKept << type;
        }
        if (budget.elapsed() >= snapshotTimeBudgetMs) {
            // What was not asked for is not kept either.
            if (m_ownerTypesKnown)
                snapshot.notKept << types.mid(types.indexOf(type) + 1);
            break;
        }
    }
    return snapshot;
}

QCoro::Task<Clipboard::Snapshot> PortalClipboard::snapshotInBackground()
{
    if (!isActive()) {
        QCoro::Task<Snapshot> reading = m_fallback->snapshotInBackground();
        const Snapshot fallen = co_await std::move(reading);
        co_return fallen;
    }
    if (m_owner) {
        const Snapshot offered = m_offered;
        co_return offered;
    }
    QPointer<PortalClipboard> self(this);
    const int budgetMs = snapshotBudgetMs;
    const qsizetype limit = snapshotLimit;
    const QStringList types = m_ownerTypesKnown ? m_ownerTypes : clipboardTextFormats();
    const bool typesKnown = m_ownerTypesKnown;
    Snapshot snapshot;
    qsizetype kept = 0;
    QElapsedTimer budget;
    budget.start();
    for (const QString& type : types) {
        std::optional<QByteArray> bytes;
        const qint64 left = budgetMs - budget.elapsed();
        if (left > 0 && isActive()) {
            QDBusMessage call = clipboardCall(QStringLiteral("SelectionRead"));
            call << QVariant::fromValue(QDBusObjectPath(m_session->sessionHandle())) << type;
            QDBusPendingCall asking = m_session->bus().asyncCall(call, int(left));
            const QDBusMessage reply = co_await asking;
            const int fd = descriptorOf(reply);
            if (fd >= 0) {
                // The owner may hand the content over slowly, or a lot of it.
                QFuture<std::optional<QByteArray>> reading = QtConcurrent::run(
                    &workerPool(),
                    [fd, budget, budgetMs, room = limit - kept] { return readWholePipe(fd, budget, budgetMs, room); });
                bytes = co_await reading;
            }
            if (!self)
                co_return Snapshot {};
        }
        if (bytes) {
            kept += bytes->size();
            snapshot.formats << qMakePair(type, *bytes);
        } else if (typesKnown) {
            log(QStringLiteral("[Clipboard] ⚠️ The clipboard's \"%1\" could not be read; it is not kept").arg(type));
            snapshot.notKept << type;
        }
    }
    co_return snapshot;
}

void PortalClipboard::restore(const Snapshot& snapshot)
{
    if (!isActive()) {
        m_fallback->restore(snapshot);
        return;
    }
    offer(snapshot);
}

bool PortalClipboard::holdsOwnContent()
{
    if (!isActive())
        return m_fallback->holdsOwnContent();
    return m_owner;
}

std::optional<int> PortalClipboard::readsBy(const TargetWindow& window)
{
    if (!isActive())
        return m_fallback->readsBy(window);
    return m_fetches;
}

quint64 PortalClipboard::changeCount()
{
    // Both grow only: so does their sum, across a switch between them.
    return m_changes + m_fallback->changeCount();
}

QCoro::Task<> PortalClipboard::handOverBeforeQuit()
{
    if (!isActive())
        co_await m_fallback->handOverBeforeQuit();
}

void PortalClipboard::setPrimaryText(const QString& text)
{
    if (!isActive())
        m_fallback->setPrimaryText(text);
}

Clipboard::Snapshot PortalClipboard::primarySnapshot()
{
    return isActive() ? Snapshot() : m_fallback->primarySnapshot();
}

QCoro::Task<Clipboard::Snapshot> PortalClipboard::primarySnapshotInBackground()
{
    if (isActive())
        co_return Snapshot();
    co_return co_await m_fallback->primarySnapshotInBackground();
}

void PortalClipboard::restorePrimary(const Snapshot& snapshot)
{
    if (!isActive())
        m_fallback->restorePrimary(snapshot);
}

bool PortalClipboard::holdsOwnPrimary()
{
    return !isActive() && m_fallback->holdsOwnPrimary();
}

std::optional<int> PortalClipboard::primaryReadsBy(const TargetWindow& window)
{
    if (isActive())
        return std::nullopt;
    return m_fallback->primaryReadsBy(window);
}

std::optional<int> PortalClipboard::primaryTransfersUnderWay()
{
    if (isActive())
        return std::nullopt;
    return m_fallback->primaryTransfersUnderWay();
}

} // namespace parlen
