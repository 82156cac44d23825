#include "platform/wayland/CompositorIpc.h"

#include "base/Log.h"
#include "platform/DesktopSession.h"
#include "platform/wayland/XWaylandFocus.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstring>

namespace parlen {

namespace {

constexpr char magic[] = "i3-ipc";
constexpr int magicSize = 6;
constexpr int headerSize = magicSize + 8;
// Far above any real tree; a longer frame means the stream is not i3-ipc.
constexpr quint32 largestPayload = 64u * 1024 * 1024;
constexpr int connectTimeoutMs = 1000;
constexpr int firstAnswerTimeoutMs = 2000;
// How long a question about the focus waits for sway's answer; a sway that
// does not answer by then is taken at its last word.
constexpr int catchUpTimeoutMs = 1000;

// A window number of the compositor folded into the 32 bits of a TargetWindow
// id, never 0.
quint32 foldedId(quint64 value)
{
    const quint32 folded = quint32(value) ^ quint32(value >> 32);
    return folded ? folded : 1;
}

} // namespace

namespace swayipc {

QByteArray encode(quint32 type, const QByteArray& payload)
{
    QByteArray frame(magic, magicSize);
    const quint32 length = quint32(payload.size());
    frame.append(reinterpret_cast<const char*>(&length), 4);
    frame.append(reinterpret_cast<const char*>(&type), 4);
    frame.append(payload);
    return frame;
}

bool Decoder::feed(const QByteArray& bytes)
{
    if (m_broken)
        return false;
    m_buffer.append(bytes);
    if (m_buffer.size() >= magicSize && !m_buffer.startsWith(QByteArray(magic, magicSize)))
        m_broken = true;
    if (m_buffer.size() >= headerSize) {
        quint32 length = 0;
        memcpy(&length, m_buffer.constData() + magicSize, 4);
        if (length > largestPayload)
            m_broken = true;
    }
    if (m_broken)
        m_buffer.clear();
    return !m_broken;
}

std::optional<Message> Decoder::next()
{
    if (m_broken || m_buffer.size() < headerSize)
        return std::nullopt;
    quint32 length = 0;
    Message message;
    memcpy(&length, m_buffer.constData() + magicSize, 4);
    memcpy(&message.type, m_buffer.constData() + magicSize + 4, 4);
    if (quint64(m_buffer.size()) < quint64(headerSize) + length)
        return std::nullopt;
    message.payload = m_buffer.mid(headerSize, length);
    m_buffer.remove(0, headerSize + qsizetype(length));
    // The next frame's magic is checked as soon as it is there.
    if (m_buffer.size() >= magicSize && !m_buffer.startsWith(QByteArray(magic, magicSize))) {
        m_broken = true;
        m_buffer.clear();
    }
    return message;
}

TargetWindow windowOfNode(const QJsonObject& node)
{
    const QString type = node.value(QLatin1String("type")).toString();
    if (type != QLatin1String("con") && type != QLatin1String("floating_con"))
        return {};
    const qint64 pid = node.value(QLatin1String("pid")).toInteger();
    const QString appId = node.value(QLatin1String("app_id")).toString();
    const QJsonObject x11 = node.value(QLatin1String("window_properties")).toObject();
    // A container that holds other containers is not a window.
    if (pid <= 0 && appId.isEmpty() && x11.isEmpty())
        return {};
    TargetWindow window;
    window.id = foldedId(quint64(node.value(QLatin1String("id")).toInteger()));
    window.pid = pid > 0 ? pid : 0;
    if (!appId.isEmpty()) {
        window.instanceName = appId;
        window.className = appId;
    } else {
        window.instanceName = x11.value(QLatin1String("instance")).toString();
        window.className = x11.value(QLatin1String("class")).toString();
    }
    window.title = node.value(QLatin1String("name")).toString();
    return window;
}

quint32 x11WindowOfNode(const QJsonObject& node)
{
    if (!windowOfNode(node).isValid() || node.value(QLatin1String("shell")).toString() != QLatin1String("xwayland"))
        return 0;
    const qint64 window = node.value(QLatin1String("window")).toInteger();
    return window > 0 && window <= qint64(0xffffffff) ? quint32(window) : 0;
}

TargetWindow focusedWindowOfTree(const QJsonObject& tree)
{
    return windowOfNode(focusedNodeOfTree(tree));
}

QJsonObject focusedNodeOfTree(const QJsonObject& tree)
{
    // Depth-first over tiled and floating children; a bounded depth keeps a
    // malformed answer from recursing without end.
    std::vector<std::pair<QJsonObject, int>> pending { { tree, 0 } };
    while (!pending.empty()) {
        auto [node, depth] = std::move(pending.back());
        pending.pop_back();
        if (node.value(QLatin1String("focused")).toBool())
            return node;
        if (depth > 64)
            continue;
        for (const char* children : { "nodes", "floating_nodes" }) {
            for (const QJsonValue& child : node.value(QLatin1String(children)).toArray())
                pending.emplace_back(child.toObject(), depth + 1);
        }
    }
    return {};
}

} // namespace swayipc

namespace hyprland {

TargetWindow windowOfActiveWindow(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    const QJsonObject object = document.object();
    const QString address = object.value(QLatin1String("address")).toString();
    bool ok = false;
    const quint64 number = address.startsWith(QLatin1String("0x")) ? address.mid(2).toULongLong(&ok, 16) : 0;
    if (!ok || number == 0)
        return {};
    TargetWindow window;
    window.id = foldedId(number);
    const qint64 pid = object.value(QLatin1String("pid")).toInteger();
    window.pid = pid > 0 ? pid : 0;
    window.className = object.value(QLatin1String("class")).toString();
    window.instanceName = object.value(QLatin1String("initialClass")).toString();
    if (window.instanceName.isEmpty())
        window.instanceName = window.className;
    window.title = object.value(QLatin1String("title")).toString();
    return window;
}

bool isFocusEvent(const QByteArray& line)
{
    for (const char* name : { "activewindowv2>>", "activewindow>>", "closewindow>>", "workspace>>", "workspacev2>>",
                              "focusedmon>>", "windowtitle>>", "windowtitlev2>>" }) {
        if (line.startsWith(name))
            return true;
    }
    return false;
}

QString socketPath(const QString& runtimeDir, const QString& instance, const QString& fileName)
{
    // The instance names a folder: it must not climb out of it.
    if (instance.isEmpty() || instance.contains(QLatin1Char('/')) || instance.startsWith(QLatin1Char('.')))
        return {};
    const QString tail = QStringLiteral("/hypr/%1/%2").arg(instance, fileName);
    if (!runtimeDir.isEmpty() && QFileInfo::exists(runtimeDir + tail))
        return runtimeDir + tail;
    if (QFileInfo::exists(QStringLiteral("/tmp") + tail))
        return QStringLiteral("/tmp") + tail;
    return {};
}

} // namespace hyprland

// ---- sway ----

SwayFocusSource::SwayFocusSource(QString socketPath) : m_path(std::move(socketPath)) { }

SwayFocusSource::~SwayFocusSource()
{
    if (m_socket)
        m_socket->disconnect(this);
}

bool SwayFocusSource::isRunning() const
{
    return m_socket && m_socket->state() == QLocalSocket::ConnectedState;
}

bool SwayFocusSource::start()
{
    if (isRunning())
        return true;
    delete m_socket;
    m_decoder = {};
    m_treesAsked = 0;
    m_unanswered = false;
    m_nothingFocused = false;
    m_socket = new QLocalSocket(this);
    m_socket->connectToServer(m_path);
    if (!m_socket->waitForConnected(connectTimeoutMs)) {
        log(QStringLiteral("[FocusSource] ⚠️ sway IPC cannot be reached: ") + m_socket->errorString());
        delete m_socket;
        m_socket = nullptr;
        return false;
    }
    m_socket->write(swayipc::encode(swayipc::subscribe, QByteArrayLiteral("[\"window\",\"workspace\"]")));
    requestTree();
    // The first answer is waited for, so the focus is known from the start.
    m_sawTree = false;
    while (!m_sawTree && m_socket->waitForReadyRead(firstAnswerTimeoutMs))
        read();
    connect(m_socket, &QLocalSocket::readyRead, this, &SwayFocusSource::read);
    connect(m_socket, &QLocalSocket::disconnected, this, [this] {
        log(QStringLiteral("[FocusSource] ⚠️ sway IPC closed the connection; the focused application is unknown from now on"));
        setFocused({});
    });
    log(QStringLiteral("[FocusSource] Following the focus over sway IPC"));
    return true;
}

void SwayFocusSource::requestTree()
{
    if (!m_socket)
        return;
    m_socket->write(swayipc::encode(swayipc::getTree, {}));
    ++m_treesAsked;
}

void SwayFocusSource::catchUp()
{
    // Not from within the handling of sway's messages: those are being read
    // already, and what follows them is read once that is done.
    // Nor while an earlier question is still unanswered past its wait: a
    // sway that does not answer would hold up every question.
    if (m_reading || !isRunning() || (m_unanswered && m_treesAsked > 0))
        return;
    requestTree();
    m_socket->flush();
    // sway answers in order: once every tree asked for is in, so is this one.
    const QDeadlineTimer deadline(catchUpTimeoutMs);
    while (isRunning() && m_treesAsked > 0) {
        read();
        if (m_treesAsked <= 0 || deadline.hasExpired())
            break;
        m_socket->waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
    }
    m_unanswered = m_treesAsked > 0;
    if (m_unanswered)
        log(QStringLiteral("[FocusSource] ⚠️ sway IPC did not say in time which window is in front; its last word holds"));
}

TargetWindow SwayFocusSource::focusedWindow()
{
    catchUp();
    return m_focused;
}

void SwayFocusSource::read()
{
    // Not again from within the handling below (a receiver of a focus change
    // that runs the event loop): the loop below reads what came meanwhile.
    if (m_reading)
        return;
    m_reading = true;
    while (m_socket && m_socket->bytesAvailable() > 0) {
        if (!m_decoder.feed(m_socket->readAll())) {
            log(QStringLiteral("[FocusSource] ⚠️ sway IPC sent something that is not i3-ipc; the connection is closed"));
            m_socket->abort();
            break;
        }
        while (const std::optional<swayipc::Message> message = m_decoder.next())
            handle(*message);
    }
    m_reading = false;
}

void SwayFocusSource::handle(const swayipc::Message& message)
{
    const QJsonObject object = QJsonDocument::fromJson(message.payload).object();
    switch (message.type) {
    case swayipc::getTree: {
        m_sawTree = true;
        m_treesAsked = std::max(0, m_treesAsked - 1);
        const QJsonObject node = swayipc::focusedNodeOfTree(object);
        // Not even a workspace: a surface of the desktop's own layers has the
        // keyboard (a launcher, a menu, a lock screen).
        const bool nothingFocused = node.isEmpty();
        if (nothingFocused && !m_nothingFocused)
            log(QStringLiteral("[FocusSource] sway names no window in front: a surface of the desktop's own (a launcher, a "
                               "menu) holds the keyboard"));
        m_nothingFocused = nothingFocused;
        setFocused(swayipc::windowOfNode(node), swayipc::x11WindowOfNode(node));
        break;
    }
    case swayipc::windowEvent: {
        const QString change = object.value(QLatin1String("change")).toString();
        const QJsonObject container = object.value(QLatin1String("container")).toObject();
        const TargetWindow window = swayipc::windowOfNode(container);
        if (change == QLatin1String("focus") && window.isValid())
            setFocused(window, swayipc::x11WindowOfNode(container));
        else if (change == QLatin1String("title") && window.isSameWindow(m_focused))
            m_focused.title = window.title;
        else
            requestTree();
        break;
    }
    case swayipc::workspaceEvent:
        requestTree();
        break;
    default:
        break;
    }
}

void SwayFocusSource::setFocused(const TargetWindow& window, quint32 x11Window)
{
    const bool moved = !window.isSameWindow(m_focused) || window.isValid() != m_focused.isValid();
    const bool keysMove = moved || x11Window != m_focusedX11Window;
    m_focused = window;
    m_focusedX11Window = x11Window;
    if (keysMove) {
        if (m_xwayland && !m_xwayland->isOpen())
            m_xwayland.reset();
        if (m_xwayland)
            m_xwayland->forget();
        else if (x11Window)
            m_xwayland = std::make_unique<wayland::XWaylandFocus>(DesktopSession::current().x11Display);
    }
    if (moved)
        emit focusChanged();
}

std::optional<bool> SwayFocusSource::keysReach(const TargetWindow& window)
{
    catchUp();
    if (!isRunning() || !window.isSameWindow(m_focused))
        return false;
    if (!m_focusedX11Window)
        return true;
    if (!m_xwayland)
        return std::nullopt;
    return m_xwayland->holds(m_focusedX11Window);
}

// ---- Hyprland ----

HyprlandFocusSource::HyprlandFocusSource(QString requestSocket, QString eventSocket)
    : m_requestPath(std::move(requestSocket)), m_eventPath(std::move(eventSocket))
{
}

HyprlandFocusSource::~HyprlandFocusSource()
{
    if (m_events)
        m_events->disconnect(this);
}

bool HyprlandFocusSource::isRunning() const
{
    return m_events && m_events->state() == QLocalSocket::ConnectedState;
}

bool HyprlandFocusSource::start()
{
    if (isRunning())
        return true;
    delete m_events;
    m_events = new QLocalSocket(this);
    m_events->connectToServer(m_eventPath);
    if (!m_events->waitForConnected(connectTimeoutMs)) {
        log(QStringLiteral("[FocusSource] ⚠️ Hyprland's event socket cannot be reached: ") + m_events->errorString());
        delete m_events;
        m_events = nullptr;
        return false;
    }
    connect(m_events, &QLocalSocket::readyRead, this, &HyprlandFocusSource::readEvents);
    connect(m_events, &QLocalSocket::disconnected, this, [this] {
        log(QStringLiteral("[FocusSource] ⚠️ Hyprland closed its event socket; the focused application is unknown from now on"));
        m_focused = {};
        emit focusChanged();
    });
    // The first answer is waited for, so the focus is known from the start.
    QLocalSocket request;
    request.connectToServer(m_requestPath);
    if (request.waitForConnected(connectTimeoutMs)) {
        request.write("j/activewindow");
        QByteArray answer;
        while (request.waitForReadyRead(firstAnswerTimeoutMs) || request.bytesAvailable() > 0) {
            answer += request.readAll();
            if (request.state() != QLocalSocket::ConnectedState)
                break;
        }
        answer += request.readAll();
        m_focused = hyprland::windowOfActiveWindow(answer);
    }
    log(QStringLiteral("[FocusSource] Following the focus over Hyprland IPC"));
    return true;
}

void HyprlandFocusSource::readEvents()
{
    m_eventBuffer += m_events->readAll();
    bool relevant = false;
    qsizetype end = 0;
    while ((end = m_eventBuffer.indexOf('\n')) >= 0) {
        relevant = hyprland::isFocusEvent(m_eventBuffer.left(end)) || relevant;
        m_eventBuffer.remove(0, end + 1);
    }
    // One line is short; a stream without line ends is not Hyprland's.
    if (m_eventBuffer.size() > 64 * 1024)
        m_eventBuffer.clear();
    if (relevant)
        query();
}

void HyprlandFocusSource::query()
{
    const quint64 generation = ++m_generation;
    auto* request = new QLocalSocket(this);
    auto answer = std::make_shared<QByteArray>();
    connect(request, &QLocalSocket::connected, request, [request] { request->write("j/activewindow"); });
    connect(request, &QLocalSocket::readyRead, request, [request, answer] {
        answer->append(request->readAll());
        if (answer->size() > 1024 * 1024)
            request->abort();
    });
    connect(request, &QLocalSocket::disconnected, this, [this, request, answer, generation] {
        answer->append(request->readAll());
        request->deleteLater();
        // A later query's answer is newer.
        if (generation != m_generation)
            return;
        const TargetWindow window = hyprland::windowOfActiveWindow(*answer);
        const bool moved = !window.isSameWindow(m_focused) || window.isValid() != m_focused.isValid();
        m_focused = window;
        if (moved)
            emit focusChanged();
    });
    connect(request, &QLocalSocket::errorOccurred, request, [request](QLocalSocket::LocalSocketError error) {
        if (error != QLocalSocket::PeerClosedError)
            request->deleteLater();
    });
    request->connectToServer(m_requestPath);
}

} // namespace parlen
