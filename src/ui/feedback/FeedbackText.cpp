#include "ui/feedback/FeedbackText.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace parlen {

LineLimitedLabel::LineLimitedLabel(QWidget* parent) : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void LineLimitedLabel::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

void LineLimitedLabel::setMaxLines(int lines)
{
    m_maxLines = std::max(1, lines);
    updateGeometry();
    update();
}

void LineLimitedLabel::setColor(const QColor& color)
{
    m_color = color;
    update();
}

void LineLimitedLabel::setPreferredWidthLimit(int pixels)
{
    m_widthLimit = std::max(1, pixels);
    updateGeometry();
}

QStringList LineLimitedLabel::lines(int width, bool uncut) const
{
    QStringList result;
    if (m_text.isEmpty() || width <= 0)
        return result;
    const QFontMetrics metrics(font());
    QString text = m_text;
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        if (!uncut && result.size() == m_maxLines - 1) {
            // The last line allowed takes the rest, elided.
            QString rest = text.mid(line.textStart());
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            result << metrics.elidedText(rest, Qt::ElideRight, width);
            break;
        }
        result << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return result;
}

bool LineLimitedLabel::showsWholeText() const
{
    return m_text.isEmpty() || (width() > 0 && lines(width(), true).size() <= m_maxLines);
}

QSize LineLimitedLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const QString& part : m_text.split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(part));
    const int width = std::min(widest + 1, m_widthLimit);
    return { width, heightForWidth(width) };
}

QSize LineLimitedLabel::minimumSizeHint() const
{
    return { 0, QFontMetrics(font()).height() };
}

int LineLimitedLabel::heightForWidth(int width) const
{
    const int count = std::max<int>(1, int(lines(width).size()));
    return count * QFontMetrics(font()).lineSpacing();
}

void LineLimitedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(m_color.isValid() ? m_color : palette().color(QPalette::WindowText));
    painter.setFont(font());
    const QFontMetrics metrics(font());
    int y = metrics.ascent();
    for (const QString& line : lines(width())) {
        painter.drawText(QPoint(0, y), line);
        y += metrics.lineSpacing();
    }
}

void LineLimitedLabel::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}

} // namespace parlen
