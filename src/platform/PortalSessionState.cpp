#include "platform/PortalSessionState.h"

QString portalSessionStateName(PortalSessionState state)
{
    switch (state) {
    case PortalSessionState::idle:
        return QStringLiteral("idle");
    case PortalSessionState::starting:
        return QStringLiteral("starting");
    case PortalSessionState::active:
        return QStringLiteral("active");
    case PortalSessionState::unavailable:
        return QStringLiteral("unavailable");
    case PortalSessionState::refused:
        return QStringLiteral("refused");
    case PortalSessionState::closed:
        return QStringLiteral("closed");
    }
    return {};
}
