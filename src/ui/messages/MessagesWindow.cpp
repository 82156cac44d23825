#include "ui/messages/MessagesWindow.h"

#include "core/localization/LocalizationManager.h"
#include "messages/CzechRelativeDate.h"
#include "messages/MessageFeedService.h"
#include "ui/messages/MessageIcons.h"

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QToolButton>

namespace parlen {

namespace {

using message_icons::Symbol;

constexpr int windowWidth = 700;
constexpr int windowHeight = 600;

QPointer<MessagesWindow>& openWindow()
{
    static QPointer<MessagesWindow> window;
    return window;
}

bool isDark(const QWidget* widget)
{
    return widget->palette().color(QPalette::Window).lightness() < 128;
}

QColor accent(const QWidget* widget)
{
    return widget->palette().color(QPalette::Highlight);
}

QColor orange(const QWidget* w) { return isDark(w) ? QColor(0xFF, 0x9F, 0x0A) : QColor(0xF0, 0x8C, 0x00); }
QColor green(const QWidget* w) { return isDark(w) ? QColor(0x30, 0xD1, 0x58) : QColor(0x28, 0xA7, 0x45); }
QColor red(const QWidget* w) { return isDark(w) ? QColor(0xFF, 0x45, 0x3A) : QColor(0xE0, 0x2B, 0x20); }
QColor secondaryText(const QWidget* w) { return w->palette().color(QPalette::PlaceholderText); }

QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(alpha);
    return color;
}

struct TypeLook {
    Symbol symbol;
    QColor color;
};

TypeLook look(NotificationMessage::Type type, const QWidget* w)
{
    switch (type) {
    case NotificationMessage::Type::milestone:
        return { Symbol::trophy, orange(w) };
    case NotificationMessage::Type::feedback:
        return { Symbol::envelope, accent(w) };
    case NotificationMessage::Type::update:
        return { Symbol::arrowDownCircle, green(w) };
    case NotificationMessage::Type::announcement:
        return { Symbol::megaphone, accent(w) };
    case NotificationMessage::Type::info:
        break;
    }
    return { Symbol::info, accent(w) };
}

QLabel* iconLabel(Symbol symbol, const QColor& color, int size, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setPixmap(message_icons::pixmap(symbol, color, size, parent->devicePixelRatioF()));
    label->setFixedSize(size, size);
    return label;
}

QToolButton* iconButton(Symbol symbol, const QColor& color, int size, const QString& tooltip, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(QIcon(message_icons::pixmap(symbol, color, size, parent->devicePixelRatioF())));
    button->setIconSize(QSize(size, size));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 2px; }"));
    return button;
}

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QFont scaledFont(const QWidget* widget, qreal factor, QFont::Weight weight = QFont::Normal)
{
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

// A rounded box in a fill colour with a thin outline.
class RoundedBox : public QWidget {
public:
    RoundedBox(QColor fill, QColor outline, qreal radius, QWidget* parent)
        : QWidget(parent), m_fill(fill), m_outline(outline), m_radius(radius) { }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(m_outline.alpha() ? QPen(m_outline, 1) : Qt::NoPen);
        painter.setBrush(m_fill);
        painter.drawRoundedRect(box, m_radius, m_radius);
    }

private:
    QColor m_fill;
    QColor m_outline;
    qreal m_radius;
};

// The type icon: the symbol on a pale disc of its colour.
class TypeIcon : public QWidget {
public:
    TypeIcon(const TypeLook& look, QWidget* parent) : QWidget(parent), m_look(look) { setFixedSize(40, 40); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(m_look.color, 0.15));
        painter.drawEllipse(rect());
        painter.drawPixmap(11, 11, message_icons::pixmap(m_look.symbol, m_look.color, 18, devicePixelRatioF()));
    }

private:
    TypeLook m_look;
};

// A small turning arc while the feed is being fetched.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent) : QWidget(parent) { setFixedSize(20, 20); }

protected:
    void showEvent(QShowEvent*) override
    {
        m_timer = Clock::shared().repeating(Milliseconds(80), this, [this] {
            m_angle = (m_angle + 30) % 360;
            update();
        });
    }
    void hideEvent(QHideEvent*) override { m_timer.cancel(); }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(secondaryText(this), 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawArc(QRectF(3, 3, 14, 14), -m_angle * 16, 270 * 16);
    }

private:
    int m_angle = 0;
    ScopedTimer m_timer;
};

// A card's header: a press anywhere on it (outside its own buttons) toggles the card.
class ClickableRow : public QWidget {
public:
    ClickableRow(std::function<void()> onClick, QWidget* parent) : QWidget(parent), m_onClick(std::move(onClick))
    {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_onClick();
    }

private:
    std::function<void()> m_onClick;
};

} // namespace

std::optional<QUrl> messageActionUrl(const std::optional<QString>& address, const std::optional<QString>& caption)
{
    if (!address || !caption || caption->trimmed().isEmpty())
        return std::nullopt;
    const QUrl url(address->trimmed(), QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https") && !url.host().isEmpty())
        return url;
    if (scheme == QLatin1String("mailto") && url.path().contains(QLatin1Char('@')))
        return url;
    return std::nullopt;
}

MessagesWindow::MessagesWindow(MessageFeedService& service, QWidget* parent) : QWidget(parent), m_service(service)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(windowWidth, windowHeight);
    setBackgroundRole(QPalette::Window);
    setAutoFillBackground(true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(28, 24, 28, 20);
    headerRow->setSpacing(0);
    m_headingIcon = new QLabel(header);
    headerRow->addWidget(m_headingIcon);
    headerRow->addSpacing(8);
    m_heading = plainLabel(QString(), header);
    m_heading->setFont(scaledFont(this, 1.6, QFont::DemiBold));
    headerRow->addWidget(m_heading);
    headerRow->addStretch(1);
    m_badge = plainLabel(QString(), header);
    headerRow->addWidget(m_badge);
    headerRow->addSpacing(12);
    m_markAll = iconButton(Symbol::checkCircle, secondaryText(this), 16, QString(), header);
    connect(m_markAll, &QToolButton::clicked, this, [this] { m_service.markAllAsRead(); });
    headerRow->addWidget(m_markAll);
    headerRow->addSpacing(8);
    m_refresh = iconButton(Symbol::refresh, secondaryText(this), 16, QString(), header);
    connect(m_refresh, &QToolButton::clicked, this, [this] { m_service.fetchMessages(); });
    headerRow->addWidget(m_refresh);
    m_spinner = new Spinner(header);
    headerRow->addWidget(m_spinner);
    outer->addWidget(header);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    outer->addWidget(divider);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_list = new QWidget(scroll);
    m_list->setBackgroundRole(QPalette::Window);
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(28, 28, 28, 28);
    m_listLayout->setSpacing(12);
    scroll->setWidget(m_list);
    outer->addWidget(scroll, 1);

    auto queueRebuild = [this] {
        if (m_rebuildQueued)
            return;
        m_rebuildQueued = true;
        QMetaObject::invokeMethod(this, [this] {
            m_rebuildQueued = false;
            rebuild();
        }, Qt::QueuedConnection);
    };
    connect(&m_service, &MessageFeedService::messagesChanged, this, queueRebuild);
    connect(&m_service, &MessageFeedService::unreadCountChanged, this, queueRebuild);
    connect(&m_service, &MessageFeedService::isLoadingChanged, this, queueRebuild);
    connect(&m_service, &MessageFeedService::lastErrorChanged, this, queueRebuild);
    connect(&LocalizationManager::shared(), &LocalizationManager::currentLanguageChanged, this, queueRebuild);
    m_ready = true;
    rebuild();
}

MessagesWindow* MessagesWindow::current()
{
    return openWindow();
}

void MessagesWindow::showWindow()
{
    QPointer<MessagesWindow>& window = openWindow();
    if (window && window->isVisible()) {
        window->raise();
        window->activateWindow();
        return;
    }
    MessageFeedService* service = MessageFeedService::instance();
    if (!service)
        return;
    window = new MessagesWindow(*service);
    // On the screen under the pointer, in its middle.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect frame = screen->availableGeometry();
        window->move(frame.center() - QPoint(windowWidth / 2, windowHeight / 2));
    }
    window->show();
    window->raise();
    window->activateWindow();
}

void MessagesWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MessagesWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && m_ready && !m_rebuildQueued)
        rebuild();
}

void MessagesWindow::toggleExpanded(const QString& id)
{
    const bool expanded = !m_expanded.value(id);
    m_expanded.insert(id, expanded);
    if (expanded && !m_service.isRead(id))
        m_service.markAsRead(id); // rebuilds through the unread count
    else
        rebuild();
}

void MessagesWindow::updateHeader()
{
    setWindowTitle(L(LocalizedString::developerMessages));
    m_headingIcon->setPixmap(message_icons::pixmap(Symbol::envelope, accent(this), 22, devicePixelRatioF()));
    m_headingIcon->setFixedSize(22, 22);
    m_heading->setText(L(LocalizedString::developerMessages));
    const int unread = m_service.unreadCount();
    m_badge->setVisible(unread > 0);
    m_badge->setText(QStringLiteral("● %1").arg(unread));
    m_badge->setFont(scaledFont(this, 0.85, QFont::DemiBold));
    const QColor tint = accent(this);
    m_badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,26); border-radius: 10px; padding: 4px 10px; }")
                               .arg(tint.name())
                               .arg(tint.red())
                               .arg(tint.green())
                               .arg(tint.blue()));
    // Drawn again: the palette (light or dark) may have changed.
    m_markAll->setIcon(QIcon(message_icons::pixmap(Symbol::checkCircle, secondaryText(this), 16, devicePixelRatioF())));
    m_refresh->setIcon(QIcon(message_icons::pixmap(Symbol::refresh, secondaryText(this), 16, devicePixelRatioF())));
    m_markAll->setVisible(unread > 0);
    m_markAll->setToolTip(L(LocalizedString::markAllAsRead));
    m_markAll->setAccessibleName(L(LocalizedString::markAllAsRead));
    m_refresh->setToolTip(L(LocalizedString::checkForNewMessages));
    m_refresh->setAccessibleName(L(LocalizedString::checkForNewMessages));
    m_refresh->setVisible(!m_service.isLoading());
    m_refresh->setEnabled(!m_service.isLoading());
    m_spinner->setVisible(m_service.isLoading());
}

void MessagesWindow::rebuild()
{
    updateHeader();
    while (QLayoutItem* item = m_listLayout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    const QList<NotificationMessage>& messages = m_service.messages();
    if (!messages.isEmpty() || m_service.isLoading()) {
        for (const NotificationMessage& message : messages)
            m_listLayout->addWidget(makeCard(message));
    } else {
        m_listLayout->addWidget(makeEmptyState());
    }
    if (m_service.lastError())
        m_listLayout->addWidget(makeErrorBox(*m_service.lastError()));
    m_listLayout->addStretch(1);
}

QWidget* MessagesWindow::makeEmptyState()
{
    auto* box = new QWidget(m_list);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 100, 0, 100);
    column->setSpacing(16);
    QColor faint = secondaryText(this);
    faint.setAlphaF(0.6);
    auto* icon = iconLabel(Symbol::envelopeOpen, faint, 56, box);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    auto* text = plainLabel(L(LocalizedString::noMessages), box);
    text->setFont(scaledFont(this, 1.1, QFont::DemiBold));
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, secondaryText(this));
    text->setPalette(palette);
    column->addWidget(text, 0, Qt::AlignHCenter);
    return box;
}

QWidget* MessagesWindow::makeErrorBox(const QString& error)
{
    const QColor colour = red(this);
    auto* box = new RoundedBox(withAlpha(colour, 0.1), Qt::transparent, 8, m_list);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    row->addWidget(iconLabel(Symbol::warning, colour, 16, box), 0, Qt::AlignTop);
    auto* text = plainLabel(L(LocalizedString::messagesLoadFailed).arg(error), box);
    text->setWordWrap(true);
    text->setFont(scaledFont(this, 0.85));
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, colour);
    text->setPalette(palette);
    row->addWidget(text, 1);
    return box;
}

QWidget* MessagesWindow::makeCard(const NotificationMessage& message)
{
    const bool read = m_service.isRead(message.id);
    const bool expanded = m_expanded.value(message.id);
    const QColor tint = accent(this);
    const QColor fill = read ? palette().color(QPalette::Base) : withAlpha(tint, isDark(this) ? 0.12 : 0.05);
    const QColor outline = read ? palette().color(QPalette::Mid) : withAlpha(tint, 0.3);
    auto* card = new RoundedBox(fill, outline, 12, m_list);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    const QString id = message.id;
    auto* header = new ClickableRow([this, id] { toggleExpanded(id); }, card);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(18, 18, 18, 18);
    row->setSpacing(12);
    row->addWidget(new TypeIcon(look(message.type, this), header));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    auto* title = plainLabel(message.title, header);
    title->setFont(scaledFont(this, 1.0, read ? QFont::Normal : QFont::DemiBold));
    titleRow->addWidget(title);
    if (!read) {
        auto* dot = plainLabel(QStringLiteral("●"), header);
        dot->setFont(scaledFont(this, 0.6));
        QPalette palette = dot->palette();
        palette.setColor(QPalette::WindowText, tint);
        dot->setPalette(palette);
        titleRow->addWidget(dot);
    }
    titleRow->addStretch(1);
    texts->addLayout(titleRow);
    auto* date = plainLabel(czechRelativeDate(message.date, Clock::shared().now()), header);
    date->setFont(scaledFont(this, 0.85));
    QPalette datePalette = date->palette();
    datePalette.setColor(QPalette::WindowText, secondaryText(this));
    date->setPalette(datePalette);
    texts->addWidget(date);
    row->addLayout(texts, 1);

    auto* toggle = iconButton(read ? Symbol::envelopeBadge : Symbol::envelopeOpen, secondaryText(this), 16,
                              L(read ? LocalizedString::markAsUnread : LocalizedString::markAsRead), header);
    connect(toggle, &QToolButton::clicked, this, [this, id] {
        if (m_service.isRead(id))
            m_service.markAsUnread(id);
        else
            m_service.markAsRead(id);
    });
    row->addWidget(toggle);
    auto* remove = iconButton(Symbol::trash, red(this), 16, L(LocalizedString::deleteMessage), header);
    connect(remove, &QToolButton::clicked, this, [this, id] {
        m_expanded.remove(id);
        m_service.deleteMessage(id);
    });
    row->addWidget(remove);
    row->addWidget(iconLabel(expanded ? Symbol::chevronUp : Symbol::chevronDown, secondaryText(this), 14, header));
    column->addWidget(header);

    if (expanded) {
        auto* details = new QWidget(card);
        auto* detailColumn = new QVBoxLayout(details);
        detailColumn->setContentsMargins(18, 0, 18, 18);
        detailColumn->setSpacing(16);
        auto* line = new QFrame(details);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Plain);
        line->setForegroundRole(QPalette::Mid);
        detailColumn->addWidget(line);
        auto* body = plainLabel(message.message, details);
        body->setWordWrap(true);
        body->setTextInteractionFlags(Qt::TextSelectableByMouse);
        detailColumn->addWidget(body);
        auto* actions = new QHBoxLayout;
        actions->setSpacing(12);
        const std::pair<const std::optional<QString>*, const std::optional<QString>*> pairs[] = {
            { &message.actionURL, &message.actionLabel },
            { &message.actionURL2, &message.actionLabel2 },
        };
        for (const auto& [address, caption] : pairs) {
            const std::optional<QUrl> url = messageActionUrl(*address, *caption);
            if (!url)
                continue;
            auto* button = new QPushButton(details);
            // The caption as written: a QPushButton shows no markup, only & mnemonics.
            button->setText(QString(**caption).replace(QLatin1Char('&'), QStringLiteral("&&")));
            button->setIcon(QIcon(message_icons::pixmap(Symbol::external, Qt::white, 14, devicePixelRatioF())));
            button->setLayoutDirection(Qt::RightToLeft);
            button->setCursor(Qt::PointingHandCursor);
            button->setToolTip(url->toDisplayString());
            button->setStyleSheet(QStringLiteral("QPushButton { color: white; background: %1; border: none; border-radius: 8px;"
                                                 " padding: 10px 20px; font-weight: 500; }"
                                                 "QPushButton:hover { background: %2; }")
                                      .arg(tint.name(), tint.darker(115).name()));
            const QUrl target = *url;
            connect(button, &QPushButton::clicked, this, [target] { QDesktopServices::openUrl(target); });
            actions->addWidget(button);
        }
        actions->addStretch(1);
        detailColumn->addLayout(actions);
        column->addWidget(details);
    }
    return card;
}

} // namespace parlen
