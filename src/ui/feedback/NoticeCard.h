#pragma once
// The content of the short notice cards (a toast, the milestone card): a
// round badge, then a bold title over an optional message of at most two
// lines, left-aligned, with the free space at the end. The window around it
// draws the card's chrome (FloatingWindow). Texts are shown as plain text.
// The card is one accessible element named "title. message".

#include "ui/feedback/FeedbackText.h"

#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;

namespace parlen {

struct NoticeCardStyle {
    int padding = 14;
    int badgeSize = 40;
    int titlePixelSize = 13;
    int messagePixelSize = 11;
    // Paints the badge into its square.
    std::function<void(QPainter&, const QRectF&)> paintBadge;
};

class NoticeCard : public QWidget {
    Q_OBJECT
public:
    NoticeCard(const QString& title, const QString& message, NoticeCardStyle style, QWidget* parent = nullptr);

    QString title() const;
    QString message() const;
    bool showsMessage() const;
    // The title shows on its line and the message within its lines, neither
    // cut, at the card's width.
    bool showsWholeText() const;
    // Takes `slot` (window coordinates); content that needs more height
    // grows the card evenly up and down.
    void fitIntoSlot(const QRect& slot);

private:
    QHBoxLayout* m_row;
    QWidget* m_badge;
    QLabel* m_title;
    LineLimitedLabel* m_message;
};

} // namespace parlen
