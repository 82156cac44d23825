#include "ui/feedback/Confetti.h"

#include "ui/feedback/FeedbackTestSupport.h"
#include "ui/feedback/NoticeCard.h"

#include <QPainter>

#include <deque>

namespace parlen {
namespace {

// Hands out the given numbers in order, then the middle of each range.
struct ScriptedRandom {
    std::shared_ptr<std::deque<double>> values = std::make_shared<std::deque<double>>();
    ConfettiSimulation::Random function()
    {
        auto v = values;
        return [v](double low, double high) {
            if (v->empty())
                return (low + high) / 2;
            const double x = v->front();
            v->pop_front();
            return x;
        };
    }
};

TEST(ConfettiSimulation, OneStepFollowsTheFixedStepPhysics)
{
    ConfettiSimulation simulation(QSizeF(1920, 1080));
    ConfettiParticle p;
    p.position = QPointF(500, -20);
    p.velocity = QPointF(100, 200);
    p.rotation = 10;
    p.rotationSpeed = 120;
    simulation.particles().push_back(p);
    simulation.step();
    const ConfettiParticle& after = simulation.particles().front();
    EXPECT_NEAR(after.position.x(), 501.6667, 1e-3);
    EXPECT_NEAR(after.position.y(), -16.6667, 1e-3);
    EXPECT_NEAR(after.velocity.x(), 99.0, 1e-9);
    EXPECT_NEAR(after.velocity.y(), 204.6, 1e-9);
    EXPECT_NEAR(after.rotation, 12.0, 1e-9);
}

TEST(ConfettiSimulation, StartsWith150ParticlesJustAboveTheTopEdge)
{
    ConfettiSimulation simulation(QSizeF(1280, 800));
    simulation.start();
    ASSERT_EQ(simulation.particles().size(), 150u);
    const QList<QColor> palette = ConfettiSimulation::palette();
    EXPECT_EQ(palette.size(), 9);
    for (const ConfettiParticle& p : simulation.particles()) {
        EXPECT_EQ(p.position.y(), -20);
        EXPECT_GE(p.position.x(), 0);
        EXPECT_LE(p.position.x(), 1280);
        EXPECT_GE(p.velocity.y(), 200);
        EXPECT_LE(p.velocity.y(), 500);
        EXPECT_GE(p.size, 8);
        EXPECT_LE(p.size, 16);
        EXPECT_TRUE(palette.contains(p.color));
    }
}

TEST(ConfettiSimulation, AParticlePastTheBottomStartsAgainAtTheSameIndex)
{
    ScriptedRandom random;
    ConfettiSimulation simulation(QSizeF(1920, 1080), random.function());
    ConfettiParticle low;
    low.position = QPointF(100, 1129);
    low.velocity = QPointF(0, 200);
    ConfettiParticle high;
    high.position = QPointF(200, 100);
    simulation.particles() = { high, low, high };
    // x, vx, vy, rotation, spin, colour index, size, shape index of the new particle.
    *random.values = { 700, -50, 300, 90, 180, 8.5, 12, 2.2 };
    simulation.step();
    ASSERT_EQ(simulation.particles().size(), 3u);
    const ConfettiParticle& reborn = simulation.particles()[1];
    EXPECT_EQ(reborn.position, QPointF(700, -20));
    EXPECT_EQ(reborn.velocity, QPointF(-50, 300));
    EXPECT_EQ(reborn.color, ConfettiSimulation::palette().at(8));
    EXPECT_EQ(reborn.shape, ConfettiParticle::ConfettiShape::triangle);
    EXPECT_NE(reborn.id, simulation.particles()[0].id);
    EXPECT_NEAR(simulation.particles()[0].position.y(), 100, 1e-9);
}

class CelebrationTest : public ::testing::Test {
protected:
    test::FeedbackEnvironment env;
    FloatingConfettiManager confetti;
};

TEST_F(CelebrationTest, ConfettiFallsForFourSecondsAndTheCardLeavesAfterItsOwnFour)
{
    confetti.celebrate(QStringLiteral("10 000 slov!"), QStringLiteral("Nadiktovali jste deset tisíc slov."));
    EXPECT_EQ(confetti.toastWindow(), nullptr) << "queued for the main thread";
    VirtualClock::settle();
    ConfettiWindow* window = confetti.confettiWindow();
    MilestoneToastWindow* card = confetti.toastWindow();
    ASSERT_TRUE(window && card);
    EXPECT_EQ(window->geometry(), QRect(0, 0, 1920, 1080));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(card->windowFlags().testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(window->view()->isRunning());
    EXPECT_EQ(window->view()->simulation().particles().size(), 150u);

    // The card: 400 × 160, resting where toasts do, fading in over 0.3 s.
    EXPECT_EQ(card->size(), QSize(400, 160));
    EXPECT_EQ(card->pos(), QPoint(1540, 20));
    EXPECT_EQ(card->cardRect().left() + card->x(), 1588);
    EXPECT_EQ(card->cardRect().right() + 1 + card->x(), 1892);
    env.advance(310);
    EXPECT_DOUBLE_EQ(card->fadeOpacity(), 1.0);

    env.advance(3680); // 3.99 s
    EXPECT_EQ(window->view()->simulation().particles().size(), 150u);
    env.advance(30);
    EXPECT_TRUE(window->view()->simulation().particles().empty());
    EXPECT_FALSE(window->view()->isRunning());
    EXPECT_TRUE(window->isVisible()) << "fading";
    env.advance(320);
    EXPECT_FALSE(window->isVisible());
    EXPECT_DOUBLE_EQ(window->fadeOpacity(), 1.0);
    EXPECT_FALSE(card->isVisible());
}

TEST_F(CelebrationTest, WithoutACompositorOrWithReducedMotionOnlyTheCardIsShown)
{
    for (const bool compositor : { false, true }) {
        env.desktop.compositor = compositor;
        env.desktop.reduceMotion = compositor; // the other reason
        confetti.celebrate(QStringLiteral("Milník"), QString());
        VirtualClock::settle();
        EXPECT_EQ(confetti.confettiWindow(), nullptr) << compositor;
        ASSERT_TRUE(confetti.toastWindow());
        EXPECT_TRUE(confetti.toastWindow()->isVisible());
        EXPECT_FALSE(confetti.toastWindow()->noticeCard()->showsMessage());
    }
}

TEST_F(CelebrationTest, ANewCelebrationRemovesThePreviousWindowsAtOnce)
{
    confetti.celebrate(QStringLiteral("První"), QString());
    VirtualClock::settle();
    QPointer<ConfettiWindow> firstConfetti = confetti.confettiWindow();
    QPointer<MilestoneToastWindow> firstCard = confetti.toastWindow();
    env.advance(1000);
    confetti.celebrate(QStringLiteral("Druhý"), QString());
    VirtualClock::settle();
    EXPECT_TRUE(firstConfetti.isNull());
    EXPECT_TRUE(firstCard.isNull());
    EXPECT_EQ(confetti.toastWindow()->noticeCard()->title(), QStringLiteral("Druhý"));
}

TEST_F(CelebrationTest, ConfettiViewWithReducedMotionCreatesNoParticles)
{
    env.desktop.reduceMotion = true;
    ConfettiView view(QSizeF(800, 600));
    view.start();
    EXPECT_TRUE(view.simulation().particles().empty());
    EXPECT_FALSE(view.isRunning());
}

} // namespace
} // namespace parlen
