#pragma once
// The look shared by the floating feedback windows: the colours taken from
// the application palette (light or dark), the card chrome (rounded fill,
// border, soft shadow) and the fonts. Sizes are logical pixels.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QRectF>

class QPainter;

namespace parlen {

// Colours for the current palette. `dark` is true when the palette's window
// colour is dark; the system colours take their dark-appearance variants then.
struct FeedbackColors {
    bool dark = false;
    QColor label;          // primary text
    QColor secondaryLabel; // secondary text
    QColor accent;         // the palette's highlight
    QColor green;
    QColor red;
    QColor orange;
    QColor yellow;
    QColor windowBackground;
    QColor material; // a card's translucent fill (opaque where no compositor runs)

    static FeedbackColors from(const QPalette& palette);
    // From the application palette.
    static FeedbackColors current();
    static bool isDark(const QPalette& palette);
};

// How a card's chrome is drawn around its content.
struct CardLook {
    bool visible = true; // false: no fill, border or shadow at all
    qreal radius = 12;
    QColor fill;
    // The border, a linear gradient from the top-left to the bottom-right
    // corner (the same colour twice for a plain line); none when width is 0.
    QColor borderStart;
    QColor borderEnd;
    qreal borderWidth = 0;
    // The shadow below the card: colour (with its opacity), blur radius and
    // vertical offset.
    QColor shadow;
    qreal shadowBlur = 0;
    qreal shadowOffsetY = 0;
};

// A look with every field given, in the order of the struct.
CardLook makeCardLook(qreal radius, const QColor& fill, const QColor& borderStart, const QColor& borderEnd,
                      qreal borderWidth, const QColor& shadow, qreal shadowBlur, qreal shadowOffsetY);

// `color` with its alpha multiplied by `opacity`.
QColor withOpacity(QColor color, qreal opacity);

// A soft shadow of the rounded rectangle `card` (drawn outside and under it).
void paintCardShadow(QPainter& painter, const QRectF& card, const CardLook& look);
// The card's fill and border, clipped to its rounded rectangle.
void paintCardChrome(QPainter& painter, const QRectF& card, const CardLook& look);

// The interface font at `pixelSize` with `weight`.
QFont feedbackFont(int pixelSize, QFont::Weight weight = QFont::Normal);

} // namespace parlen
