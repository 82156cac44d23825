#pragma once
// The base of every floating feedback window (toasts, cards, the confetti,
// the status window, the live preview, the post-dictation panel): a frameless
// top-level that stays above other windows, is left out of the task bar and
// never takes the keyboard focus, neither when it appears nor when clicked.
//
// - `FloatingInput::clickThrough`: clicks pass to the windows below
//   (Qt::WindowTransparentForInput; on X11 the window is not managed by the
//   window manager, whose frame would catch the clicks). `clickable`: the
//   window takes clicks but still does not become the active window.
// - Translucency follows the desktop at construction: with a compositor the
//   window is translucent and the card chrome (`CardLook`) is painted with its
//   soft shadow around the card widget; without one the window is shaped to
//   the card's rounded rectangle (an opaque card, no shadow), since clear
//   pixels would show black. `isTranslucent()` tells which. An opaque window
//   also leaves out the room around the card that the shadow would take
//   (`shadowMargin`): screenshot tools read a window's whole rectangle, shape
//   or not, and show an unpainted margin as a black frame. On X11 the window
//   takes the screen's colour map (`x11::useScreenColormap`), so that such
//   tools read it from the screen as shown.
// - The card is a child widget given by `setCard`; the window paints its
//   chrome behind it wherever it is laid out, and follows its moves, resizes
//   and visibility. Without a visible card an opaque window stays off screen
//   until a card shows again.
// - `setFadeOpacity` fades the whole window (visible only with a compositor).

#include "ui/feedback/FeedbackStyle.h"

#include <QPointer>
#include <QWidget>

namespace parlen {

enum class FloatingInput {
    clickThrough,
    clickable,
};

class FloatingWindow : public QWidget {
    Q_OBJECT
public:
    explicit FloatingWindow(FloatingInput input, QWidget* parent = nullptr);

    bool isTranslucent() const { return m_translucent; }
    // The room around the card for its shadow, `wanted` on a translucent
    // window; none on an opaque one, whose window is the card alone.
    int shadowMargin(int wanted) const { return m_translucent ? wanted : 0; }
    FloatingInput input() const { return m_input; }

    void setCard(QWidget* card, const CardLook& look);
    void setCardLook(const CardLook& look);
    QWidget* card() const { return m_card; }
    const CardLook& cardLook() const { return m_look; }
    // The card's rectangle in window coordinates (empty without a visible card).
    QRect cardRect() const;

    void setFadeOpacity(qreal opacity);
    qreal fadeOpacity() const { return m_opacity; }
    // Raises the window above the others.
    void bringToFront();

    // Whether the owner wants the window on screen (an opaque window without
    // a visible card is kept hidden meanwhile).
    bool isWanted() const { return m_wanted; }
    void setVisible(bool visible) override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void cardChanged();
    void applyVisibility();

    FloatingInput m_input;
    bool m_translucent = false;
    QPointer<QWidget> m_card;
    CardLook m_look;
    qreal m_opacity = 1.0;
    bool m_wanted = false;
    bool m_prepared = false; // the X11 hints are set (once, before the first show)
};

// A click at `position` lands on a window of this program that takes clicks
// (the platform reports those too; cards that leave on a click elsewhere
// ignore them as they ignore the rest of the program's own clicks).
bool isOwnClickableWindowAt(QPoint position);

} // namespace parlen
