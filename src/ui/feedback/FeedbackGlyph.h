#pragma once
// A dot or a symbol (optionally on a disc) that can breathe, spin or pop: the
// small status icons of the feedback windows. The owner animates it by
// setting `scale`, `opacity` and `rotation` and calling update().

#include <QColor>
#include <QString>
#include <QWidget>

namespace parlen {

class FeedbackGlyph : public QWidget {
public:
    FeedbackGlyph(int side, QWidget* parent);

    QString symbol;     // empty: a dot
    int symbolSide = 0; // also the dot's diameter; 0: the whole widget
    QColor color;       // the dot, or the symbol
    QColor discColor;   // a disc behind the symbol (invalid: none)
    double scale = 1;
    double opacity = 1;
    double rotation = 0;
    bool scaleSymbolOnly = false;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace parlen
