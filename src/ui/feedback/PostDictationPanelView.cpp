#include "ui/feedback/PostDictationPanelView.h"

#include "ui/feedback/FeedbackAnimation.h"
#include "ui/feedback/FeedbackStyle.h"
#include "ui/feedback/SymbolIcons.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace parlen {

// ---- view model ----

void PostDictationViewModel::setShowPresetPicker(bool value)
{
    if (value == m_showPresetPicker)
        return;
    m_showPresetPicker = value;
    emit showPresetPickerChanged(value);
}

void PostDictationViewModel::setIsReformatting(bool value)
{
    if (value == m_isReformatting)
        return;
    m_isReformatting = value;
    emit isReformattingChanged(value);
}

void PostDictationViewModel::setSelectedIndex(qint64 value)
{
    if (value == m_selectedIndex)
        return;
    m_selectedIndex = value;
    emit selectedIndexChanged(value);
}

namespace {

QColor selectionFill()
{
    return withOpacity(FeedbackColors::current().accent, 0.2);
}

// Text at 50 % of the tertiary look for a dimmed button.
QColor dimmed(const FeedbackColors& colors)
{
    return withOpacity(colors.secondaryLabel, 0.5 * 0.6);
}

void fillRounded(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(rect, radius, radius);
}

constexpr int buttonSymbol = 13; // an 11-point symbol
constexpr int buttonGap = 4;
constexpr int buttonPaddingX = 8;
constexpr int buttonPaddingY = 6;

constexpr int rowColumn = 14;
constexpr int rowGap = 6;
constexpr int rowPaddingX = 8;
constexpr int rowPaddingY = 4;
constexpr int rowSymbol = 12; // a 10-point symbol

QFont numberFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(10);
    font.setWeight(QFont::Medium);
    return font;
}

// A small indeterminate progress indicator: an arc going round.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent) : QWidget(parent)
    {
        setFixedSize(14, 14);
        if (motionAllowed()) {
            m_loop.start(Milliseconds(900), QEasingCurve(QEasingCurve::Linear), false, this, [this](double t) {
                m_angle = t * 360.0;
                update();
            });
        }
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const FeedbackColors colors = FeedbackColors::current();
        const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
        painter.setPen(QPen(withOpacity(colors.secondaryLabel, 0.3), 2));
        painter.drawEllipse(ring);
        painter.setPen(QPen(colors.label, 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawArc(ring, int(-m_angle * 16), 100 * 16);
    }

private:
    Loop m_loop;
    double m_angle = 0;
};

QWidget* divider(QWidget* parent, bool vertical)
{
    auto* line = new QWidget(parent);
    if (vertical)
        line->setFixedSize(1, 16);
    else
        line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, withOpacity(FeedbackColors::current().secondaryLabel, 0.35));
    line->setPalette(palette);
    return line;
}

} // namespace

// ---- button ----

PanelButton::PanelButton(const QString& icon, const QString& title, QWidget* parent)
    : QAbstractButton(parent), m_icon(icon)
{
    setText(title);
    setAccessibleName(title);
    setFont(feedbackFont(11, QFont::Medium));
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
}

void PanelButton::setSelected(bool selected)
{
    if (selected == m_selected)
        return;
    m_selected = selected;
    update();
}

void PanelButton::setDisabledLook(bool disabled)
{
    if (disabled == m_disabled)
        return;
    m_disabled = disabled;
    update();
}

QSize PanelButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    return { 2 * buttonPaddingX + buttonSymbol + buttonGap + metrics.horizontalAdvance(text()),
             2 * buttonPaddingY + std::max(metrics.height(), buttonSymbol) };
}

void PanelButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const FeedbackColors colors = FeedbackColors::current();
    if (m_selected && !m_disabled)
        fillRounded(painter, QRectF(rect()), 5, selectionFill());
    else if (isDown() && !m_disabled)
        fillRounded(painter, QRectF(rect()), 5, withOpacity(colors.accent, 0.12));
    const QColor ink = m_disabled ? dimmed(colors) : colors.label;
    int x = buttonPaddingX;
    paintSymbol(painter, QRectF(x, (height() - buttonSymbol) / 2.0, buttonSymbol, buttonSymbol), m_icon, ink);
    x += buttonSymbol + buttonGap;
    painter.setPen(ink);
    painter.setFont(font());
    painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
}

// ---- picker row ----

PresetPickerRow::PresetPickerRow(const Preset& preset, std::optional<int> number, QWidget* parent)
    : QAbstractButton(parent), m_icon(preset.icon), m_number(number)
{
    setText(preset.name);
    setAccessibleName(number ? QStringLiteral("%1 %2").arg(*number).arg(preset.name) : preset.name);
    setFont(feedbackFont(11));
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
}

void PresetPickerRow::setSelected(bool selected)
{
    if (selected == m_selected)
        return;
    m_selected = selected;
    update();
}

QSize PresetPickerRow::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int number = m_number ? rowColumn + rowGap : 0;
    return { 2 * rowPaddingX + number + rowColumn + rowGap + std::min(metrics.horizontalAdvance(text()), 220),
             2 * rowPaddingY + std::max(metrics.height(), rowSymbol) };
}

QSize PresetPickerRow::minimumSizeHint() const
{
    return { 2 * rowPaddingX + 2 * (rowColumn + rowGap) + 40, sizeHint().height() };
}

void PresetPickerRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const FeedbackColors colors = FeedbackColors::current();
    if (m_selected)
        fillRounded(painter, QRectF(rect()), 4, selectionFill());
    else if (underMouse() || isDown())
        fillRounded(painter, QRectF(rect()), 4, withOpacity(colors.accent, 0.1));
    int x = rowPaddingX;
    const QRect column(0, 0, rowColumn, height());
    if (m_number) {
        painter.setPen(colors.secondaryLabel);
        painter.setFont(numberFont());
        painter.drawText(column.translated(x, 0), Qt::AlignCenter, QString::number(*m_number));
        x += rowColumn + rowGap;
    }
    paintSymbol(painter, QRectF(x + (rowColumn - rowSymbol) / 2.0, (height() - rowSymbol) / 2.0, rowSymbol, rowSymbol),
                m_icon, colors.label);
    x += rowColumn + rowGap;
    painter.setPen(colors.label);
    painter.setFont(font());
    const QFontMetrics metrics(font());
    const int available = width() - x - rowPaddingX;
    painter.drawText(QRect(x, 0, available, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                     metrics.elidedText(text(), Qt::ElideRight, available));
}

// ---- view ----

PostDictationPanelView::PostDictationPanelView(PostDictationViewModel* viewModel, PostDictationViewContent content,
                                               QWidget* parent)
    : QWidget(parent), m_model(viewModel), m_content(std::move(content))
{
    const FeedbackColors colors = FeedbackColors::current();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->setSizeConstraint(QLayout::SetFixedSize);

    // Busy row.
    m_progressRow = new QWidget(this);
    auto* progress = new QHBoxLayout(m_progressRow);
    progress->setContentsMargins(12, 8, 12, 8);
    progress->setSpacing(6);
    progress->addWidget(new Spinner(m_progressRow), 0, Qt::AlignVCenter);
    auto* busy = new QLabel(m_content.reformattingTitle, m_progressRow);
    busy->setTextFormat(Qt::PlainText);
    busy->setFont(feedbackFont(11, QFont::Medium));
    QPalette busyPalette = busy->palette();
    busyPalette.setColor(QPalette::WindowText, colors.label);
    busy->setPalette(busyPalette);
    progress->addWidget(busy, 0, Qt::AlignVCenter);
    column->addWidget(m_progressRow, 0, Qt::AlignHCenter);

    // Buttons.
    m_buttonRow = new QWidget(this);
    auto* buttons = new QHBoxLayout(m_buttonRow);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(2);
    m_copy = new PanelButton(QStringLiteral("doc.on.doc"), m_content.copyTitle, m_buttonRow);
    connect(m_copy, &QAbstractButton::clicked, this, [this] {
        if (m_content.onCopy)
            m_content.onCopy();
    });
    buttons->addWidget(m_copy, 0, Qt::AlignVCenter);
    if (!m_content.availablePresets.isEmpty()) {
        buttons->addWidget(divider(m_buttonRow, true), 0, Qt::AlignVCenter);
        m_reformat = new PanelButton(QStringLiteral("wand.and.stars"), m_content.reformatTitle, m_buttonRow);
        m_reformat->setDisabledLook(!m_content.isReformatEnabled);
        connect(m_reformat, &QAbstractButton::clicked, this, [this] {
            if (m_content.isReformatEnabled)
                m_model->setShowPresetPicker(!m_model->showPresetPicker());
        });
        buttons->addWidget(m_reformat, 0, Qt::AlignVCenter);
    }
    buttons->addWidget(divider(m_buttonRow, true), 0, Qt::AlignVCenter);
    m_delete = new PanelButton(QStringLiteral("trash"), m_content.deleteTitle, m_buttonRow);
    connect(m_delete, &QAbstractButton::clicked, this, [this] {
        if (m_content.onDelete)
            m_content.onDelete();
    });
    buttons->addWidget(m_delete, 0, Qt::AlignVCenter);
    column->addWidget(m_buttonRow, 0, Qt::AlignHCenter);

    if (!m_content.voiceHint.isEmpty()) {
        auto* hint = new QLabel(m_content.voiceHint, this);
        hint->setTextFormat(Qt::PlainText);
        hint->setFont(feedbackFont(10));
        hint->setContentsMargins(8, 0, 8, 5);
        hint->setAlignment(Qt::AlignCenter);
        QPalette hintPalette = hint->palette();
        hintPalette.setColor(QPalette::WindowText, colors.secondaryLabel);
        hint->setPalette(hintPalette);
        m_voiceHint = hint;
        column->addWidget(hint, 0, Qt::AlignHCenter);
    }

    // Picker.
    m_pickerSection = new QWidget(this);
    auto* section = new QVBoxLayout(m_pickerSection);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(0);
    section->addWidget(divider(m_pickerSection, false));
    m_pickerArea = new QScrollArea(m_pickerSection);
    m_pickerArea->setFrameShape(QFrame::NoFrame);
    m_pickerArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_pickerArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_pickerArea->setWidgetResizable(true);
    m_pickerArea->setFocusPolicy(Qt::NoFocus);
    // The card's own fill shows through the list, up to its rounded corners.
    QPalette clear = m_pickerArea->palette();
    clear.setColor(QPalette::Window, Qt::transparent);
    clear.setColor(QPalette::Base, Qt::transparent);
    m_pickerArea->setPalette(clear);
    m_pickerArea->setAutoFillBackground(false);
    m_pickerArea->viewport()->setPalette(clear);
    m_pickerArea->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget;
    list->setPalette(clear);
    list->setAutoFillBackground(false);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(4, 4, 4, 4);
    rows->setSpacing(2);
    for (qsizetype i = 0; i < m_content.availablePresets.size(); ++i) {
        const Preset preset = m_content.availablePresets.at(i);
        std::optional<int> number;
        if (i < m_content.presetGlobalNumbers.size()) {
            const int n = m_content.presetGlobalNumbers.at(i);
            if (n >= 1 && n <= 9)
                number = n;
        }
        auto* row = new PresetPickerRow(preset, number, list);
        connect(row, &QAbstractButton::clicked, this, [this, preset] {
            if (m_content.onReformat)
                m_content.onReformat(preset);
        });
        rows->addWidget(row);
        m_rows.append(row);
    }
    m_pickerArea->setWidget(list);
    section->addWidget(m_pickerArea);
    column->addWidget(m_pickerSection);

    connect(m_model, &PostDictationViewModel::showPresetPickerChanged, this, &PostDictationPanelView::refresh);
    connect(m_model, &PostDictationViewModel::isReformattingChanged, this, &PostDictationPanelView::refresh);
    connect(m_model, &PostDictationViewModel::selectedIndexChanged, this, &PostDictationPanelView::refresh);
    refresh();
}

void PostDictationPanelView::refresh()
{
    const bool picker = m_model->showPresetPicker();
    const bool busy = m_model->isReformatting();
    const qint64 index = m_model->selectedIndex();
    m_progressRow->setVisible(busy);
    m_buttonRow->setVisible(!busy);
    if (m_voiceHint)
        m_voiceHint->setVisible(!busy);

    const bool hasPresets = !m_content.availablePresets.isEmpty();
    m_copy->setSelected(!picker && index == 0);
    if (m_reformat)
        m_reformat->setSelected(!picker && index == 1 && m_content.isReformatEnabled);
    m_delete->setSelected(!picker && index == (hasPresets ? 2 : 1));
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        m_rows.at(i)->setSelected(picker && index == i);

    m_pickerSection->setVisible(picker);
    if (picker) {
        // The list's natural height, up to the limit; wider than the bar when the names need it.
        QWidget* list = m_pickerArea->widget();
        list->adjustSize();
        const QSize natural = list->sizeHint();
        const int width = std::max(natural.width() + (natural.height() > pickerMaxHeight ? 14 : 0),
                                   m_buttonRow->sizeHint().width());
        m_pickerArea->setFixedSize(width, std::min(natural.height(), pickerMaxHeight));
        if (index >= 0 && index < m_rows.size())
            m_pickerArea->ensureWidgetVisible(m_rows.at(index), 0, 4);
    }
    updateGeometry();
    adjustSize();
}

} // namespace parlen
