// The Shortcuts page against the shortcut store: recording, conflicts,
// switching, resetting, and the recorder taking every key while it records.

#include "ui/settings/ShortcutSettingsTab.h"

#include "core/NotificationHub.h"
#include "input/HotKeyManager.h"
#include "platform/GlobalKeyMonitor.h"
#include "platform/KeyCodes.h"
#include "platform/SleepWakeMonitor.h"
#include "ui/settings/SettingsWidgets.h"

#include "SettingsTestEnvironment.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QVBoxLayout>

using namespace parlen;
using Action = ShortcutAction;

namespace {

class ShortcutSettingsTabTest : public ::testing::Test {
protected:
    test::SettingsTestEnvironment environment;
    NotificationHub hub;
    ScopedInstall<NotificationHub> installHub { hub };
    ManualSleepWakeMonitor sleepWake;
    ScopedInstall<SleepWakeMonitor> installSleepWake { sleepWake };
    FakeGlobalKeyMonitor keyboard;
    ScopedInstall<GlobalKeyMonitor> installKeyboard { keyboard };
    HotKeyManager hotKeys;
    ScopedInstall<HotKeyManager> installHotKeys { hotKeys };
    ShortcutManager shortcuts;
    ScopedInstall<ShortcutManager> installShortcuts { shortcuts };

    // A page with a text field beside it that would otherwise take the keys.
    QWidget window;
    QLineEdit* field = new QLineEdit(&window);
    ShortcutSettingsTab* page = new ShortcutSettingsTab(&window);

    ShortcutSettingsTabTest()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(field);
        layout->addWidget(page);
        test::showActive(window, QSize(700, 900));
        field->setFocus();
    }
    void press(int key, Qt::KeyboardModifiers modifiers = {}) { QTest::keyClick(field, Qt::Key(key), modifiers); }
};

quint16 code(char letter)
{
    return recordedKeyFromEvent(std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_A + (letter - 'a'), Qt::NoModifier).get())->keyCode;
}

} // namespace

TEST_F(ShortcutSettingsTabTest, ARecordedCombinationBecomesTheShortcut)
{
    ShortcutSettingsRow* row = page->row(Action::toggleOffline);
    row->recordButton()->click();
    EXPECT_EQ(page->recordingAction(), Action::toggleOffline);
    EXPECT_EQ(row->shownParts(), QStringList { L(LocalizedString::pressShortcut) });
    EXPECT_TRUE(hotKeys.isPaused());

    press(Qt::Key_Shift, Qt::ShiftModifier); // a modifier alone: still recording
    press(Qt::Key_K);                         // a bare key: ignored
    press(Qt::Key_K, Qt::ShiftModifier);      // Shift with a typing key: ignored
    EXPECT_EQ(page->recordingAction(), Action::toggleOffline);
    EXPECT_TRUE(field->text().isEmpty()); // nothing reached the field

    press(Qt::Key_Q, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(page->recordingAction());
    EXPECT_FALSE(hotKeys.isPaused());
    const CustomShortcut stored = shortcuts.shortcut(Action::toggleOffline);
    EXPECT_EQ(stored.keyCode, code('q'));
    EXPECT_EQ(stored.modifiers, ModifierFlag::control | ModifierFlag::option);
    EXPECT_TRUE(stored.isEnabled);
    EXPECT_EQ(row->shownParts(), (QStringList { QStringLiteral("Ctrl"), QStringLiteral("Alt"), QStringLiteral("Q") }));

    // Keys reach the program again.
    press(Qt::Key_X);
    EXPECT_EQ(field->text(), QStringLiteral("x"));
}

TEST_F(ShortcutSettingsTabTest, EscapeCancelsAndShiftWithAnFKeyIsAccepted)
{
    const CustomShortcut before = shortcuts.shortcut(Action::showHistory);
    page->row(Action::showHistory)->recordButton()->click();
    press(Qt::Key_Escape, Qt::ShiftModifier);
    EXPECT_FALSE(page->recordingAction());
    EXPECT_EQ(shortcuts.shortcut(Action::showHistory), before);

    page->row(Action::showHistory)->recordButton()->click();
    press(Qt::Key_F5, Qt::ShiftModifier);
    EXPECT_EQ(shortcuts.shortcut(Action::showHistory).modifiers, ModifierFlag::shift);
    EXPECT_TRUE(isAcceptableShortcut(shortcuts.shortcut(Action::showHistory).keyCode, ModifierFlag::shift));
}

TEST_F(ShortcutSettingsTabTest, ATakenCombinationIsRefusedWithAnAlert)
{
    const CustomShortcut offline = shortcuts.shortcut(Action::toggleOffline);
    const CustomShortcut history = shortcuts.shortcut(Action::showHistory);
    page->row(Action::showHistory)->recordButton()->click();
    // The default of "toggle offline" (Shift+Alt+Super+O).
    press(Qt::Key_O, Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    EXPECT_FALSE(page->recordingAction());
    EXPECT_EQ(shortcuts.shortcut(Action::showHistory), history);
    ASSERT_NE(page->conflictAlert(), nullptr);
    EXPECT_EQ(page->conflictAlert()->text(), shortcutActionDisplayName(Action::toggleOffline));
    EXPECT_EQ(page->conflictAlert()->windowTitle(), L(LocalizedString::keyboardShortcuts));
    page->conflictAlert()->accept();

    // Its own combination is no conflict; a switched-off holder is none either.
    page->row(Action::toggleOffline)->recordButton()->click();
    press(Qt::Key_O, Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    EXPECT_EQ(shortcuts.shortcut(Action::toggleOffline), offline);
}

TEST_F(ShortcutSettingsTabTest, SwitchingOffShowsNoneAndSwitchingOnChecksForAConflict)
{
    ShortcutSettingsRow* offline = page->row(Action::toggleOffline);
    offline->enabledSwitch()->click();
    EXPECT_FALSE(shortcuts.shortcut(Action::toggleOffline).isEnabled);
    EXPECT_EQ(offline->shownParts(), QStringList { L(LocalizedString::noShortcut) });

    // Another action takes the combination while this one is off …
    const CustomShortcut held = shortcuts.shortcut(Action::toggleOffline);
    shortcuts.setShortcut(Action::cycleModel, held.keyCode, held.modifiers);
    // … so switching it on again is refused.
    offline->enabledSwitch()->click();
    EXPECT_FALSE(shortcuts.shortcut(Action::toggleOffline).isEnabled);
    EXPECT_FALSE(offline->enabledSwitch()->isChecked());
    ASSERT_NE(page->conflictAlert(), nullptr);
    EXPECT_EQ(page->conflictAlert()->text(), shortcutActionDisplayName(Action::cycleModel));
}

TEST_F(ShortcutSettingsTabTest, ResettingRestoresTheDefaults)
{
    page->row(Action::selectPreset3)->recordButton()->click();
    press(Qt::Key_J, Qt::ControlModifier | Qt::AltModifier);
    page->row(Action::selectPreset4)->enabledSwitch()->click();
    page->row(Action::selectPreset3)->resetButton()->click();
    EXPECT_EQ(shortcuts.shortcut(Action::selectPreset3), ShortcutManager::defaultShortcuts().at(Action::selectPreset3));
    EXPECT_FALSE(shortcuts.shortcut(Action::selectPreset4).isEnabled);
    page->resetAllButton()->click();
    for (Action action : allShortcutActions())
        EXPECT_EQ(shortcuts.shortcut(action), ShortcutManager::defaultShortcuts().at(action));
}

TEST_F(ShortcutSettingsTabTest, RecordingMovesToAnotherRowAndEndsWhenThePageHides)
{
    page->row(Action::selectPreset1)->recordButton()->click();
    page->row(Action::selectPreset2)->recordButton()->click();
    EXPECT_EQ(page->recordingAction(), Action::selectPreset2);
    EXPECT_NE(page->row(Action::selectPreset1)->shownParts(), QStringList { L(LocalizedString::pressShortcut) });
    page->hide();
    EXPECT_FALSE(page->recordingAction());
    EXPECT_FALSE(hotKeys.isPaused());
    press(Qt::Key_Y);
    EXPECT_EQ(field->text(), QStringLiteral("y"));
}
