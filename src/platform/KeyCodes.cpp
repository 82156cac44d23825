#include "platform/KeyCodes.h"

#include <QStringList>

#include <xkbcommon/xkbcommon.h>

#include <iterator>

namespace parlen {

namespace {

// Keysyms of the non-character keys.
constexpr quint32 xkReturn = 0xff0d;
constexpr quint32 xkTab = 0xff09;
constexpr quint32 xkBackSpace = 0xff08;
constexpr quint32 xkEscape = 0xff1b;
constexpr quint32 xkLeft = 0xff51;
constexpr quint32 xkUp = 0xff52;
constexpr quint32 xkRight = 0xff53;
constexpr quint32 xkDown = 0xff54;
constexpr quint32 xkF1 = 0xffbe; // F2 … F15 follow one by one

// PC keyboard places (evdev: kernel key code + 8).
constexpr KeyInfo keys[] = {
    // Letters.
    { 0, 'a', 38, "A", "a" },
    { 1, 's', 39, "S", "s" },
    { 2, 'd', 40, "D", "d" },
    { 3, 'f', 41, "F", "f" },
    { 4, 'h', 43, "H", "h" },
    { 5, 'g', 42, "G", "g" },
    { 6, 'z', 52, "Z", "z" },
    { 7, 'x', 53, "X", "x" },
    { 8, 'c', 54, "C", "c" },
    { 9, 'v', 55, "V", "v" },
    { 11, 'b', 56, "B", "b" },
    { 12, 'q', 24, "Q", "q" },
    { 13, 'w', 25, "W", "w" },
    { 14, 'e', 26, "E", "e" },
    { 15, 'r', 27, "R", "r" },
    { 16, 'y', 29, "Y", "y" },
    { 17, 't', 28, "T", "t" },
    { 31, 'o', 32, "O", "o" },
    { 32, 'u', 30, "U", "u" },
    { 34, 'i', 31, "I", "i" },
    { 35, 'p', 33, "P", "p" },
    { 37, 'l', 46, "L", "l" },
    { 38, 'j', 44, "J", "j" },
    { 40, 'k', 45, "K", "k" },
    { 45, 'n', 57, "N", "n" },
    { 46, 'm', 58, "M", "m" },
    // Digits.
    { 18, '1', 10, "1", "1" },
    { 19, '2', 11, "2", "2" },
    { 20, '3', 12, "3", "3" },
    { 21, '4', 13, "4", "4" },
    { 23, '5', 14, "5", "5" },
    { 22, '6', 15, "6", "6" },
    { 26, '7', 16, "7", "7" },
    { 28, '8', 17, "8", "8" },
    { 25, '9', 18, "9", "9" },
    { 29, '0', 19, "0", "0" },
    // Punctuation.
    { 24, '=', 21, "=", "=" },
    { 27, '-', 20, "-", "-" },
    { 30, ']', 35, "]", "]" },
    { 33, '[', 34, "[", "[" },
    { 39, '\'', 48, "'", "'" },
    { 41, ';', 47, ";", ";" },
    { 42, '\\', 51, "\\", "\\" },
    { 43, ',', 59, ",", "," },
    { 44, '/', 61, "/", "/" },
    { 47, '.', 60, ".", "." },
    // Other keys.
    { 49, ' ', 65, "Space", nullptr },
    { 50, '`', 49, "`", nullptr },
    { 36, xkReturn, 36, "↩", nullptr },
    { 48, xkTab, 23, "⇥", nullptr },
    { 51, xkBackSpace, 22, "⌫", nullptr },
    { 53, xkEscape, 9, "⎋", nullptr },
    { 123, xkLeft, 113, "←", nullptr },
    { 124, xkRight, 114, "→", nullptr },
    { 125, xkDown, 116, "↓", nullptr },
    { 126, xkUp, 111, "↑", nullptr },
    // Function keys.
    { 122, xkF1 + 0, 67, "F1", nullptr },
    { 120, xkF1 + 1, 68, "F2", nullptr },
    { 99, xkF1 + 2, 69, "F3", nullptr },
    { 118, xkF1 + 3, 70, "F4", nullptr },
    { 96, xkF1 + 4, 71, "F5", nullptr },
    { 97, xkF1 + 5, 72, "F6", nullptr },
    { 98, xkF1 + 6, 73, "F7", nullptr },
    { 100, xkF1 + 7, 74, "F8", nullptr },
    { 101, xkF1 + 8, 75, "F9", nullptr },
    { 109, xkF1 + 9, 76, "F10", nullptr },
    { 103, xkF1 + 10, 95, "F11", nullptr },
    { 111, xkF1 + 11, 96, "F12", nullptr },
    { 105, xkF1 + 12, 191, "F13", nullptr },
    { 107, xkF1 + 13, 192, "F14", nullptr },
    { 113, xkF1 + 14, 193, "F15", nullptr },
};

template <typename Predicate>
const KeyInfo* find(Predicate predicate)
{
    for (const KeyInfo& key : keys) {
        if (predicate(key))
            return &key;
    }
    return nullptr;
}

} // namespace

const KeyInfo* keyInfo(quint16 virtualKey)
{
    return find([&](const KeyInfo& key) { return key.virtualKey == virtualKey; });
}

const KeyInfo* keyInfoForKeysym(quint32 keysym)
{
    // Upper-case letters name the same key as lower-case ones.
    if (keysym >= 'A' && keysym <= 'Z')
        keysym += 'a' - 'A';
    return keysym ? find([&](const KeyInfo& key) { return key.keysym == keysym; }) : nullptr;
}

const KeyInfo* keyInfoForPcKeycode(quint8 keycode)
{
    return keycode ? find([&](const KeyInfo& key) { return key.pcKeycode == keycode; }) : nullptr;
}

const KeyInfo* allKeys(int* count)
{
    if (count)
        *count = int(std::size(keys));
    return keys;
}

QString portalShortcutTrigger(quint16 virtualKey, quint64 modifiers)
{
    const KeyInfo* key = keyInfo(virtualKey);
    if (!key)
        return {};
    char name[64];
    if (xkb_keysym_get_name(key->keysym, name, sizeof name) <= 0)
        return {};
    QStringList parts;
    if (modifiers & ModifierFlag::control)
        parts << QStringLiteral("CTRL");
    if (modifiers & ModifierFlag::option)
        parts << QStringLiteral("ALT");
    if (modifiers & ModifierFlag::shift)
        parts << QStringLiteral("SHIFT");
    if (modifiers & ModifierFlag::command)
        parts << QStringLiteral("LOGO");
    parts << QString::fromLatin1(name);
    return parts.join(QLatin1Char('+'));
}

} // namespace parlen
