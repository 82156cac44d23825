// The cheat sheet: its rows for the settings and shortcuts, and its window.
#include "ui/shell/KeyboardShortcutsController.h"
#include "ui/shell/KeyboardShortcutsView.h"

#include "core/localization/LocalizationManager.h"
#include "platform/DesktopFacts.h"

#include "support/QtPrinters.h"
#include "support/ShellTestEnvironment.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

namespace parlen {

namespace {

using namespace test;
using Parts = QList<std::pair<QString, bool>>;

class KeyboardShortcutsTest : public ::testing::Test, protected ShellTestEnvironment {
protected:
    static std::pair<QString, bool> word(const QString& text) { return { text, false }; }
    static std::pair<QString, bool> cap(const QString& text) { return { text, true }; }
    static QString right() { return L(LocalizedString::rightKey); }
    static QString hold() { return L(LocalizedString::hold); }
};

} // namespace

TEST_F(KeyboardShortcutsTest, TriggerKeysWithThisMachinesNames)
{
    const QString alt = desktop::rightAltIsAltGr() ? QStringLiteral("AltGr") : QStringLiteral("Alt");
    const Parts rightAlt = alt == QLatin1String("AltGr") ? Parts { cap(alt), word(hold()) }
                                                          : Parts { word(right()), cap(alt), word(hold()) };
    struct Case {
        TriggerKey key;
        Parts parts;
    };
    const Case cases[] = {
        { TriggerKey::rightCommand, { word(right()), cap(QStringLiteral("Super")), word(hold()) } },
        { TriggerKey::rightShift, { word(right()), cap(QStringLiteral("Shift")), word(hold()) } },
        { TriggerKey::control, { word(right()), cap(QStringLiteral("Ctrl")), word(hold()) } },
        { TriggerKey::capsLock, { cap(QStringLiteral("Caps Lock")), word(hold()) } },
        { TriggerKey::fn, { cap(QStringLiteral("Fn")), word(hold()) } },
        { TriggerKey::rightOption, rightAlt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(triggerKeyParts(c.key, hold()), c.parts) << triggerKeyRawValue(c.key).toStdString();
}

TEST_F(KeyboardShortcutsTest, BasicRowsFollowTheStoredKeysAndFallBackOnUnknownOnes)
{
    store.setTriggerKey(QStringLiteral("capsLock"));
    store.setCommandTriggerKey(QStringLiteral("rightShift"));
    CheatSheetContent content = cheatSheetContent();
    ASSERT_EQ(content.basic.size(), 4);
    EXPECT_EQ(content.basic.at(0).keys, (Parts { cap(QStringLiteral("Caps Lock")), word(hold()) }));
    EXPECT_EQ(content.basic.at(0).result, L(LocalizedString::startsRecording));
    EXPECT_EQ(content.basic.at(1).keys.last(), word(L(LocalizedString::doubleClick)));
    EXPECT_EQ(content.basic.at(1).result, L(LocalizedString::startsHandsfree));
    EXPECT_EQ(content.basic.at(2).keys, (Parts { word(right()), cap(QStringLiteral("Shift")), word(hold()) }));
    EXPECT_EQ(content.basic.at(3).result, L(LocalizedString::startsHandsfreeCommands));

    store.setTriggerKey(QStringLiteral("leftPinky"));
    store.setCommandTriggerKey(QStringLiteral(""));
    content = cheatSheetContent();
    EXPECT_EQ(content.basic.at(0).keys.at(1), cap(QStringLiteral("Super")));
    EXPECT_EQ(content.basic.at(2).keys.at(1), cap(QStringLiteral("Ctrl")));
}

TEST_F(KeyboardShortcutsTest, AdvancedRowsShowTheSwitchedOnShortcuts)
{
    const Parts modifiers { cap(QStringLiteral("Alt")), cap(QStringLiteral("Super")), cap(QStringLiteral("Shift")) };
    CheatSheetContent content = cheatSheetContent();
    ASSERT_EQ(content.advanced.size(), 4);
    EXPECT_EQ(content.advanced.at(0).keys, modifiers + Parts { cap(QStringLiteral("C")) });
    EXPECT_EQ(content.advanced.at(0).result, L(LocalizedString::opensHistory));
    EXPECT_EQ(content.advanced.at(1).result, L(LocalizedString::togglesOffline));
    EXPECT_EQ(content.advanced.at(2).result, L(LocalizedString::switchesAIModel));
    EXPECT_EQ(content.advanced.at(3).keys, modifiers + Parts { cap(QStringLiteral("1-9")) })
        << "one row stands for the nine presets";
    EXPECT_EQ(content.advanced.at(3).result, L(LocalizedString::changesTextFormat));
    EXPECT_EQ(content.advanced.at(3).accessibleText(),
              QStringLiteral("Alt Super Shift 1-9: ") + L(LocalizedString::changesTextFormat));

    // A preset key without a name keeps its modifiers and gets "1-9" after them.
    shortcuts.setShortcut(ShortcutAction::selectPreset1, 0x7777, ModifierFlag::control);
    content = cheatSheetContent();
    EXPECT_EQ(content.advanced.last().keys, (Parts { cap(QStringLiteral("Ctrl")), cap(QStringLiteral("1-9")) }));

    for (ShortcutAction action : { ShortcutAction::showHistory, ShortcutAction::toggleOffline, ShortcutAction::cycleModel,
                                   ShortcutAction::selectPreset1 })
        shortcuts.toggleShortcut(action);
    EXPECT_TRUE(cheatSheetContent().advanced.isEmpty()) << "only the heading is left";
}

TEST_F(KeyboardShortcutsTest, OneWindowEscapeClosesItAndAfterwardsPassesOn)
{
    KeyboardShortcutsController controller;
    controller.show();
    QWidget* first = controller.window();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(first->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(first->windowFlags() & Qt::WindowStaysOnTopHint);
    controller.show();
    EXPECT_EQ(controller.window(), first) << "a second show only brings it forward";

    // Escape in another window of the program closes the card, and goes no further.
    QLineEdit other;
    other.show();
    int escapesSeen = 0;
    struct Counter : QObject {
        int* seen;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape)
                ++*seen;
            return false;
        }
    } counter;
    counter.seen = &escapesSeen;
    other.installEventFilter(&counter);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&other, &escape);
    EXPECT_FALSE(controller.isOpen());
    EXPECT_EQ(escapesSeen, 0);

    QKeyEvent again(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&other, &again);
    EXPECT_EQ(escapesSeen, 1) << "with the card closed, Escape reaches the window again";

    controller.show();
    EXPECT_TRUE(controller.isOpen());
    controller.close();
    controller.close(); // safe when nothing is open
    EXPECT_FALSE(controller.isOpen());
}

TEST_F(KeyboardShortcutsTest, TheCardFollowsTheSettingsWhileOpen)
{
    KeyboardShortcutsView view;
    const auto captions = [&view] {
        QStringList list;
        for (const QWidget* child : view.findChildren<QWidget*>()) {
            if (!child->accessibleName().isEmpty())
                list << child->accessibleName();
        }
        return list;
    };
    EXPECT_TRUE(captions().contains(QStringLiteral("%1 Super %2: %3").arg(right(), hold(), L(LocalizedString::startsRecording))));
    store.setTriggerKey(QStringLiteral("capsLock"));
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(captions().contains(QStringLiteral("Caps Lock %1: %2").arg(hold(), L(LocalizedString::startsRecording))));
}

} // namespace parlen
