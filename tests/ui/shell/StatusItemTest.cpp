#include "ui/shell/StatusItem.h"

#include "core/localization/LocalizationManager.h"

#include "support/QtPrinters.h"
#include "support/ShellTestEnvironment.h"

#include <gtest/gtest.h>

#include <QMenu>
#include <QSystemTrayIcon>

namespace parlen {

namespace {
using namespace test;
class StatusItemTest : public ::testing::Test, protected ShellTestEnvironment { };
} // namespace

TEST_F(StatusItemTest, TheLabelFollowsStateOfflineModePresetAndMessages)
{
    usePresets(2);
    store.selectPreset(store.presets().at(1), false);
    StatusItem item;
    EXPECT_EQ(item.label().text(), QStringLiteral("\u25CF Style 2"));
    EXPECT_EQ(item.trayIcon()->toolTip(), QStringLiteral("Parlen \u25CF Style 2"));

    store.setOfflineModeEnabled(true);
    EXPECT_EQ(item.label().glyph, QStringLiteral("\u25CB"));
    hub.post(QStringLiteral("DictationStateChanged"), { { QStringLiteral("state"), QStringLiteral("recording") } });
    EXPECT_EQ(item.label().glyph, QStringLiteral("\u25CF"));
    hub.post(QStringLiteral("DictationStateChanged"), { { QStringLiteral("state"), QStringLiteral("idle") } });
    EXPECT_EQ(item.label().glyph, QStringLiteral("\u25CB"));

    messages.setUnread(4);
    EXPECT_EQ(item.label().badge, std::optional<int>(4));
    store.selectPreset(store.presets().at(0), false);
    EXPECT_EQ(item.label().presetName, QStringLiteral("Style 1"));
}

TEST_F(StatusItemTest, TheMenuIsRebuiltWhenWhatItShowsChanges)
{
    StatusItem item;
    const auto messagesText = [&item] {
        for (const QAction* action : item.menu()->actions())
            if (action->text().startsWith(L(LocalizedString::developerMessages)))
                return action->text();
        return QString();
    };
    EXPECT_TRUE(messagesText().isEmpty()) << "nothing unread: no messages item";
    messages.setUnread(2);
    settle();
    EXPECT_EQ(messagesText(), L(LocalizedString::developerMessages) + QStringLiteral(" (2)"));
}

} // namespace parlen
