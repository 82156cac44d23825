#pragma once
// Toasts: a small card that slides into the top-right corner of the screen
// under the pointer, says that something succeeded, failed or is happening,
// and leaves by itself. It never takes the focus and clicks pass through it.
//
// `ToastWindow` is one toast: 400 × (card height + 80) with the 320-wide card
// inside a 40-pixel margin (room for its shadow); the card is 80 high with a
// message and 60 without. `show()` places it (the card 20 from the right edge
// and 60 below the top edge of the screen), fades it in over 0.35 s while it
// slides 8 down into place, and hides it after its duration; `hide()` fades it
// out over 0.25 s while it rises 8, then takes it off screen. With reduced
// motion both are immediate.
//
// `FloatingToastManager` is the program's `ToastManager`: each request (from
// any thread) is queued on the main thread, where the shown toast is asked to
// leave and a new one comes in at the same place. A replaced toast deletes
// itself once it is off screen.

#include "base/Clock.h"
#include "core/services/ToastManager.h"
#include "ui/feedback/FeedbackAnimation.h"
#include "ui/feedback/FloatingWindow.h"

#include <QPointer>

#include <memory>

namespace parlen {

class NoticeCard;

// The symbol and colour of a kind of toast.
QString toastSymbol(ToastType type);
QColor toastColor(ToastType type, const FeedbackColors& colors);

class ToastWindow : public FloatingWindow {
    Q_OBJECT
public:
    static constexpr int panelWidth = 400;
    static constexpr int cardWidth = 320;
    static constexpr int margin = 40;
    static constexpr int rightInset = 20;
    static constexpr int topInset = 60;
    static constexpr Milliseconds entrance { 350 };
    static constexpr Milliseconds exit { 250 };
    static constexpr int slide = 8;

    enum class Phase { built, shown, fadingOut, orderedOut };

    ToastWindow(ToastType type, const QString& title, const QString& message, double seconds);

    ToastType type() const { return m_type; }
    const QString& title() const { return m_title; }
    double duration() const { return m_duration; }
    int contentHeight() const { return m_contentHeight; }
    Phase phase() const { return m_phase; }
    NoticeCard* noticeCard() const { return m_card; }
    // Where the window rests while shown.
    QPoint restingPosition() const { return m_target; }

    void show();
    void hide();
    // The manager no longer keeps this toast: it deletes itself once off screen.
    void release();

private:
    void place();
    void orderedOut();

    ToastType m_type;
    QString m_title;
    double m_duration;
    int m_contentHeight;
    NoticeCard* m_card = nullptr;
    Phase m_phase = Phase::built;
    bool m_released = false;
    QPoint m_target;
    Tween m_tween;
    ScopedTimer m_hideTimer;
};

class FloatingToastManager : public ToastManager {
public:
    FloatingToastManager();
    ~FloatingToastManager() override;

    void showError(const QString& title, const QString& message) override;
    void showInfo(const QString& title, const QString& message) override;
    void showSuccess(const QString& title, const QString& message) override;
    void showToast(ToastType type, const QString& title, const QString& message, double seconds) override;
    void withdraw(const QString& title) override;

    // The most recent toast, also after it has hidden itself (main thread).
    ToastWindow* toastWindow() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace parlen
