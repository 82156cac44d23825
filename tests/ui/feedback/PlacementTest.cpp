#include "ui/feedback/FeedbackPlacement.h"

#include <gtest/gtest.h>

namespace parlen {
namespace {

const ScreenArea fullHd { QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1080) };

TEST(FeedbackPlacement, CardsSitTopRightOfTheFullScreenAndStayInsideTheAvailableArea)
{
    struct Case {
        const char* what;
        ScreenArea screen;
        QSize card;
        QPoint expected;
    };
    const Case cases[] = {
        { "toast with a message", fullHd, { 320, 80 }, { 1580, 60 } },
        { "error card 300 × 80", fullHd, { 300, 80 }, { 1600, 60 } },
        { "second screen to the right", { QRect(1920, 0, 1280, 800), QRect(1920, 0, 1280, 800) }, { 320, 60 },
          { 2860, 60 } },
        { "top panel lower than the inset", { QRect(0, 0, 1920, 1080), QRect(0, 80, 1920, 1000) }, { 320, 80 },
          { 1580, 80 } },
        { "dock on the right", { QRect(0, 0, 1920, 1080), QRect(0, 0, 1860, 1080) }, { 320, 80 }, { 1540, 60 } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(topRightCardPosition(c.screen, c.card, 20, 60), c.expected) << c.what;
}

TEST(FeedbackPlacement, WindowsBesideThePointerAreClamped)
{
    EXPECT_EQ(besidePoint(fullHd, { 100, 100 }, { 12, -50 }, { 300, 100 }), QPoint(112, 50));
    EXPECT_EQ(besidePoint(fullHd, { 1900, 20 }, { 12, -50 }, { 300, 100 }), QPoint(1620, 0));
    EXPECT_EQ(clampedInto(QRect(-50, 2000, 4000, 10), fullHd.available), QRect(0, 1070, 1920, 10));
}

TEST(FeedbackPlacement, StatusWindowGoesTopRightOfTheAvailableArea)
{
    const ScreenArea screen { QRect(0, 0, 1440, 900), QRect(0, 25, 1440, 875) };
    EXPECT_EQ(topRightInAvailable(screen, { 380, 140 }, 20, 20), QPoint(1040, 45));
}

} // namespace
} // namespace parlen
