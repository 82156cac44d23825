#pragma once
// A plain-text label for the feedback windows: the text is never read as
// rich text, wraps at word boundaries and shows at most `maxLines` lines, the
// last one ending in "…" when the text goes on. Its height follows its width
// (height-for-width), so layouts give it the lines it needs.

#include <QColor>
#include <QWidget>

namespace parlen {

class LineLimitedLabel : public QWidget {
    Q_OBJECT
public:
    explicit LineLimitedLabel(QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return m_text; }
    void setMaxLines(int lines);
    void setColor(const QColor& color);
    QColor color() const { return m_color; }
    // The widest this label asks for (its text on one line, at most this).
    void setPreferredWidthLimit(int pixels);

    // The whole text shows at the label's width, within its lines.
    bool showsWholeText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The lines of the text at `width`, the last elided when it is cut; with
    // `uncut`, all the lines the whole text takes.
    QStringList lines(int width, bool uncut = false) const;

    QString m_text;
    int m_maxLines = 1;
    int m_widthLimit = 10000;
    QColor m_color;
};

} // namespace parlen
