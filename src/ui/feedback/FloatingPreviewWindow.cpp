#include "ui/feedback/FloatingPreviewWindow.h"

#include "core/localization/LocalizationManager.h"
#include "dictation/DictationManager.h"
#include "platform/DesktopEnvironment.h"
#include "ui/feedback/FeedbackPlacement.h"
#include "ui/feedback/FeedbackGlyph.h"
#include "ui/feedback/FeedbackText.h"
#include "ui/feedback/SymbolIcons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace parlen {

NotificationCard notificationCardFor(DictationState state)
{
    switch (state) {
    case DictationState::recording:
        return NotificationCard::recording;
    case DictationState::processing:
    case DictationState::commandProcessing:
        return NotificationCard::processing;
    case DictationState::success:
        return NotificationCard::success;
    case DictationState::error:
        return NotificationCard::error;
    case DictationState::loading:
        return NotificationCard::loading;
    case DictationState::commandWaiting:
        return NotificationCard::commandWaiting;
    case DictationState::commandRecording:
        return NotificationCard::commandRecording;
    case DictationState::idle:
    case DictationState::showingOffline:
    case DictationState::showingOnline:
    case DictationState::showingPresetChanged:
    case DictationState::showingModelChanged:
    case DictationState::showingOfflineModelChanged:
        return NotificationCard::none;
    }
    return NotificationCard::none;
}

ProcessingStepLook processingStepLook(ProcessingStepType step, const FeedbackColors& colors)
{
    switch (step) {
    case ProcessingStepType::none:
        return { L(LocalizedString::overlayProcessing), colors.secondaryLabel };
    case ProcessingStepType::transcribing:
        return { L(LocalizedString::overlayTranscribing), colors.accent };
    case ProcessingStepType::modifying:
        return { L(LocalizedString::overlayModifying), colors.accent };
    case ProcessingStepType::inserting:
        return { L(LocalizedString::overlayInserting), colors.green };
    }
    return { L(LocalizedString::overlayProcessing), colors.secondaryLabel };
}

namespace {

using Glyph = FeedbackGlyph;

QLabel* plainLabel(const QString& text, int pixelSize, QFont::Weight weight, const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(feedbackFont(pixelSize, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

LineLimitedLabel* linesLabel(const QString& text, int pixelSize, const QColor& color, int lines, QWidget* parent)
{
    auto* label = new LineLimitedLabel(parent);
    label->setFont(feedbackFont(pixelSize));
    label->setColor(color);
    label->setMaxLines(lines);
    label->setText(text);
    return label;
}

// One status card; `update` refreshes what changes while the card stays.
class StatusCard : public QWidget {
public:
    StatusCard(NotificationCard kind, const DictationStatus& status, QWidget* parent) : QWidget(parent), m_kind(kind)
    {
        const FeedbackColors colors = FeedbackColors::current();
        switch (kind) {
        case NotificationCard::recording:
        case NotificationCard::commandRecording: {
            const bool command = kind == NotificationCard::commandRecording;
            auto* row = new QHBoxLayout(this);
            command ? row->setContentsMargins(16, 12, 16, 12) : row->setContentsMargins(12, 12, 12, 12);
            row->setSpacing(12);
            // Room for the dot to breathe up to 1.3 times its 12 pixels.
            m_glyph = new Glyph(16, this);
            m_glyph->symbolSide = 12;
            m_glyph->color = command ? colors.accent : colors.red;
            row->addWidget(m_glyph, 0, Qt::AlignVCenter);
            if (command) {
                row->addWidget(plainLabel(L(LocalizedString::recordingCommand), 13, QFont::DemiBold, colors.label, this));
            } else {
                row->addLayout(twoLines(L(LocalizedString::overlayRecording), L(LocalizedString::releaseKeyToFinish),
                                        colors));
            }
            const double period = command ? 500 : 600;
            if (motionAllowed()) {
                m_loop.start(Milliseconds(qint64(period)), QEasingCurve::InOutSine, true, this, [this, command](double t) {
                    m_glyph->scale = lerp(1.0, 1.3, t);
                    if (!command)
                        m_glyph->opacity = lerp(1.0, 0.7, t);
                    m_glyph->update();
                });
            }
            break;
        }
        case NotificationCard::processing: {
            auto* column = new QVBoxLayout(this);
            column->setContentsMargins(12, 12, 12, 12);
            column->setSpacing(10);
            auto* row = new QHBoxLayout;
            row->setSpacing(10);
            m_glyph = new Glyph(14, this);
            m_glyph->symbol = QStringLiteral("arrow.trianglehead.2.clockwise");
            row->addWidget(m_glyph, 0, Qt::AlignVCenter);
            m_title = plainLabel(QString(), 14, QFont::DemiBold, colors.label, this);
            row->addWidget(m_title);
            row->addStretch(1);
            column->addLayout(row);
            m_lines = linesLabel(QString(), 13, withOpacity(colors.label, 0.8), 3, this);
            column->addWidget(m_lines);
            spin();
            break;
        }
        case NotificationCard::success: {
            auto* row = new QHBoxLayout(this);
            row->setContentsMargins(12, 12, 12, 12);
            row->setSpacing(12);
            m_glyph = new Glyph(28, this);
            m_glyph->discColor = colors.green;
            m_glyph->symbol = QStringLiteral("checkmark");
            m_glyph->symbolSide = 15;
            m_glyph->color = Qt::white;
            m_glyph->scaleSymbolOnly = true;
            row->addWidget(m_glyph, 0, Qt::AlignVCenter);
            row->addLayout(twoLines(L(LocalizedString::overlayDone), L(LocalizedString::textInserted), colors));
            row->addStretch(1);
            m_glyph->scale = 0.5;
            m_glyph->opacity = 0;
            m_tween.start(motionDuration(Milliseconds(300)), QEasingCurve(QEasingCurve::OutBack), this, [this](double t) {
                m_glyph->scale = lerp(0.5, 1.0, t);
                m_glyph->opacity = std::clamp(t, 0.0, 1.0);
                m_glyph->update();
            });
            break;
        }
        case NotificationCard::error:
        case NotificationCard::loading: {
            const bool error = kind == NotificationCard::error;
            auto* row = new QHBoxLayout(this);
            row->setContentsMargins(12, 12, 12, 12);
            row->setSpacing(12);
            m_glyph = new Glyph(error ? 22 : 18, this);
            m_glyph->symbol = error ? QStringLiteral("exclamationmark.triangle.fill")
                                    : QStringLiteral("arrow.trianglehead.2.clockwise");
            m_glyph->color = error ? colors.orange : colors.accent;
            row->addWidget(m_glyph, 0, Qt::AlignTop);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(4);
            texts->addWidget(plainLabel(L(error ? LocalizedString::error : LocalizedString::loading), 14,
                                        QFont::DemiBold, colors.label, this));
            m_lines = linesLabel(QString(), 12, colors.secondaryLabel, 3, this);
            texts->addWidget(m_lines);
            row->addLayout(texts, 1);
            if (!error)
                spin();
            break;
        }
        case NotificationCard::commandWaiting: {
            auto* row = new QHBoxLayout(this);
            row->setContentsMargins(16, 12, 16, 12);
            row->setSpacing(12);
            m_glyph = new Glyph(22, this);
            m_glyph->symbol = QStringLiteral("wand.and.stars");
            m_glyph->color = colors.accent;
            row->addWidget(m_glyph, 0, Qt::AlignVCenter);
            row->addWidget(plainLabel(L(LocalizedString::enterCommand), 13, QFont::DemiBold, colors.label, this));
            break;
        }
        case NotificationCard::none:
            break;
        }
        update(status);
    }

    // Texts, step colour and the transcript of the status.
    void update(const DictationStatus& status)
    {
        const FeedbackColors colors = FeedbackColors::current();
        switch (m_kind) {
        case NotificationCard::processing: {
            const ProcessingStepLook step = processingStepLook(status.processingStepType, colors);
            m_title->setText(step.text);
            m_glyph->color = step.color;
            m_glyph->update();
            m_tint = step.color;
            m_lines->setText(status.currentTranscription);
            m_lines->setVisible(!status.currentTranscription.isEmpty());
            break;
        }
        case NotificationCard::error:
            m_lines->setText(status.errorMessage.value_or(L(LocalizedString::unknownError)));
            m_tint = colors.orange;
            break;
        case NotificationCard::loading:
            m_lines->setText(status.loadingMessage);
            m_tint = colors.accent;
            break;
        case NotificationCard::recording:
            m_tint = colors.red;
            break;
        case NotificationCard::success:
            m_tint = colors.green;
            break;
        default:
            break;
        }
        setAccessibleName(accessibleText());
    }

    QColor tint() const { return m_tint; }
    bool hasChrome() const
    {
        return m_kind != NotificationCard::commandWaiting && m_kind != NotificationCard::commandRecording;
    }
    bool isFullWidth() const
    {
        switch (m_kind) {
        case NotificationCard::success:
        case NotificationCard::error:
        case NotificationCard::loading:
            return true;
        case NotificationCard::processing:
            return m_lines && !m_lines->isHidden();
        default:
            return false;
        }
    }
    QString transcript() const { return m_lines && !m_lines->isHidden() ? m_lines->text() : QString(); }
    QString title() const { return m_title ? m_title->text() : QString(); }
    QColor glyphColor() const { return m_glyph ? m_glyph->color : QColor(); }

private:
    QLayout* twoLines(const QString& title, const QString& subtitle, const FeedbackColors& colors)
    {
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(plainLabel(title, 14, QFont::DemiBold, colors.label, this));
        texts->addWidget(plainLabel(subtitle, 11, QFont::Normal, colors.secondaryLabel, this));
        return texts;
    }

    void spin()
    {
        if (!motionAllowed())
            return;
        m_loop.start(Milliseconds(800), QEasingCurve::Linear, false, this, [this](double t) {
            m_glyph->rotation = 360 * t;
            m_glyph->update();
        });
    }

    QString accessibleText() const
    {
        QStringList parts;
        for (const QLabel* label : findChildren<QLabel*>())
            parts << label->text();
        if (m_lines && !m_lines->isHidden())
            parts << m_lines->text();
        return parts.join(QStringLiteral(". "));
    }

    NotificationCard m_kind;
    Glyph* m_glyph = nullptr;
    QLabel* m_title = nullptr;
    LineLimitedLabel* m_lines = nullptr;
    QColor m_tint;
    Loop m_loop;
    Tween m_tween;
};

} // namespace

// ---- switching view ----

UnifiedNotificationView::UnifiedNotificationView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void UnifiedNotificationView::setStatus(const DictationStatus& status)
{
    const NotificationCard kind = notificationCardFor(status.state);
    m_status = status;
    if (kind != m_kind || !m_card) {
        m_kind = kind;
        rebuild();
        return;
    }
    static_cast<StatusCard*>(m_card.data())->update(status);
    layoutCard();
}

void UnifiedNotificationView::refreshTexts()
{
    rebuild();
}

void UnifiedNotificationView::rebuild()
{
    delete m_card;
    m_card = nullptr;
    if (m_kind != NotificationCard::none) {
        auto* card = new StatusCard(m_kind, m_status, this);
        m_card = card;
        card->show();
    }
    layoutCard();
}

void UnifiedNotificationView::layoutCard()
{
    auto* card = static_cast<StatusCard*>(m_card.data());
    m_look = CardLook();
    if (!card) {
        m_look.visible = false;
        emit cardChanged(nullptr, m_look);
        return;
    }
    const int available = std::max(0, width() - 2 * padding);
    const int cardWidth = card->isFullWidth() ? available : std::min(card->sizeHint().width(), available);
    const int height = card->hasHeightForWidth() ? card->heightForWidth(cardWidth) : card->sizeHint().height();
    card->setGeometry(width() - padding - cardWidth, padding, cardWidth, height);

    const QColor border = withOpacity(card->tint(), 0.3);
    m_look = makeCardLook(10, FeedbackColors::current().material, border, border, 0.5, QColor(0, 0, 0, 38), 16, 6);
    m_look.visible = card->hasChrome();
    emit cardChanged(card, m_look);
}

void UnifiedNotificationView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutCard();
}

// ---- window ----

FloatingPreviewWindow::FloatingPreviewWindow(DictationManager* engine)
    : FloatingWindow(FloatingInput::clickThrough), m_engine(engine ? engine : &DictationManager::shared())
{
    build();
    connect(m_engine, &DictationManager::stateChanged, this, &FloatingPreviewWindow::readEngine);
    connect(m_engine, &DictationManager::currentTranscriptionChanged, this, &FloatingPreviewWindow::readEngine);
    connect(m_engine, &DictationManager::errorMessageChanged, this, &FloatingPreviewWindow::readEngine);
    connect(m_engine, &DictationManager::loadingMessageChanged, this, &FloatingPreviewWindow::readEngine);
    connect(m_engine, &DictationManager::processingStepTypeChanged, this, &FloatingPreviewWindow::readEngine);
    readEngine();
}

FloatingPreviewWindow::FloatingPreviewWindow(const DictationStatus& status) : FloatingWindow(FloatingInput::clickThrough)
{
    build();
    m_view->setStatus(status);
}

void FloatingPreviewWindow::build()
{
    resize(panelWidth, panelHeight);
    m_view = new UnifiedNotificationView(this);
    m_view->setGeometry(rect());
    connect(m_view, &UnifiedNotificationView::cardChanged, this,
            [this](QWidget* card, const CardLook& look) { setCard(card, look); });
    connect(&LocalizationManager::shared(), &LocalizationManager::currentLanguageChanged, m_view,
            &UnifiedNotificationView::refreshTexts);
    if (const std::optional<ScreenArea> screen = DesktopEnvironment::shared().pointerScreen())
        move(topRightInAvailable(*screen, size(), inset, inset));
}

void FloatingPreviewWindow::readEngine()
{
    if (!m_engine)
        return;
    DictationStatus status;
    status.state = m_engine->state();
    status.currentTranscription = m_engine->currentTranscription();
    status.errorMessage = m_engine->errorMessage();
    status.loadingMessage = m_engine->loadingMessage();
    status.processingStepType = m_engine->processingStepType();
    m_view->setStatus(status);
}

} // namespace parlen
