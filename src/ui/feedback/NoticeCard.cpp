#include "ui/feedback/NoticeCard.h"

#include "ui/feedback/FeedbackStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace parlen {

namespace {
class Badge : public QWidget {
public:
    Badge(int size, std::function<void(QPainter&, const QRectF&)> paint, QWidget* parent)
        : QWidget(parent), m_paint(std::move(paint))
    {
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (m_paint)
            m_paint(painter, QRectF(rect()));
    }

private:
    std::function<void(QPainter&, const QRectF&)> m_paint;
};
} // namespace

NoticeCard::NoticeCard(const QString& title, const QString& message, NoticeCardStyle style, QWidget* parent)
    : QWidget(parent)
{
    const FeedbackColors colors = FeedbackColors::current();
    auto* row = new QHBoxLayout(this);
    m_row = row;
    row->setContentsMargins(style.padding, style.padding, style.padding, style.padding);
    row->setSpacing(12);
    m_badge = new Badge(style.badgeSize, style.paintBadge, this);
    row->addWidget(m_badge, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setText(title);
    m_title->setFont(feedbackFont(style.titlePixelSize, QFont::DemiBold));
    QPalette titlePalette = m_title->palette();
    titlePalette.setColor(QPalette::WindowText, colors.label);
    m_title->setPalette(titlePalette);
    texts->addWidget(m_title);

    m_message = new LineLimitedLabel(this);
    m_message->setMaxLines(2);
    m_message->setFont(feedbackFont(style.messagePixelSize));
    m_message->setColor(colors.secondaryLabel);
    m_message->setText(message);
    m_message->setVisible(!message.isEmpty());
    texts->addWidget(m_message);
    row->addLayout(texts, 1);

    setAccessibleName(message.isEmpty() ? title : title + QStringLiteral(". ") + message);
}

QString NoticeCard::title() const
{
    return m_title->text();
}

QString NoticeCard::message() const
{
    return m_message->text();
}

void NoticeCard::fitIntoSlot(const QRect& slot)
{
    const int height = std::max(slot.height(), heightForWidth(slot.width()));
    setGeometry(slot.x(), slot.y() - (height - slot.height()) / 2, slot.width(), height);
}

bool NoticeCard::showsWholeText() const
{
    // The room beside the badge that the card gives its texts.
    const QMargins margins = m_row->contentsMargins();
    const int room = width() - margins.left() - margins.right() - m_badge->width() - m_row->spacing();
    const bool titleWhole = QFontMetrics(m_title->font()).horizontalAdvance(m_title->text()) <= room;
    return titleWhole && (!showsMessage() || (m_message->width() <= room && m_message->showsWholeText()));
}

bool NoticeCard::showsMessage() const
{
    return !m_message->isHidden();
}

} // namespace parlen
