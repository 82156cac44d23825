// The panel's key map and the keys it takes from other programs.
#include "ui/feedback/PostDictationKeys.h"
#include "ui/feedback/FeedbackPlacement.h"

#include <gtest/gtest.h>

namespace parlen {
namespace {

using Kind = PostDictationAction::Kind;
using Action = std::optional<PostDictationAction>;

PostDictationKeyState buttons(bool presets = true, bool reformatDisabled = false)
{
    PostDictationKeyState state;
    state.tapActive = true;
    state.hasPresets = presets;
    state.reformatDisabled = reformatDisabled;
    state.buttonCount = presets ? 3 : 2;
    state.presetCount = presets ? 3 : 0;
    state.availableNumbers = presets ? QSet<int> { 2, 3, 5 } : QSet<int> {};
    return state;
}

constexpr quint16 key1 = 18, key2 = 19, key3 = 20, key4 = 21, key5 = 23;

Action act(Kind kind, int value = 0)
{
    return PostDictationAction { kind, value };
}

TEST(PostDictationKeysTest, ButtonsModeMap)
{
    struct Case {
        const char* name;
        PostDictationKeyState state;
        quint16 key;
        Action expected;
    };
    PostDictationKeyState engaged = buttons();
    engaged.engaged = true;
    PostDictationKeyState engagedNoPresets = buttons(false);
    engagedNoPresets.engaged = true;
    PostDictationKeyState onReformat = buttons(true, true);
    onReformat.engaged = true;
    onReformat.selectedIndex = 1;
    PostDictationKeyState onDelete = engaged;
    onDelete.selectedIndex = 2;
    const std::vector<Case> cases {
        { "1 copies", buttons(), key1, act(Kind::copy) },
        { "2 opens the picker", buttons(), key2, act(Kind::openPicker) },
        { "3 deletes", buttons(), key3, act(Kind::remove) },
        { "4 passes", buttons(), key4, std::nullopt },
        { "Escape dismisses", buttons(), PanelKey::escape, act(Kind::dismiss) },
        { "C passes until engaged", buttons(), PanelKey::c, std::nullopt },
        { "D passes until engaged", buttons(), PanelKey::d, std::nullopt },
        { "Return passes until engaged", buttons(), PanelKey::returnKey, std::nullopt },
        { "C copies once engaged", engaged, PanelKey::c, act(Kind::copy) },
        { "R opens the picker once engaged", engaged, PanelKey::r, act(Kind::openPicker) },
        { "D deletes once engaged", engaged, PanelKey::d, act(Kind::remove) },
        { "Return on delete deletes", onDelete, PanelKey::returnKey, act(Kind::remove) },
        { "without presets 2 deletes", buttons(false), key2, act(Kind::remove) },
        { "without presets R passes", engagedNoPresets, PanelKey::r, std::nullopt },
        { "without presets 3 passes", buttons(false), key3, std::nullopt },
        { "reformat disabled: 2 passes", buttons(true, true), key2, std::nullopt },
        { "reformat disabled: Return on it dismisses", onReformat, PanelKey::returnKey, act(Kind::dismiss) },
        { "Down passes with the picker closed", buttons(), PanelKey::down, std::nullopt },
    };
    for (Case c : cases)
        EXPECT_EQ(actionForKey(c.state, c.key), c.expected) << c.name;
}

TEST(PostDictationKeysTest, ArrowsMoveFromTheStoredIndexAndStayInRange)
{
    PostDictationKeyState state = buttons();
    EXPECT_EQ(actionForKey(state, PanelKey::left), act(Kind::navigate, 0));
    EXPECT_TRUE(state.engaged);
    EXPECT_EQ(actionForKey(state, PanelKey::right), act(Kind::navigate, 1));
    EXPECT_EQ(actionForKey(state, PanelKey::right), act(Kind::navigate, 2));
    EXPECT_EQ(actionForKey(state, PanelKey::right), act(Kind::navigate, 2));
    EXPECT_EQ(actionForKey(state, PanelKey::returnKey), act(Kind::remove));

    PostDictationKeyState fresh = buttons();
    EXPECT_EQ(actionForKey(fresh, PanelKey::right), act(Kind::navigate, 0)) << "from nothing selected";
}

TEST(PostDictationKeysTest, PickerModeMap)
{
    PostDictationKeyState state = buttons();
    state.pickerOpen = true;
    state.selectedIndex = 0;
    EXPECT_EQ(actionForKey(state, key3), act(Kind::selectPreset, 3));
    EXPECT_EQ(actionForKey(state, key5), act(Kind::selectPreset, 5));
    EXPECT_EQ(actionForKey(state, key1), std::nullopt) << "the preset just used, or a disabled one";
    EXPECT_EQ(actionForKey(state, PanelKey::returnKey), act(Kind::confirm));
    for (quint16 key : { PanelKey::escape, PanelKey::left, PanelKey::right })
        EXPECT_EQ(actionForKey(state, key), act(Kind::closePicker));
    EXPECT_EQ(actionForKey(state, PanelKey::up), act(Kind::navigate, 0));
    EXPECT_EQ(actionForKey(state, PanelKey::down), act(Kind::navigate, 1));
    EXPECT_EQ(actionForKey(state, PanelKey::down), act(Kind::navigate, 2));
    EXPECT_EQ(actionForKey(state, PanelKey::down), act(Kind::navigate, 2)) << "stops at the last preset";
    EXPECT_EQ(actionForKey(state, PanelKey::c), std::nullopt);
}

TEST(PostDictationKeysTest, TakesExactlyTheKeysThatAct)
{
    auto keysOf = [](const PostDictationKeyState& state) {
        QSet<quint16> keys;
        for (const KeyCombo& combo : takenKeys(state)) {
            EXPECT_EQ(combo.modifiers, 0u);
            EXPECT_FALSE(combo.anyModifiers) << "Ctrl, Alt and Super combinations always pass";
            keys.insert(combo.keyCode);
        }
        return keys;
    };
    EXPECT_EQ(keysOf(buttons()), (QSet<quint16> { key1, key2, key3, PanelKey::escape, PanelKey::left, PanelKey::right }));
    PostDictationKeyState engaged = buttons();
    engaged.engaged = true;
    EXPECT_EQ(keysOf(engaged), (QSet<quint16> { key1, key2, key3, PanelKey::escape, PanelKey::left, PanelKey::right,
                                                PanelKey::c, PanelKey::r, PanelKey::d, PanelKey::returnKey }));
    EXPECT_EQ(keysOf(buttons(true, true)), (QSet<quint16> { key1, key3, PanelKey::escape, PanelKey::left, PanelKey::right }));
    PostDictationKeyState picker = buttons();
    picker.pickerOpen = true;
    EXPECT_EQ(keysOf(picker), (QSet<quint16> { key2, key3, key5, PanelKey::returnKey, PanelKey::escape, PanelKey::left,
                                               PanelKey::right, PanelKey::up, PanelKey::down }));
    PostDictationKeyState off = buttons();
    off.tapActive = false;
    EXPECT_TRUE(takenKeys(off).isEmpty());
    PostDictationKeyState probe = buttons();
    takenKeys(probe);
    EXPECT_EQ(probe.selectedIndex, -1) << "listing the keys moves nothing";
}

TEST(PostDictationPlacementTest, BesideThePointerKeptInsideRightAndBottomEdges)
{
    const ScreenArea laptop { QRect(0, 0, 1920, 1080), QRect(0, 32, 1920, 1048) };
    const ScreenArea second { QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 990) };
    const QSize size(290, 36);
    struct Case {
        const char* name;
        std::optional<ScreenArea> screen;
        QPoint pointer;
        QPoint expected;
    };
    const std::vector<Case> cases {
        { "middle", laptop, QPoint(960, 540), QPoint(972, 554) },
        { "right edge", laptop, QPoint(1800, 540), QPoint(1920 - 290 - 8, 554) },
        { "bottom edge", laptop, QPoint(500, 1060), QPoint(512, 1080 - 36 - 8) },
        { "top and left are not clamped", laptop, QPoint(-20, 0), QPoint(-8, 14) },
        { "second screen, bottom right", second, QPoint(3190, 980), QPoint(3200 - 290 - 8, 990 - 36 - 8) },
        { "no screen", std::nullopt, QPoint(5000, 5000), QPoint(5012, 5014) },
    };
    for (const Case& c : cases)
        EXPECT_EQ(panelBesidePointer(c.screen, c.pointer, size), c.expected) << c.name;
}

TEST(PostDictationPlacementTest, GrowingKeepsTheTopEdgeInsideTheScreen)
{
    const ScreenArea screen { QRect(0, 0, 1280, 800), QRect(0, 24, 1280, 776) };
    EXPECT_EQ(panelResized(QRect(100, 300, 290, 36), QSize(290, 200), screen), QRect(100, 300, 290, 200));
    EXPECT_EQ(panelResized(QRect(100, 700, 290, 36), QSize(290, 200), screen), QRect(100, 800 - 200 - 4, 290, 200));
    EXPECT_EQ(panelResized(QRect(1100, 100, 290, 36), QSize(320, 36), screen), QRect(1280 - 320 - 8, 100, 320, 36));
    EXPECT_EQ(panelResized(QRect(100, 10, 290, 36), QSize(290, 900), screen).top(), 28) << "taller than the screen";
}

} // namespace
} // namespace parlen
