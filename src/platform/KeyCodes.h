#pragma once
// Key codes and modifier bits as the program stores and passes them around,
// and the one table that ties them to X11.
//
// A key is named by a virtual key code: a number for a key's place on the
// keyboard (0 is A, 1 is S, 31 is O, 53 is Escape…), the numbering the stored
// shortcuts use. Modifier state is a set of flag bits: the four shortcut
// modifiers, Caps Lock and Fn in the upper half, and in the low bits which of
// the physical keys (left or right) holds a modifier.
//
// On X11 the shortcut modifiers are Ctrl (control), Alt (option), Super
// (command) and Shift; a virtual key is found by its keysym in the current
// layout, and by its place on a PC keyboard when the layout has no such
// symbol (a Cyrillic-only map still has the key).

#include <QString>
#include <QtGlobal>

#include <optional>

namespace parlen {

namespace ModifierFlag {
inline constexpr quint64 capsLock = 0x10000;
inline constexpr quint64 shift = 0x20000;
inline constexpr quint64 control = 0x40000;
inline constexpr quint64 option = 0x80000;   // Alt
inline constexpr quint64 command = 0x100000; // Super
inline constexpr quint64 numericPad = 0x200000;
inline constexpr quint64 help = 0x400000;
inline constexpr quint64 function = 0x800000; // Fn

// The physical key that holds a modifier.
inline constexpr quint64 leftControlKey = 0x1;
inline constexpr quint64 leftShiftKey = 0x2;
inline constexpr quint64 rightShiftKey = 0x4;
inline constexpr quint64 leftCommandKey = 0x8;
inline constexpr quint64 rightCommandKey = 0x10;
inline constexpr quint64 leftOptionKey = 0x20;
inline constexpr quint64 rightOptionKey = 0x40;
inline constexpr quint64 rightControlKey = 0x2000;

// The bits of the modifiers themselves, without the physical-key bits.
inline constexpr quint64 deviceIndependentMask = 0xFFFF0000;
// The four modifiers a shortcut is matched on.
inline constexpr quint64 shortcutMask = shift | control | option | command;
} // namespace ModifierFlag

namespace VirtualKey {
inline constexpr quint16 c = 8;
inline constexpr quint16 o = 31;
inline constexpr quint16 comma = 43;
inline constexpr quint16 escape = 53;
// No virtual key code: a key the table does not know.
inline constexpr quint16 unknown = 0xFFFF;
} // namespace VirtualKey

struct KeyInfo {
    quint16 virtualKey;
    quint32 keysym;      // X11 keysym of the key's unshifted symbol
    quint8 pcKeycode;    // X keycode of the key's place on a PC keyboard (evdev)
    const char* name;    // display name, as on the key cap
    const char* equivalent; // single character for menus; nullptr when there is none
};

// The keys the program can name: letters, digits, punctuation, Space, the
// grave accent, Return, Tab, Backspace, Escape, the arrows and F1 to F15.
const KeyInfo* keyInfo(quint16 virtualKey);
const KeyInfo* keyInfoForKeysym(quint32 keysym);
const KeyInfo* keyInfoForPcKeycode(quint8 keycode);
// Every known key, in the order of the table (letters first).
const KeyInfo* allKeys(int* count);

// A key combination as the desktop's GlobalShortcuts portal takes it (the
// XDG shortcut notation): "CTRL", "ALT", "SHIFT", "LOGO" for the modifiers
// that are set, then the key's keysym name, joined by "+" ("SHIFT+ALT+LOGO+o");
// empty for a key the table does not know.
QString portalShortcutTrigger(quint16 virtualKey, quint64 modifiers);

} // namespace parlen
