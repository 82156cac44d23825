#include "platform/wayland/ForeignToplevelFocus.h"

#include "base/Log.h"
#include "platform/wayland/WaylandClient.h"

#include "wlr-foreign-toplevel-management-unstable-v1-client.h"

#include <wayland-client.h>

#include <algorithm>

namespace parlen {

namespace foreigntoplevel {

void Toplevels::add(const void* handle)
{
    Toplevel toplevel;
    // Numbers are not reused while the program runs (2^31 windows).
    m_lastId = (m_lastId + 1) & ~ownIdBit;
    if (m_lastId == 0)
        m_lastId = 1;
    toplevel.window.id = ownIdBit | m_lastId;
    m_toplevels.insert(handle, toplevel);
}

void Toplevels::setTitle(const void* handle, const QString& title)
{
    if (const auto found = m_toplevels.find(handle); found != m_toplevels.end())
        found->pendingTitle = title;
}

void Toplevels::setAppId(const void* handle, const QString& appId)
{
    if (const auto found = m_toplevels.find(handle); found != m_toplevels.end())
        found->pendingAppId = appId;
}

void Toplevels::setActivated(const void* handle, bool activated)
{
    if (const auto found = m_toplevels.find(handle); found != m_toplevels.end())
        found->pendingActivated = activated;
}

bool Toplevels::done(const void* handle)
{
    const auto found = m_toplevels.find(handle);
    if (found == m_toplevels.end())
        return false;
    Toplevel& toplevel = *found;
    toplevel.window.title = toplevel.pendingTitle;
    toplevel.window.className = toplevel.pendingAppId;
    toplevel.window.instanceName = toplevel.pendingAppId;
    const bool wasActivated = toplevel.activated;
    toplevel.activated = toplevel.pendingActivated;
    if (toplevel.activated && !wasActivated && m_focused != handle) {
        m_focused = handle;
        return true;
    }
    if (!toplevel.activated && m_focused == handle) {
        m_focused = nullptr;
        return true;
    }
    return false;
}

bool Toplevels::closed(const void* handle)
{
    m_toplevels.remove(handle);
    if (m_focused != handle)
        return false;
    m_focused = nullptr;
    return true;
}

TargetWindow Toplevels::focused() const
{
    return m_focused ? m_toplevels.value(m_focused).window : TargetWindow {};
}

} // namespace foreigntoplevel

namespace {

ForeignToplevelFocusSource* sourceOf(void* data)
{
    return static_cast<ForeignToplevelFocusSource*>(data);
}

void handleTitle(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* title)
{
    sourceOf(data)->toplevels().setTitle(handle, QString::fromUtf8(title));
}
void handleAppId(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* appId)
{
    sourceOf(data)->toplevels().setAppId(handle, QString::fromUtf8(appId));
}
void handleOutputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) { }
void handleOutputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) { }
void handleState(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states)
{
    const auto* begin = static_cast<const uint32_t*>(states->data);
    const auto* end = begin + states->size / sizeof(uint32_t);
    const bool activated = std::find(begin, end, uint32_t(ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED)) != end;
    sourceOf(data)->toplevels().setActivated(handle, activated);
}
void handleDone(void* data, zwlr_foreign_toplevel_handle_v1* handle)
{
    sourceOf(data)->toplevelDone(handle);
}
void handleClosed(void* data, zwlr_foreign_toplevel_handle_v1* handle)
{
    sourceOf(data)->toplevelClosed(handle);
}
void handleParent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) { }
const zwlr_foreign_toplevel_handle_v1_listener handleListener {
    handleTitle, handleAppId, handleOutputEnter, handleOutputLeave, handleState, handleDone, handleClosed, handleParent,
};

void managerToplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle)
{
    sourceOf(data)->toplevelAdded(handle);
}
void managerFinished(void* data, zwlr_foreign_toplevel_manager_v1*)
{
    sourceOf(data)->managerFinished();
}
const zwlr_foreign_toplevel_manager_v1_listener managerListener { managerToplevel, managerFinished };

} // namespace

ForeignToplevelFocusSource::ForeignToplevelFocusSource() = default;

ForeignToplevelFocusSource::~ForeignToplevelFocusSource()
{
    for (zwlr_foreign_toplevel_handle_v1* handle : std::as_const(m_handles))
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
    if (m_manager) {
        // The compositor's "finished" then goes to an object no longer here.
        zwlr_foreign_toplevel_manager_v1_stop(m_manager);
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(m_manager));
    }
}

bool ForeignToplevelFocusSource::start()
{
    if (isRunning())
        return true;
    wayland::Connection* connection = wayland::Connection::shared();
    if (!connection)
        return false;
    const wayland::Connection::Global global = connection->global(zwlr_foreign_toplevel_manager_v1_interface.name);
    if (!global.name) {
        log(QStringLiteral("[FocusSource] The compositor offers no foreign-toplevel list"));
        return false;
    }
    if (m_manager)
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(m_manager));
    m_finished = false;
    m_manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
        connection->registry(), global.name, &zwlr_foreign_toplevel_manager_v1_interface, std::min<uint32_t>(global.version, 3)));
    zwlr_foreign_toplevel_manager_v1_add_listener(m_manager, &managerListener, this);
    // The compositor lists every toplevel with its state at once: the focus
    // is known from the start.
    if (!connection->roundtrip() || m_finished)
        return false;
    log(QStringLiteral("[FocusSource] Following the focus over the foreign-toplevel protocol"));
    return true;
}

bool ForeignToplevelFocusSource::isRunning() const
{
    const wayland::Connection* connection = wayland::Connection::shared();
    return m_manager && !m_finished && connection && !connection->isBroken();
}

void ForeignToplevelFocusSource::catchUp()
{
    // Not from within the handling of the compositor's events (a focus
    // change told there): those are being read already.
    if (m_handlingEvents || !isRunning())
        return;
    m_handlingEvents = true;
    wayland::Connection::shared()->roundtrip();
    m_handlingEvents = false;
}

TargetWindow ForeignToplevelFocusSource::focusedWindow()
{
    catchUp();
    return isRunning() ? m_toplevels.focused() : TargetWindow {};
}

std::optional<bool> ForeignToplevelFocusSource::keysReach(const TargetWindow& window)
{
    if (!foreigntoplevel::Toplevels::isOwnWindow(window))
        return std::nullopt;
    catchUp();
    return isRunning() && window.isSameWindow(m_toplevels.focused());
}

void ForeignToplevelFocusSource::toplevelAdded(zwlr_foreign_toplevel_handle_v1* handle)
{
    m_handles << handle;
    m_toplevels.add(handle);
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handleListener, this);
}

void ForeignToplevelFocusSource::toplevelDone(zwlr_foreign_toplevel_handle_v1* handle)
{
    if (m_toplevels.done(handle))
        tellFocusChanged();
}

void ForeignToplevelFocusSource::toplevelClosed(zwlr_foreign_toplevel_handle_v1* handle)
{
    m_handles.removeOne(handle);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
    if (m_toplevels.closed(handle))
        tellFocusChanged();
}

void ForeignToplevelFocusSource::managerFinished()
{
    log(QStringLiteral("[FocusSource] ⚠️ The compositor ended its foreign-toplevel list; the focused application is unknown "
                       "from now on"));
    m_finished = true;
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(m_manager));
    m_manager = nullptr;
    if (m_toplevels.focused().isValid())
        tellFocusChanged();
}

void ForeignToplevelFocusSource::tellFocusChanged()
{
    const bool handling = m_handlingEvents;
    m_handlingEvents = true;
    emit focusChanged();
    m_handlingEvents = handling;
}

} // namespace parlen
