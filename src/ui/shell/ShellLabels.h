#pragma once
// Text and panels of the shell's windows. Sizes are in pixels (the sizes of
// the design); texts are always plain text, never rich text.

#include <QFont>
#include <QLabel>
#include <QWidget>

namespace parlen {

enum class TextTone { primary, secondary };

QFont sizedFont(QFont font, int pixels, QFont::Weight weight = QFont::Normal);
QLabel* plainLabel(const QString& text, int pixels, QFont::Weight weight, TextTone tone, QWidget* parent);

// A rounded plate in the colour of text fields, behind a group of controls.
class RoundedPanel : public QWidget {
    Q_OBJECT
public:
    explicit RoundedPanel(QWidget* parent = nullptr, qreal radius = 6);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_radius;
};

} // namespace parlen
