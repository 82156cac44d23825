#include "ui/settings/AboutWidgets.h"

#include "core/localization/LocalizationManager.h"
#include "core/localization/LocalizedNumbers.h"
#include "core/system/UpdateService.h"
#include "messages/CommunityStatsClient.h"
#include "ui/settings/SettingsWidgets.h"

#include <QDesktopServices>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace parlen {

// ---- contacts ----

MakerContacts MakerContacts::configured()
{
    return MakerContacts {
        QStringLiteral(PARLEN_MAKER_NAME).trimmed(),
        QStringLiteral(PARLEN_MAKER_EMAIL).trimmed(),
        QStringLiteral(PARLEN_MAKER_PHONE).trimmed(),
        QStringLiteral(PARLEN_MAKER_WEB_URL).trimmed(),
        QStringLiteral(PARLEN_MAKER_PROFILE_URL).trimmed(),
        QStringLiteral(PARLEN_MAKER_PROFILE_NETWORK).trimmed(),
    };
}

QUrl contactAddress(const QString& prefix, const QString& text)
{
    if (text.trimmed().isEmpty())
        return {};
    QString spelled = prefix + text.trimmed();
    if (prefix == QLatin1String("tel:"))
        spelled.remove(QLatin1Char(' '));
    const QUrl url(spelled, QUrl::StrictMode);
    if (!url.isValid())
        return {};
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("https") && !url.host().isEmpty())
        return url;
    if (scheme == QLatin1String("mailto") && url.path().contains(QLatin1Char('@')))
        return url;
    if (scheme == QLatin1String("tel") && !url.path().isEmpty())
        return url;
    return {};
}

void openContactAddress(const QUrl& address)
{
    if (!address.isEmpty())
        QDesktopServices::openUrl(address);
}

// ---- numbers ----

QString formatCompactCount(qint64 count)
{
    if (count >= 1'000'000)
        return decimalText(double(count) / 1'000'000.0, 1) + QLatin1Char('M');
    if (count >= 1'000)
        return decimalText(double(count) / 1'000.0, 1) + QLatin1Char('K');
    return QString::number(count);
}

QString communityHoursText(double hours)
{
    // A value that is not a number takes the first form too.
    return decimalText(hours, hours >= 1.0 ? 0 : 1);
}

// ---- labels ----

ToneLabel::ToneLabel(const QString& text, const QFont& font, qreal alpha, QWidget* parent)
    : QLabel(text, parent), m_alpha(alpha)
{
    setTextFormat(Qt::PlainText);
    setFont(font);
}

QColor ToneLabel::toneColor() const
{
    return AppColors::withAlpha(AppColors::label(palette()), m_alpha);
}

void ToneLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(toneColor());
    painter.setFont(font());
    painter.drawText(contentsRect(), int(alignment()) | (wordWrap() ? Qt::TextWordWrap : 0), text());
}

// ---- contact buttons ----

ContactIconButton::ContactIconButton(const QString& iconName, const QString& tooltip, QWidget* parent)
    : QAbstractButton(parent), m_iconName(iconName), m_animation(new QVariantAnimation(this))
{
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    setFixedSize(sizeHint());
    m_animation->setDuration(150);
    m_animation->setEasingCurve(QEasingCurve::OutQuad);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_progress = value.toReal();
        update();
    });
}

void ContactIconButton::setHovered(bool hovered)
{
    if (m_hovered == hovered)
        return;
    m_hovered = hovered;
    m_animation->stop();
    m_animation->setStartValue(m_progress);
    m_animation->setEndValue(hovered ? 1.0 : 0.0);
    m_animation->start();
}

void ContactIconButton::enterEvent(QEnterEvent* event)
{
    QAbstractButton::enterEvent(event);
    setHovered(true);
}

void ContactIconButton::leaveEvent(QEvent* event)
{
    QAbstractButton::leaveEvent(event);
    setHovered(false);
}

namespace {
QColor blend(const QColor& from, const QColor& to, qreal amount)
{
    const auto mix = [amount](float a, float b) { return a + (b - a) * float(amount); };
    return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()), mix(from.blueF(), to.blueF()),
                            mix(from.alphaF(), to.alphaF()));
}
} // namespace

void ContactIconButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QPointF centre = QRectF(rect()).center();
    painter.translate(centre);
    painter.scale(scale(), scale());
    painter.translate(-centre);
    if (m_progress > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::withAlpha(AppColors::accent(pal), 0.12 * m_progress));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(AppColors::withAlpha(AppColors::accent(pal), 0.6), 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
    const QColor color = blend(AppColors::secondaryLabel(pal), AppColors::label(pal), m_progress);
    constexpr int symbol = 18;
    const QRect target((width() - symbol) / 2, (height() - symbol) / 2, symbol, symbol);
    painter.drawPixmap(target, tintedPixmap(settingsIcon(m_iconName), target.size(), color, devicePixelRatioF()));
}

QWidget* makeContactRow(const MakerContacts& contacts, const QString& webTooltip, int spacing, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("contactRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    struct Contact {
        const char* objectName;
        const char* icon;
        QString tooltip;
        QUrl address;
    };
    const Contact all[] {
        { "emailButton", "envelope", QStringLiteral("E-mail"), contactAddress(QStringLiteral("mailto:"), contacts.email) },
        { "phoneButton", "phone", QStringLiteral("Telefon"), contactAddress(QStringLiteral("tel:"), contacts.phone) },
        { "webButton", "globe", webTooltip, contactAddress(QString(), contacts.webUrl) },
        { "profileButton", "person-square",
          contacts.profileNetwork.isEmpty() ? QStringLiteral("Profil") : contacts.profileNetwork,
          contactAddress(QString(), contacts.profileUrl) },
    };
    int shown = 0;
    for (const Contact& contact : all) {
        if (contact.address.isEmpty())
            continue;
        auto* button = new ContactIconButton(QString::fromLatin1(contact.icon), contact.tooltip, row);
        button->setObjectName(QString::fromLatin1(contact.objectName));
        QObject::connect(button, &QAbstractButton::clicked, button, [address = contact.address] { openContactAddress(address); });
        layout->addWidget(button);
        ++shown;
    }
    row->setVisible(shown > 0);
    return row;
}

QWidget* makeMadeWithLine(const MakerContacts& contacts, const QFont& font, QFont::Weight nameWeight, qreal alpha,
                          int heartSize, SymbolColor heartColor, QWidget* parent)
{
    auto* line = new QWidget(parent);
    line->setObjectName(QStringLiteral("madeWithLine"));
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(new ToneLabel(L(LocalizedString::withLovePrefix), font, alpha, line));
    auto* heart = new SymbolView(QStringLiteral("heart-fill"), heartSize, heartColor, line);
    layout->addWidget(heart, 0, Qt::AlignVCenter);
    layout->addWidget(new ToneLabel(L(LocalizedString::createdBy), font, alpha, line));
    QFont nameFont = font;
    nameFont.setWeight(nameWeight);
    auto* name = new ToneLabel(contacts.name, nameFont, alpha, line);
    name->setObjectName(QStringLiteral("makerName"));
    layout->addWidget(name);
    line->setVisible(!contacts.name.isEmpty());
    return line;
}

// ---- community totals ----

CommunityStatItem::CommunityStatItem(const QString& value, const QString& label, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    QFont figure = AppFont::font(18, QFont::Bold);
    figure.setStyleHint(QFont::SansSerif);
    m_value = makeLabel(value, figure, this);
    m_value->setObjectName(QStringLiteral("statValue"));
    m_value->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_value);
    auto* caption = new ToneLabel(label, AppFont::font(11), 0.6, this);
    caption->setAlignment(Qt::AlignCenter);
    layout->addWidget(caption);
    setMinimumWidth(60);
}

void CommunityStatItem::setValue(const QString& value)
{
    m_value->setText(value);
}

void followCommunityTotals(QWidget* box, CommunityStatItem* words, CommunityStatItem* hours)
{
    const auto show = [box, words, hours] {
        const CommunityStatsClient* client = CommunityStatsClient::instance();
        const qint64 wordCount = client ? client->communityWords() : 0;
        words->setValue(formatCompactCount(wordCount));
        hours->setValue(communityHoursText(client ? client->communityHours() : 0));
        box->setVisible(wordCount > 0);
    };
    if (CommunityStatsClient* client = CommunityStatsClient::instance())
        QObject::connect(client, &CommunityStatsClient::communityStatsChanged, box, show);
    show();
}

void fetchCommunityTotals()
{
    if (CommunityStatsClient* client = CommunityStatsClient::instance())
        client->fetchCommunityStats();
}

// ---- update check ----

UpdateCheckButton::UpdateCheckButton(const QFont& font, bool plated, QWidget* parent)
    : QAbstractButton(parent), m_plated(plated)
{
    setObjectName(QStringLiteral("updateCheckButton"));
    setText(L(LocalizedString::checkForUpdates));
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    UpdateService& updates = UpdateService::shared();
    if (!updates.isFeedConfigured()) {
        // A greyed-out button alone would not say why nothing can be checked.
        setText(L(LocalizedString::updatesThroughPackageManager));
        setToolTip(L(LocalizedString::updatesDisabledInBuild));
        setAccessibleDescription(toolTip());
    }
    setAccessibleName(text());
    setEnabled(updates.canCheckForUpdates());
    connect(&updates, &UpdateService::canCheckForUpdatesChanged, this,
            [this] { setEnabled(UpdateService::shared().canCheckForUpdates()); });
    connect(this, &QAbstractButton::clicked, this, [] { UpdateService::shared().checkForUpdates(); });
}

QSize UpdateCheckButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int textWidth = metrics.horizontalAdvance(text());
    if (!m_plated)
        return QSize(textWidth + 4, metrics.height() + 4);
    return QSize(textWidth + 11 + 6 + 24, metrics.height() + 12);
}

void UpdateCheckButton::enterEvent(QEnterEvent* event)
{
    QAbstractButton::enterEvent(event);
    m_hovered = true;
    update();
}

void UpdateCheckButton::leaveEvent(QEvent* event)
{
    QAbstractButton::leaveEvent(event);
    m_hovered = false;
    update();
}

void UpdateCheckButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const bool lit = m_hovered && isEnabled();
    QColor color = lit ? AppColors::label(pal) : AppColors::secondaryLabel(pal);
    if (!isEnabled())
        color = AppColors::tertiaryLabel(pal);
    if (m_plated && lit) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::controlBackground(pal));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(AppColors::withAlpha(AppColors::accent(pal), 0.6), 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
    QRect textArea = rect();
    if (m_plated) {
        constexpr int symbol = 11;
        const QFontMetrics metrics(font());
        const int contentWidth = symbol + 6 + metrics.horizontalAdvance(text());
        const int left = (width() - contentWidth) / 2;
        const QRect target(left, (height() - symbol) / 2, symbol, symbol);
        painter.drawPixmap(target, tintedPixmap(settingsIcon(QStringLiteral("refresh")), target.size(), color, devicePixelRatioF()));
        textArea = QRect(left + symbol + 6, 0, width() - left - symbol - 6, height());
        painter.setPen(color);
        painter.setFont(font());
        painter.drawText(textArea, Qt::AlignVCenter | Qt::AlignLeft, text());
        return;
    }
    painter.setPen(color);
    painter.setFont(font());
    painter.drawText(textArea, Qt::AlignCenter, text());
}

} // namespace parlen
