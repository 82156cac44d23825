#pragma once
// The tray item's label: the user's glanceable summary of the program. From
// left to right: the unread-messages badge (only with unread messages), the
// state glyph and the selected preset's short name.
//
// Glyph: "●" while a dictation records or processes; otherwise "○" while
// offline (chosen by the user, or because the network is gone), else "●".
// Preset: its short display name, or "—" when none is selected.
//
// Trays show pictures, not text, so the label is painted into the icon
// (`trayIcon`) and given in full as the tooltip (`text`).

#include "core/library/Preset.h"

#include <QIcon>
#include <QString>

#include <optional>

namespace parlen {

struct TrayLabel {
    std::optional<int> badge; // the unread count; none when there is nothing unread
    QString glyph;
    QString presetName;
    bool busy = false; // a dictation records or is being worked on

    // "(3) ● Email", for the tooltip and screen readers.
    QString text() const;
    bool operator==(const TrayLabel&) const = default;
};

// `dictationState` is the engine state's raw value.
TrayLabel composeTrayLabel(int unreadCount, const QString& dictationState, bool offlineModeEnabled, bool isAutoOffline,
                           const std::optional<Preset>& selectedPreset);

// The label drawn as a square icon (trays squeeze anything else): the
// program's icon, the state as a small badge in the bottom right corner
// (orange while busy, a ring when offline), and a red badge with the count
// in the top right corner. The tooltip carries the whole label with the style.
QIcon trayIcon(const TrayLabel& label);
QImage paintTrayImage(const TrayLabel& label, int size);

} // namespace parlen
