#pragma once
// Where a session with one of the desktop's portals stands.

#include <QString>

enum class PortalSessionState {
    idle,        // not started
    starting,    // asking the desktop
    active,      // the session works: keys can be sent, presses are reported
    unavailable, // no portal, no such interface, or the desktop cannot give a session (sway)
    refused,     // the desktop or the person said no
    closed,      // the desktop ended the session
};

QString portalSessionStateName(PortalSessionState state);
