#pragma once
// The program's primary button: medium 13 pt white text on a rounded plate
// of the accent colour (the palette's highlight), 16 px of margin left and
// right and 10 px above and below, a little lighter while hovered or pressed
// and drawn slightly smaller while pressed.

#include <QPushButton>

namespace parlen {

class PrimaryButton : public QPushButton {
    Q_OBJECT
public:
    explicit PrimaryButton(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace parlen
