#pragma once
// The keyboard of the post-dictation panel. While the panel is shown, a few
// keys are taken from the application the text went into: the digits of the
// buttons and presets, the arrows, Escape, and — once the user has engaged
// the panel (moved the selection or opened the picker) — C, R, D and Return
// too. Until then those keys reach the application, so typing on after a
// dictation loses nothing. Keys with Ctrl, Alt or Super are never taken.
//
// `PostDictationKeyState` is all the key handler decides from; the panel
// writes it on the main thread. `actionForKey` is the key map;
// `takenKeys` the keys to take in a state (exactly the keys that yield an
// action there).

#include "platform/GlobalKeyMonitor.h"

#include <QList>
#include <QSet>

#include <optional>

namespace parlen {

namespace PanelKey {
inline constexpr quint16 d = 2;
inline constexpr quint16 c = 8;
inline constexpr quint16 r = 15;
inline constexpr quint16 returnKey = 36;
inline constexpr quint16 escape = 53;
inline constexpr quint16 left = 123;
inline constexpr quint16 right = 124;
inline constexpr quint16 down = 125;
inline constexpr quint16 up = 126;
} // namespace PanelKey

// The digit of a key of the main keyboard row (1 to 9), none for other keys.
std::optional<int> digitOfKey(quint16 keyCode);
// The key that types `digit` (1 to 9).
quint16 keyOfDigit(int digit);

struct PostDictationAction {
    enum class Kind { selectPreset, navigate, copy, remove, openPicker, dismiss, closePicker, confirm };
    Kind kind = Kind::dismiss;
    int value = 0; // the preset's global number, or the new selected index

    bool operator==(const PostDictationAction&) const = default;
};

struct PostDictationKeyState {
    bool tapActive = false;
    bool pickerOpen = false;
    QSet<int> availableNumbers;
    bool hasPresets = false;
    int selectedIndex = -1;
    int buttonCount = 2;
    int presetCount = 0;
    bool reformatDisabled = true;
    // The user moved the selection or opened the picker: letters and Return
    // now belong to the panel too.
    bool engaged = false;
};

// The action of a key pressed without Ctrl, Alt or Super; none when the key
// passes. Arrow keys move `state.selectedIndex` at once, so quick repeated
// presses add up.
std::optional<PostDictationAction> actionForKey(PostDictationKeyState& state, quint16 keyCode);

// The keys that yield an action in `state` (none while the tap is off).
QList<KeyCombo> takenKeys(const PostDictationKeyState& state);

} // namespace parlen
