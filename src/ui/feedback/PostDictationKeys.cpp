#include "ui/feedback/PostDictationKeys.h"

#include <algorithm>
#include <array>

namespace parlen {

namespace {
// The digit keys of the main row, 1 to 9 (0 is not used).
constexpr std::array<quint16, 9> digitKeys { 18, 19, 20, 21, 23, 22, 26, 28, 25 };

using Kind = PostDictationAction::Kind;

// Keys that act only once the panel has been engaged.
bool needsEngagement(quint16 keyCode)
{
    return keyCode == PanelKey::c || keyCode == PanelKey::r || keyCode == PanelKey::d || keyCode == PanelKey::returnKey;
}

std::optional<PostDictationAction> buttonsModeAction(PostDictationKeyState& state, quint16 keyCode)
{
    const int last = state.buttonCount - 1;
    const std::optional<int> digit = digitOfKey(keyCode);
    if (keyCode == PanelKey::c || digit == 1)
        return PostDictationAction { Kind::copy };
    if (digit == 2 || keyCode == PanelKey::r) {
        if (state.hasPresets)
            return state.reformatDisabled ? std::nullopt : std::optional(PostDictationAction { Kind::openPicker });
        return digit == 2 ? std::optional(PostDictationAction { Kind::remove }) : std::nullopt;
    }
    if (digit == 3)
        return state.hasPresets ? std::optional(PostDictationAction { Kind::remove }) : std::nullopt;
    switch (keyCode) {
    case PanelKey::d:
        return PostDictationAction { Kind::remove };
    case PanelKey::returnKey:
        if (state.selectedIndex < 0)
            return PostDictationAction { Kind::dismiss };
        if (state.selectedIndex == 0)
            return PostDictationAction { Kind::copy };
        if (state.selectedIndex == 1 && state.hasPresets && !state.reformatDisabled)
            return PostDictationAction { Kind::openPicker };
        if (state.selectedIndex == last)
            return PostDictationAction { Kind::remove };
        return PostDictationAction { Kind::dismiss };
    case PanelKey::escape:
        return PostDictationAction { Kind::dismiss };
    case PanelKey::left:
        state.selectedIndex = std::max(state.selectedIndex - 1, 0);
        return PostDictationAction { Kind::navigate, state.selectedIndex };
    case PanelKey::right:
        state.selectedIndex = std::min(state.selectedIndex + 1, last);
        return PostDictationAction { Kind::navigate, state.selectedIndex };
    default:
        return std::nullopt;
    }
}

std::optional<PostDictationAction> pickerModeAction(PostDictationKeyState& state, quint16 keyCode)
{
    switch (keyCode) {
    case PanelKey::returnKey:
        return PostDictationAction { Kind::confirm };
    case PanelKey::escape:
    case PanelKey::left:
    case PanelKey::right:
        return PostDictationAction { Kind::closePicker };
    case PanelKey::down:
        state.selectedIndex = std::min(state.selectedIndex + 1, state.presetCount - 1);
        return PostDictationAction { Kind::navigate, state.selectedIndex };
    case PanelKey::up:
        state.selectedIndex = std::max(state.selectedIndex - 1, 0);
        return PostDictationAction { Kind::navigate, state.selectedIndex };
    default:
        break;
    }
    if (const std::optional<int> digit = digitOfKey(keyCode); digit && state.availableNumbers.contains(*digit))
        return PostDictationAction { Kind::selectPreset, *digit };
    return std::nullopt;
}

// Every key that can mean something to the panel.
QList<quint16> candidateKeys()
{
    QList<quint16> keys { PanelKey::c, PanelKey::r, PanelKey::d, PanelKey::returnKey, PanelKey::escape,
                          PanelKey::left, PanelKey::right, PanelKey::down, PanelKey::up };
    for (quint16 key : digitKeys)
        keys.append(key);
    return keys;
}
} // namespace

std::optional<int> digitOfKey(quint16 keyCode)
{
    const auto found = std::find(digitKeys.begin(), digitKeys.end(), keyCode);
    if (found == digitKeys.end())
        return std::nullopt;
    return int(found - digitKeys.begin()) + 1;
}

quint16 keyOfDigit(int digit)
{
    return digitKeys.at(size_t(std::clamp(digit, 1, 9) - 1));
}

std::optional<PostDictationAction> actionForKey(PostDictationKeyState& state, quint16 keyCode)
{
    if (!state.tapActive)
        return std::nullopt;
    if (!state.pickerOpen && !state.engaged && needsEngagement(keyCode))
        return std::nullopt;
    const std::optional<PostDictationAction> action =
        state.pickerOpen ? pickerModeAction(state, keyCode) : buttonsModeAction(state, keyCode);
    if (action && (action->kind == Kind::navigate || action->kind == Kind::openPicker))
        state.engaged = true;
    return action;
}

QList<KeyCombo> takenKeys(const PostDictationKeyState& state)
{
    QList<KeyCombo> combos;
    if (!state.tapActive)
        return combos;
    for (quint16 key : candidateKeys()) {
        // A copy: finding the action must not move the selection.
        PostDictationKeyState probe = state;
        if (actionForKey(probe, key))
            combos.append(KeyCombo { key, 0, false });
    }
    return combos;
}

} // namespace parlen
