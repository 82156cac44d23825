#pragma once
// The milestone celebration: confetti falling over the screen under the
// pointer for four seconds, and a card with the milestone's title and message
// in the top-right corner, where toasts appear. Neither takes the focus or
// catches a click.
//
// The confetti needs a compositor (a clear full-screen window is black
// without one) and motion: without a compositor or with reduced motion only
// the card is shown.
//
// `ConfettiSimulation` is the particle model, free of any window: 150
// particles start just above the top edge at random places and speeds and
// fall with a fixed step of 1/60 s (gravity 400 px/s², 1 % drag a step); one
// that falls 50 below the bottom starts again at the top. `ConfettiView`
// steps it on the clock and paints it in one pass, and clears it 4 s after it
// came on screen. `ConfettiWindow` is the full-screen click-through window; it
// fades out over 0.3 s four seconds after it is shown.
//
// `MilestoneToastWindow` is the card: 400 × 160 with the 320 × 80 card slot
// inside a 40 margin; it fades in over 0.3 s, stays 4 s and fades out over 0.3 s.
//
// `FloatingConfettiManager` is the program's `ConfettiManager`; a new
// celebration removes the windows of the previous one at once.

#include "base/Clock.h"
#include "core/services/ConfettiManager.h"
#include "ui/feedback/FeedbackAnimation.h"
#include "ui/feedback/FloatingWindow.h"

#include <QColor>
#include <QList>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QUuid>

#include <functional>
#include <memory>
#include <vector>

namespace parlen {

class NoticeCard;

struct ConfettiParticle {
    enum class ConfettiShape { rectangle, circle, triangle };

    QUuid id;
    QPointF position; // y grows downwards
    QPointF velocity; // px/s, positive y falls
    double rotation = 0;      // degrees
    double rotationSpeed = 0; // degrees per second
    QColor color;
    double size = 0; // width; the height is 0.6 × size
    ConfettiShape shape = ConfettiShape::rectangle;
};

class ConfettiSimulation {
public:
    // A number drawn uniformly from [low, high].
    using Random = std::function<double(double low, double high)>;

    static constexpr int particleCount = 150;
    static constexpr double dt = 1.0 / 60.0;
    static constexpr double gravityPerStep = 6.666666666666667;
    static constexpr double drag = 0.99;

    // `area` is the screen's size; `random` defaults to the system generator.
    explicit ConfettiSimulation(QSizeF area, Random random = {});

    // Red, orange, yellow, green, blue, purple, pink, gold and silver.
    static QList<QColor> palette();

    void start(); // adds 150 new particles
    void step();  // one fixed step of 1/60 s
    void clear();

    ConfettiParticle makeParticle();
    std::vector<ConfettiParticle>& particles() { return m_particles; }
    const std::vector<ConfettiParticle>& particles() const { return m_particles; }
    // Particles below this y start again at the top.
    double limit() const { return m_area.height() + 50; }

    static void paint(QPainter& painter, const std::vector<ConfettiParticle>& particles);

private:
    QSizeF m_area;
    Random m_random;
    QList<QColor> m_colors;
    std::vector<ConfettiParticle> m_particles;
};

class ConfettiView : public QWidget {
    Q_OBJECT
public:
    static constexpr Milliseconds lifetime { 4000 };

    explicit ConfettiView(QSizeF area, QWidget* parent = nullptr);
    ConfettiSimulation& simulation() { return m_simulation; }
    bool isRunning() const { return m_timer.isActive(); }
    // Starts the particles unless the desktop asks for reduced motion (once).
    void start();

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void tick();

    ConfettiSimulation m_simulation;
    ScopedTimer m_timer;
    Milliseconds m_startTime { 0 };
    bool m_started = false;
};

class ConfettiWindow : public FloatingWindow {
    Q_OBJECT
public:
    static constexpr Milliseconds shownFor { 4000 };
    static constexpr Milliseconds fade { 300 };

    ConfettiWindow();
    ConfettiView* view() const { return m_view; }
    void show();
    void hide();

private:
    ConfettiView* m_view;
    Tween m_tween;
    ScopedTimer m_hideTimer;
};

class MilestoneToastWindow : public FloatingWindow {
    Q_OBJECT
public:
    static constexpr int panelWidth = 400;
    static constexpr int panelHeight = 160;
    static constexpr int margin = 40;
    static constexpr int innerMargin = 8;
    static constexpr Milliseconds fade { 300 };
    static constexpr Milliseconds shownFor { 4000 };

    MilestoneToastWindow(const QString& title, const QString& message);
    NoticeCard* noticeCard() const { return m_card; }
    void show();
    void hide();

private:
    void place();

    NoticeCard* m_card;
    Tween m_tween;
    ScopedTimer m_hideTimer;
};

class FloatingConfettiManager : public ConfettiManager {
public:
    FloatingConfettiManager();
    ~FloatingConfettiManager() override;

    void celebrate(const QString& title, const QString& message) override;

    // The windows of the latest celebration (main thread); the confetti
    // window is none when it was left out.
    ConfettiWindow* confettiWindow() const;
    MilestoneToastWindow* toastWindow() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace parlen
