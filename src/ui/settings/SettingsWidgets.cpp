#include "ui/settings/SettingsWidgets.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHash>
#include <QLineEdit>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <QPainterPath>
#include <QScreen>
#include <QScrollArea>
#include <QStyleOptionButton>
#include <QUrl>
#include <QVBoxLayout>

// The icons are compiled into this static library; registering them from here
// keeps the linker from dropping them.
static void registerSettingsIconResources()
{
    Q_INIT_RESOURCE(settings_icons);
}

namespace parlen {

// ---- text styles and colours ----

namespace AppFont {
QFont font(int pixelSize, QFont::Weight weight)
{
    QFont result = QApplication::font();
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    return result;
}

const QFont& caption()
{
    static const QFont value = font(11);
    return value;
}

const QFont& body()
{
    static const QFont value = font(13);
    return value;
}

const QFont& bodyMedium()
{
    static const QFont value = font(13, QFont::Medium);
    return value;
}

const QFont& title()
{
    static const QFont value = font(20, QFont::Bold);
    return value;
}

const QFont& largeTitle()
{
    static const QFont value = font(24, QFont::Bold);
    return value;
}
} // namespace AppFont

namespace AppColors {
QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(float(color.alphaF() * alpha));
    return color;
}

QColor accent(const QPalette& palette)
{
    return palette.color(QPalette::Active, QPalette::Highlight);
}

QColor label(const QPalette& palette)
{
    return palette.color(QPalette::Active, QPalette::WindowText);
}

QColor secondaryLabel(const QPalette& palette)
{
    return withAlpha(label(palette), 0.6);
}

QColor tertiaryLabel(const QPalette& palette)
{
    return withAlpha(label(palette), 0.4);
}

QColor separator(const QPalette& palette)
{
    return withAlpha(label(palette), 0.14);
}

QColor controlBackground(const QPalette& palette)
{
    return palette.color(QPalette::Active, QPalette::Base);
}

QColor hoverFill(const QPalette& palette)
{
    return withAlpha(label(palette), 0.06);
}

QColor orange()
{
    return QColor(255, 149, 0);
}

QColor red()
{
    return QColor(235, 64, 52);
}

QColor green()
{
    return QColor(52, 199, 89);
}

QColor blue()
{
    return QColor(10, 132, 255);
}
} // namespace AppColors

namespace {
class FieldLook : public QObject {
public:
    explicit FieldLook(QLineEdit* field) : QObject(field)
    {
        field->installEventFilter(this);
        apply(field);
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::ApplicationPaletteChange)
            apply(static_cast<QLineEdit*>(watched));
        return false;
    }

private:
    static void apply(QLineEdit* field)
    {
        const QPalette app = QApplication::palette(field);
        const QColor window = app.color(QPalette::Window);
        QPalette palette = field->palette();
        palette.setColor(QPalette::Base, window.lightness() < 128 ? window.lighter(130) : app.color(QPalette::Base));
        field->setPalette(palette);
    }
};
} // namespace

void setFieldLook(QLineEdit* field)
{
    new FieldLook(field);
}

QLabel* makeLabel(const QString& text, const QFont& font, QWidget* parent, QPalette::ColorRole role)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setForegroundRole(role);
    return label;
}

// ---- icons ----

namespace {
// Symbols with a standard meaning come from the desktop theme when it has them.
QString themeNameFor(const QString& name)
{
    static const QHash<QString, QString> names {
        { QStringLiteral("search"), QStringLiteral("edit-find-symbolic") },
        { QStringLiteral("clear"), QStringLiteral("edit-clear-symbolic") },
        { QStringLiteral("trash"), QStringLiteral("user-trash-symbolic") },
        { QStringLiteral("help"), QStringLiteral("help-browser-symbolic") },
        { QStringLiteral("eye"), QStringLiteral("view-reveal-symbolic") },
        { QStringLiteral("eye-slash"), QStringLiteral("view-conceal-symbolic") },
        { QStringLiteral("warning"), QStringLiteral("dialog-warning-symbolic") },
    };
    return names.value(name);
}
} // namespace

QIcon settingsIcon(const QString& name)
{
    static const bool registered = [] {
        registerSettingsIconResources();
        return true;
    }();
    (void)registered;
    const QString themeName = themeNameFor(name);
    if (!themeName.isEmpty() && QIcon::hasThemeIcon(themeName))
        return QIcon::fromTheme(themeName);
    // One icon per symbol: a new one reads and parses its file again each
    // time a page is drawn, and pages draw their symbols on every repaint.
    static QHash<QString, QIcon> made;
    auto icon = made.constFind(name);
    if (icon == made.constEnd())
        icon = made.insert(name, QIcon(QStringLiteral(":/icons/%1.svg").arg(name)));
    return *icon;
}

QPixmap tintedPixmap(const QIcon& icon, QSize size, const QColor& color, qreal devicePixelRatio)
{
    const QSize pixels = size * devicePixelRatio;
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        icon.paint(&painter, QRect(QPoint(0, 0), pixels));
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    image.setDevicePixelRatio(devicePixelRatio);
    return QPixmap::fromImage(image);
}

QColor resolveSymbolColor(const SymbolColor& color, const QPalette& palette)
{
    if (const auto* role = std::get_if<QPalette::ColorRole>(&color)) {
        if (*role == QPalette::PlaceholderText)
            return AppColors::secondaryLabel(palette);
        return palette.color(QPalette::Active, *role);
    }
    return std::get<QColor>(color);
}

namespace {
void drawSymbol(QPainter& painter, const QWidget* widget, const QString& iconName, int size, const QColor& color)
{
    const QRect target(QPoint((widget->width() - size) / 2, (widget->height() - size) / 2), QSize(size, size));
    painter.drawPixmap(target, tintedPixmap(settingsIcon(iconName), QSize(size, size), color, widget->devicePixelRatioF()));
}
} // namespace

SymbolView::SymbolView(const QString& iconName, int size, SymbolColor color, QWidget* parent)
    : QWidget(parent), m_iconName(iconName), m_size(size), m_color(color)
{
    setFixedSize(size, size);
}

void SymbolView::setIconName(const QString& name)
{
    m_iconName = name;
    update();
}

void SymbolView::setColor(SymbolColor color)
{
    m_color = color;
    update();
}

void SymbolView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    drawSymbol(painter, this, m_iconName, m_size, resolveSymbolColor(m_color, palette()));
}

SymbolButton::SymbolButton(const QString& iconName, int size, SymbolColor color, QWidget* parent)
    : QAbstractButton(parent), m_iconName(iconName), m_size(size), m_color(color)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    setFixedSize(sizeHint());
}

void SymbolButton::setIconName(const QString& name)
{
    m_iconName = name;
    update();
}

void SymbolButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor color = resolveSymbolColor(m_color, palette());
    if (!isEnabled())
        color = AppColors::withAlpha(color, 0.4);
    else if (isDown())
        color = AppColors::withAlpha(color, 0.7);
    drawSymbol(painter, this, m_iconName, m_size, color);
    if (hasFocus()) {
        painter.setPen(QPen(AppColors::accent(palette()), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
    }
}

// ---- page structure ----

SettingsPage::SettingsPage(const QString& title, int spacing, QWidget* parent) : QWidget(parent)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes to the page's controls (the area scrolls to the focused one),
    // not to the area itself, which would show no focus.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    auto* content = new QWidget(m_scroll);
    content->setObjectName(QStringLiteral("settingsPageContent"));
    m_stack = new QVBoxLayout(content);
    m_stack->setContentsMargins(24, 24, 24, 24);
    m_stack->setSpacing(spacing);
    m_title = makeLabel(title, AppFont::font(28, QFont::Bold), content);
    m_title->setAccessibleName(title);
    m_stack->addWidget(m_title);
    m_stack->addStretch(1);
    m_scroll->setWidget(content);
    // The page and its scrolling area take the window's colour, not the base colour of views.
    m_scroll->viewport()->setBackgroundRole(QPalette::Window);
    outer->addWidget(m_scroll);
}

void SettingsPage::addWidget(QWidget* widget)
{
    // Before the closing stretch.
    m_stack->insertWidget(m_stack->count() - 1, widget);
}

SettingsCard::SettingsCard(QWidget* parent, int radius) : QWidget(parent), m_layout(new QVBoxLayout(this)), m_radius(radius)
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
}

void SettingsCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF inner = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(AppColors::separator(palette()), 1));
    painter.setBrush(AppColors::controlBackground(palette()));
    painter.drawRoundedRect(inner, m_radius, m_radius);
}

SettingsGroup::SettingsGroup(const QString& title, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (!title.isEmpty()) {
        m_caption = makeLabel(title, AppFont::body(), this, QPalette::PlaceholderText);
        layout->addWidget(m_caption);
    }
    m_card = new SettingsCard(this);
    layout->addWidget(m_card);
    if (!title.isEmpty())
        setAccessibleName(title);
}

void SettingsGroup::addRow(QWidget* row)
{
    m_card->cardLayout()->addWidget(row);
}

void SettingsGroup::addDivider(int inset)
{
    m_card->cardLayout()->addWidget(new SettingsDivider(inset, inset, m_card));
}

SettingsRow::SettingsRow(const QString& title, QWidget* control, QWidget* parent)
    : QWidget(parent), m_title(makeLabel(title, AppFont::body(), this)), m_control(control)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 10, 16, 10);
    layout->addWidget(m_title);
    layout->addStretch(1);
    if (control) {
        control->setParent(this);
        layout->addWidget(control);
        if (control->accessibleName().isEmpty())
            control->setAccessibleName(title);
        // Screen readers on this desktop announce a list by its label
        // relation (a list's own name is its current value there).
        m_title->setBuddy(control);
        // A switch or a list inside a composed control (a sign and a
        // switch …) is named by the row too: screen readers announce it by
        // the row's label, not as a nameless switch.
        for (ToggleSwitch* toggle : control->findChildren<ToggleSwitch*>())
            if (toggle->accessibleName().isEmpty())
                toggle->setAccessibleName(title);
        for (QComboBox* list : control->findChildren<QComboBox*>())
            if (list->accessibleName().isEmpty())
                list->setAccessibleName(title);
    }
}

SettingsDivider::SettingsDivider(int leadingInset, int trailingInset, QWidget* parent)
    : QWidget(parent), m_leading(leadingInset), m_trailing(trailingInset)
{
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SettingsDivider::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(QRect(m_leading, 0, std::max(0, width() - m_leading - m_trailing), 1), AppColors::separator(palette()));
}

// ---- controls ----

ToggleSwitch::ToggleSwitch(QWidget* parent) : QCheckBox(parent)
{
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFixedSize(sizeHint());
}

void paintToggleSwitch(QPainter& painter, const QRectF& area, bool on, bool enabled, bool focused, const QPalette& pal)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = area.adjusted(1, 1, -1, -1);
    const qreal radius = track.height() / 2;
    QColor fill = on ? AppColors::accent(pal) : AppColors::withAlpha(AppColors::label(pal), 0.18);
    if (!enabled)
        fill = AppColors::withAlpha(fill, 0.45);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    const qreal knob = track.height() - 4;
    const qreal x = on ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(QColor(255, 255, 255));
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (focused) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(AppColors::withAlpha(AppColors::accent(pal), 0.6), 2));
        painter.drawRoundedRect(track.adjusted(-0.5, -0.5, 0.5, 0.5), radius, radius);
    }
    painter.restore();
}

void ToggleSwitch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintToggleSwitch(painter, QRectF(rect()), isChecked(), isEnabled(), hasFocus(), palette());
}

namespace {
// One segment of a SegmentedControl: a checkable button that draws the
// selected look (a raised plate) or nothing.
class SegmentButton : public QAbstractButton {
public:
    SegmentButton(const QString& text, QWidget* parent) : QAbstractButton(parent)
    {
        // One choice of several: announced as a radio button, not a push
        // button (set before anything asks for the accessible object).
        setAccessibleRole(this, QAccessible::RadioButton);
        setText(text);
        setCheckable(true);
        setFont(AppFont::body());
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        return QSize(metrics.horizontalAdvance(text()) + 20, metrics.height() + 8);
    }

protected:
    // A button of a group hands its Tab stop over to the focused one and
    // leaves the others to arrow keys, which skip buttons without a Tab
    // stop: in a group that may have no segment selected, that left the
    // other segments out of reach. Every segment keeps its own Tab stop.
    void focusInEvent(QFocusEvent* event) override { QWidget::focusInEvent(event); }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette& pal = palette();
        const QRectF plate = QRectF(rect()).adjusted(2, 2, -2, -2);
        if (isChecked()) {
            painter.setPen(QPen(AppColors::separator(pal), 0.5));
            painter.setBrush(AppColors::controlBackground(pal).lighter(pal.color(QPalette::Window).lightness() < 128 ? 180 : 100));
            painter.drawRoundedRect(plate, 5, 5);
        }
        if (hasFocus()) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(AppColors::withAlpha(AppColors::accent(pal), 0.6), 1.5));
            painter.drawRoundedRect(plate, 5, 5);
        }
        painter.setPen(AppColors::label(pal));
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};
} // namespace

SegmentedControl::SegmentedControl(QWidget* parent)
    : QWidget(parent), m_layout(new QHBoxLayout(this)), m_group(new QButtonGroup(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_group->setExclusive(false);
    connect(m_group, &QButtonGroup::idClicked, this, [this](int id) {
        for (QAbstractButton* button : m_group->buttons())
            button->setChecked(m_group->id(button) == id);
        emit valueChosen(m_values.value(id));
    });
}

void SegmentedControl::addSegment(const QString& text, const QVariant& value)
{
    auto* button = new SegmentButton(text, this);
    button->setAccessibleName(text);
    m_group->addButton(button, int(m_values.size()));
    m_values.append(value);
    m_layout->addWidget(button);
}

void SegmentedControl::setValue(const QVariant& value)
{
    const qsizetype index = m_values.indexOf(value);
    for (QAbstractButton* button : m_group->buttons())
        button->setChecked(m_group->id(button) == index);
}

std::optional<QVariant> SegmentedControl::value() const
{
    if (QAbstractButton* checked = m_group->checkedButton())
        return m_values.value(m_group->id(checked));
    for (QAbstractButton* button : m_group->buttons()) {
        if (button->isChecked())
            return m_values.value(m_group->id(button));
    }
    return std::nullopt;
}

QAbstractButton* SegmentedControl::segment(const QVariant& value) const
{
    return m_group->button(int(m_values.indexOf(value)));
}

void SegmentedControl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppColors::withAlpha(AppColors::label(palette()), 0.08));
    painter.drawRoundedRect(QRectF(rect()), 7, 7);
}

QString flagRegion(const QString& flagEmoji)
{
    const QList<uint> points = flagEmoji.toUcs4();
    constexpr uint first = 0x1F1E6; // REGIONAL INDICATOR SYMBOL LETTER A
    if (points.size() != 2)
        return {};
    QString region;
    for (uint point : points) {
        if (point < first || point > first + 25)
            return {};
        region += QChar(char16_t(u'A' + (point - first)));
    }
    return region;
}

bool hasColorEmojiFont()
{
    static const bool found = [] {
        for (const QString& family : QFontDatabase::families()) {
            if (family.contains(QLatin1String("Emoji"), Qt::CaseInsensitive))
                return true;
        }
        return false;
    }();
    return found;
}

QImage flagImage(const QString& region, QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal w = size.width(), h = size.height();
    const QColor white(255, 255, 255), red(0xD7, 0x14, 0x1A), blue(0x11, 0x45, 0x7E);
    if (region == QLatin1String("CZ")) {
        painter.fillRect(QRectF(0, 0, w, h / 2), white);
        painter.fillRect(QRectF(0, h / 2, w, h / 2), red);
        QPainterPath wedge;
        wedge.moveTo(0, 0);
        wedge.lineTo(w / 2, h / 2);
        wedge.lineTo(0, h);
        wedge.closeSubpath();
        painter.fillPath(wedge, blue);
    } else if (region == QLatin1String("SK")) {
        painter.fillRect(QRectF(0, 0, w, h / 3), white);
        painter.fillRect(QRectF(0, h / 3, w, h / 3), QColor(0x0B, 0x4E, 0xA2));
        painter.fillRect(QRectF(0, 2 * h / 3, w, h / 3 + 1), QColor(0xEE, 0x1C, 0x25));
        // The shield, simplified: red with a white cross, outlined in white.
        const QRectF shield(w * 0.18, h * 0.2, w * 0.3, h * 0.62);
        QPainterPath outline;
        outline.moveTo(shield.topLeft());
        outline.lineTo(shield.topRight());
        outline.lineTo(shield.right(), shield.top() + shield.height() * 0.6);
        outline.quadTo(shield.right(), shield.bottom(), shield.center().x(), shield.bottom());
        outline.quadTo(shield.left(), shield.bottom(), shield.left(), shield.top() + shield.height() * 0.6);
        outline.closeSubpath();
        painter.setPen(QPen(white, std::max(1.0, w / 40)));
        painter.setBrush(QColor(0xEE, 0x1C, 0x25));
        painter.drawPath(outline);
        painter.fillRect(QRectF(shield.center().x() - w * 0.02, shield.top() + h * 0.08, w * 0.04, shield.height() * 0.6), white);
        painter.fillRect(QRectF(shield.left() + w * 0.07, shield.top() + h * 0.2, shield.width() - w * 0.14, h * 0.05), white);
    } else if (region == QLatin1String("US")) {
        for (int stripe = 0; stripe < 13; ++stripe)
            painter.fillRect(QRectF(0, stripe * h / 13, w, h / 13 + 0.5), stripe % 2 ? white : QColor(0xB2, 0x22, 0x34));
        painter.fillRect(QRectF(0, 0, w * 0.4, h * 7 / 13), QColor(0x3C, 0x3B, 0x6E));
    } else {
        return {};
    }
    // A hairline keeps white parts apart from a white background.
    painter.setPen(QPen(QColor(0, 0, 0, 60), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(0.5, 0.5, w - 1, h - 1));
    return image;
}

LanguageChip::LanguageChip(const QString& flag, const QString& name, QWidget* parent)
    : QAbstractButton(parent), m_flag(flag), m_name(name)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    setAccessibleName(name);
    setText(name);
}

QSize LanguageChip::sizeHint() const
{
    const QFontMetrics flagMetrics(AppFont::font(14));
    const QFontMetrics nameMetrics(AppFont::font(12, QFont::Medium));
    const int flagWidth = hasColorEmojiFont() ? flagMetrics.horizontalAdvance(m_flag) : 20;
    const int width = 8 + flagWidth + 4 + nameMetrics.horizontalAdvance(m_name) + 8;
    const int height = std::max(flagMetrics.height(), nameMetrics.height()) + 10;
    return QSize(width, height);
}

void LanguageChip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QColor accent = AppColors::accent(pal);
    const bool selected = isChecked();
    const QRectF shape = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    QColor fill = Qt::transparent;
    if (selected)
        fill = AppColors::withAlpha(accent, 0.15);
    else if (underMouse())
        fill = AppColors::hoverFill(pal);
    painter.setBrush(fill);
    painter.setPen(selected ? QPen(accent, 1.5) : QPen(AppColors::separator(pal), 0.5));
    painter.drawRoundedRect(shape, 6, 6);
    if (hasFocus()) {
        // A selected chip already has the accent outline: its focus is a second ring inside it.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(selected ? accent : AppColors::withAlpha(accent, 0.6), 1.5));
        painter.drawRoundedRect(selected ? shape.adjusted(2.5, 2.5, -2.5, -2.5) : shape, selected ? 4 : 6, selected ? 4 : 6);
    }

    const QFont flagFont = AppFont::font(14);
    const QFont nameFont = AppFont::font(12, selected ? QFont::Medium : QFont::Normal);
    // Without an emoji font the regional letters would show as boxes: our own flag instead.
    const bool emoji = hasColorEmojiFont();
    const int flagWidth = emoji ? QFontMetrics(flagFont).horizontalAdvance(m_flag) : 20;
    painter.setPen(selected ? accent : AppColors::label(pal));
    if (emoji) {
        painter.setFont(flagFont);
        painter.drawText(QRect(8, 0, flagWidth, height()), Qt::AlignVCenter | Qt::AlignLeft, m_flag);
    } else {
        const qreal ratio = devicePixelRatioF();
        QImage flag = flagImage(flagRegion(m_flag), QSize(qRound(20 * ratio), qRound(14 * ratio)));
        flag.setDevicePixelRatio(ratio);
        painter.drawImage(QPointF(8, (height() - 14) / 2.0), flag);
    }
    painter.setFont(nameFont);
    painter.drawText(QRect(8 + flagWidth + 4, 0, width() - flagWidth - 20, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     m_name);
}

ApiKeyRow::ApiKeyRow(const QString& title, const QString& helpUrl, const QString& helpText, QWidget* parent)
    : SettingsRow(title, new QWidget, parent), m_helpUrl(helpUrl)
{
    QWidget* box = control();
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    m_field = new QLineEdit(box);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    m_field->setFont(mono);
    m_field->setFixedWidth(180);
    m_field->setEchoMode(QLineEdit::Password);
    setFieldLook(m_field);
    m_field->setAccessibleName(title);
    // Keys are never offered to input methods' dictionaries or completion.
    m_field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    m_showButton = new SymbolButton(QStringLiteral("eye"), 14, QPalette::PlaceholderText, box);
    m_helpButton = new SymbolButton(QStringLiteral("help"), 14, QPalette::Highlight, box);
    m_helpButton->setToolTip(helpText);
    m_helpButton->setAccessibleName(helpText);
    layout->addWidget(m_field);
    layout->addWidget(m_showButton);
    layout->addWidget(m_helpButton);
    setShowKey(false);
    connect(m_field, &QLineEdit::textEdited, this, &ApiKeyRow::keyEdited);
    connect(m_showButton, &QAbstractButton::clicked, this, [this] {
        setShowKey(!m_showKey);
        emit showKeyToggled(m_showKey);
    });
    connect(m_helpButton, &QAbstractButton::clicked, this, &ApiKeyRow::openHelp);
}

QString ApiKeyRow::key() const
{
    return m_field->text();
}

void ApiKeyRow::setKey(const QString& key)
{
    if (m_field->text() != key)
        m_field->setText(key);
}

void ApiKeyRow::setShowKey(bool show)
{
    m_showKey = show;
    m_field->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
    m_showButton->setIconName(show ? QStringLiteral("eye-slash") : QStringLiteral("eye"));
    m_showButton->setAccessibleName(show ? L(LocalizedString::hideKey) : L(LocalizedString::showKey));
}

void ApiKeyRow::openHelp()
{
    const QUrl url(m_helpUrl, QUrl::StrictMode);
    if (m_helpUrl.isEmpty() || !url.isValid() || url.scheme().isEmpty())
        return;
    QDesktopServices::openUrl(url);
}

PrimaryButton::PrimaryButton(const QString& text, QWidget* parent) : QPushButton(text, parent)
{
    setFont(AppFont::bodyMedium());
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize PrimaryButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int symbol = icon().isNull() ? 0 : 12 + 6;
    return QSize(metrics.horizontalAdvance(text()) + symbol + 32, metrics.height() + 20);
}

QColor PrimaryButton::plateColor() const
{
    const QColor accent = AppColors::accent(palette());
    // Disabled, it loses its colour: a faded accent plate still looks like a
    // button to press, on a dark window most of all.
    if (!isEnabled())
        return AppColors::withAlpha(palette().color(QPalette::Active, QPalette::WindowText), 0.12);
    if (isDown() || underMouse())
        return AppColors::withAlpha(accent, 0.8);
    return accent;
}

void PrimaryButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF plate = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (isDown()) {
        const QPointF centre = plate.center();
        plate.setSize(plate.size() * 0.98);
        plate.moveCenter(centre);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(plateColor());
    painter.drawRoundedRect(plate, 6, 6);
    if (hasFocus()) {
        // Where the keyboard is: a white ring inside the plate.
        painter.setPen(QPen(QColor(Qt::white), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(plate.adjusted(2.5, 2.5, -2.5, -2.5), 4, 4);
    }
    painter.setPen(isEnabled() ? QColor(Qt::white)
                               : AppColors::withAlpha(palette().color(QPalette::Active, QPalette::WindowText), 0.45));
    painter.setFont(font());
    if (icon().isNull()) {
        painter.drawText(plate, Qt::AlignCenter, text());
        return;
    }
    // The symbol (given already tinted), 6 px, then the text, centred together.
    const int symbol = 12;
    const qreal textWidth = QFontMetricsF(font()).horizontalAdvance(text());
    const qreal left = plate.center().x() - (symbol + 6 + textWidth) / 2;
    painter.setOpacity(isEnabled() ? 1.0 : 0.66);
    icon().paint(&painter, QRect(int(std::round(left)), int(std::round(plate.center().y() - symbol / 2.0)), symbol, symbol));
    painter.setOpacity(1.0);
    painter.drawText(QRectF(left + symbol + 6, plate.top(), textWidth + 1, plate.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     text());
}

// ---- version ----

QString appVersionFrom(const std::optional<QVariant>& value)
{
    if (value && value->typeId() == QMetaType::QString)
        return value->toString();
    return QStringLiteral("1.0.0");
}

QString appVersion()
{
    const QString version = FileLogger::versionString();
    return appVersionFrom(version == QLatin1String("?") ? std::nullopt : std::optional<QVariant>(version));
}

QRect fittedWindowGeometry(QSize wanted, QSize minimum, QMargins frame, const QRect& available)
{
    const QSize room(available.width() - frame.left() - frame.right(), available.height() - frame.top() - frame.bottom());
    const QSize size = wanted.boundedTo(room).expandedTo(minimum);
    QRect outer(QPoint(), QSize(size.width() + frame.left() + frame.right(), size.height() + frame.top() + frame.bottom()));
    outer.moveCenter(available.center());
    // A frame larger than the screen keeps its title bar and left edge visible.
    outer.moveLeft(std::max(outer.left(), available.left()));
    outer.moveTop(std::max(outer.top(), available.top()));
    return QRect(outer.left() + frame.left(), outer.top() + frame.top(), size.width(), size.height());
}

void fitWindowToScreen(QWidget* window, const QScreen* screen)
{
    if (!window || !screen)
        return;
    QMargins frame(window->geometry().left() - window->frameGeometry().left(),
                   window->geometry().top() - window->frameGeometry().top(),
                   window->frameGeometry().right() - window->geometry().right(),
                   window->frameGeometry().bottom() - window->geometry().bottom());
    // Not framed yet: room for a usual title bar and border.
    if (frame.isNull())
        frame = QMargins(4, 40, 4, 4);
    const QRect fitted = fittedWindowGeometry(window->size(), window->minimumSize(), frame, screen->availableGeometry());
    if (fitted.size() != window->size())
        window->resize(fitted.size());
    window->move(fitted.left() - frame.left(), fitted.top() - frame.top());
}

namespace {
constexpr const char* accessibleRoleProperty = "parlenAccessibleRole";

// A button as a screen reader should see it: its role, its name, whether it
// is checked (a selected tab), and the press action.
class RoleButtonAccessible : public QAccessibleWidget {
public:
    RoleButtonAccessible(QAbstractButton* button, QAccessible::Role role) : QAccessibleWidget(button, role) { }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name) {
            const QString name = button()->accessibleName();
            return name.isEmpty() ? button()->text() : name;
        }
        return QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        if (button()->isCheckable()) {
            state.checkable = true;
            state.checked = button()->isChecked();
            state.selectable = role() == QAccessible::PageTab;
            state.selected = role() == QAccessible::PageTab && button()->isChecked();
        }
        return state;
    }
    QStringList actionNames() const override { return { QAccessibleActionInterface::pressAction() }; }
    void doAction(const QString& action) override
    {
        if (action == QAccessibleActionInterface::pressAction())
            button()->click();
    }

private:
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

QAccessibleInterface* roleButtonFactory(const QString&, QObject* object)
{
    auto* button = qobject_cast<QAbstractButton*>(object);
    if (!button)
        return nullptr;
    const QVariant role = button->property(accessibleRoleProperty);
    return role.isValid() ? new RoleButtonAccessible(button, QAccessible::Role(role.toInt())) : nullptr;
}
} // namespace

void setAccessibleRole(QAbstractButton* button, QAccessible::Role role)
{
    static const bool installed = [] {
        QAccessible::installFactory(roleButtonFactory);
        return true;
    }();
    (void)installed;
    button->setProperty(accessibleRoleProperty, int(role));
}

} // namespace parlen
