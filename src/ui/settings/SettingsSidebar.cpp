#include "ui/settings/SettingsSidebar.h"

#include "ui/settings/SettingsWidgets.h"

#include "core/localization/LocalizationManager.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QEvent>
#include <QPainter>

namespace parlen {

SidebarItem::SidebarItem(const QString& iconName, const QString& title, QWidget* parent)
    : QAbstractButton(parent), m_iconName(iconName)
{
    setCheckable(true);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Announced as the tab of a page, the selected one as selected.
    setAccessibleRole(this, QAccessible::PageTab);
    setTitle(title);
}

void SidebarItem::setTitle(const QString& title)
{
    setText(title);
    setAccessibleName(title);
    update();
}

void SidebarItem::setBadgeCount(std::optional<int> count)
{
    m_badgeCount = count;
    update();
}

QSize SidebarItem::sizeHint() const
{
    const int line = std::max(QFontMetrics(AppFont::bodyMedium()).height(), 20);
    return QSize(180, line + 12);
}

void SidebarItem::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const bool selected = isChecked();
    const QColor accent = AppColors::accent(pal);
    if (selected || underMouse()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(selected ? accent : AppColors::hoverFill(pal));
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    if (hasFocus()) {
        // On the accent fill of the selected entry the ring is drawn in white.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(selected ? QColor(255, 255, 255, 230) : AppColors::withAlpha(accent, 0.6), 1.5));
        const qreal inset = selected ? 2.25 : 0.75;
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 6 - (inset - 0.75), 6 - (inset - 0.75));
    }
    const QColor foreground = selected ? QColor(Qt::white) : AppColors::secondaryLabel(pal);
    // Symbol in a 20 px column, 8 px from the edge.
    const int symbol = 16;
    const QRect symbolRect(8 + (20 - symbol) / 2, (height() - symbol) / 2, symbol, symbol);
    painter.drawPixmap(symbolRect, tintedPixmap(settingsIcon(m_iconName), symbolRect.size(), foreground, devicePixelRatioF()));

    int right = width() - 8;
    if (m_badgeCount && *m_badgeCount >= 1) {
        const QFont badgeFont = AppFont::font(11, QFont::DemiBold);
        const QString count = QString::number(*m_badgeCount);
        const QFontMetrics metrics(badgeFont);
        const QRectF badge(right - metrics.horizontalAdvance(count) - 12, (height() - metrics.height() - 4) / 2.0,
                           metrics.horizontalAdvance(count) + 12, metrics.height() + 4);
        painter.setPen(Qt::NoPen);
        painter.setBrush(selected ? QColor(Qt::white) : accent);
        painter.drawRoundedRect(badge, badge.height() / 2, badge.height() / 2);
        painter.setPen(selected ? accent : QColor(Qt::white));
        painter.setFont(badgeFont);
        painter.drawText(badge, Qt::AlignCenter, count);
        right = int(badge.left()) - 6;
    }
    painter.setPen(foreground);
    painter.setFont(selected ? AppFont::bodyMedium() : AppFont::body());
    const QRect textRect(8 + 20 + 8, 0, right - 36, height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     painter.fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
}

SettingsSearchField::SettingsSearchField(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(4);
    layout->addWidget(new SymbolView(QStringLiteral("search"), 12, QPalette::PlaceholderText, this));
    m_edit = new QLineEdit(this);
    m_edit->setFrame(false);
    m_edit->setFont(AppFont::body());
    m_edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    // The field's own background is the rounded plate drawn below.
    QPalette editPalette = m_edit->palette();
    editPalette.setColor(QPalette::Base, Qt::transparent);
    m_edit->setPalette(editPalette);
    layout->addWidget(m_edit, 1);
    m_clear = new SymbolButton(QStringLiteral("clear"), 12, QPalette::PlaceholderText, this);
    m_clear->setAccessibleName(L(LocalizedString::clearSearch));
    m_clear->setFocusPolicy(Qt::NoFocus);
    m_clear->hide();
    layout->addWidget(m_clear);
    connect(m_edit, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_clear->setVisible(!text.isEmpty());
        emit textChanged(text);
    });
    connect(m_clear, &QAbstractButton::clicked, this, [this] { m_edit->clear(); });
    setFocusProxy(m_edit);
    // The outline shows where the keyboard focus is.
    m_edit->installEventFilter(this);
}

bool SettingsSearchField::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    return QWidget::eventFilter(watched, event);
}

QString SettingsSearchField::text() const
{
    return m_edit->text();
}

void SettingsSearchField::setText(const QString& text)
{
    m_edit->setText(text);
}

void SettingsSearchField::setPlaceholder(const QString& placeholder)
{
    m_edit->setPlaceholderText(placeholder);
    m_edit->setAccessibleName(placeholder);
}

void SettingsSearchField::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    painter.setBrush(AppColors::controlBackground(pal));
    painter.setPen(QPen(m_edit->hasFocus() ? AppColors::withAlpha(AppColors::accent(pal), 0.8) : AppColors::separator(pal),
                        m_edit->hasFocus() ? 1.5 : 1));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 6, 6);
}

} // namespace parlen
