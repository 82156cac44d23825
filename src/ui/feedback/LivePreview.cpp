#include "ui/feedback/LivePreview.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/LocalWhisperService.h"
#include "core/store/AppState.h"
#include "core/text/TextUnits.h"
#include "dictation/DictationManager.h"
#include "transcription/OpenAIRealtimeClient.h"
#include "transcription/SonioxService.h"
#include "ui/feedback/FeedbackGlyph.h"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QWindow>
#include <QVBoxLayout>

#include <array>

namespace parlen {

namespace {

const QString kEllipsis = QStringLiteral("...");

void say(const QString& text)
{
    log(QStringLiteral("[RealtimePreview] ") + text);
}

QString modeName(RealtimePreviewMode mode)
{
    switch (mode) {
    case RealtimePreviewMode::dictation:
        return QStringLiteral("dictation");
    case RealtimePreviewMode::command:
        return QStringLiteral("command");
    case RealtimePreviewMode::processing:
        return QStringLiteral("processing");
    }
    return QString();
}

QColor toneColor(PreviewTone tone, const FeedbackColors& colors)
{
    switch (tone) {
    case PreviewTone::label:
        return colors.label;
    case PreviewTone::secondary:
        return colors.secondaryLabel;
    case PreviewTone::accent:
        return colors.accent;
    case PreviewTone::red:
        return colors.red;
    }
    return colors.label;
}

void setLabelColor(QLabel* label, const QColor& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

} // namespace

// ---- the rules ----

QString mergedLiveText(const LiveTextSources& s, RealtimePreviewMode mode)
{
    if (s.onDevice.isActive() && !s.onDevice.partialText.isEmpty())
        return s.onDevice.partialText;
    if (s.openAI.isActive() && !s.openAI.partialText.isEmpty())
        return s.openAI.partialText;
    if (s.soniox.isActive() && !s.soniox.partialText.isEmpty())
        return s.soniox.partialText;
    if (!s.onDevice.partialText.isEmpty() && mode == RealtimePreviewMode::dictation)
        return s.onDevice.partialText;
    if (!s.openAI.partialText.isEmpty())
        return s.openAI.partialText;
    return s.soniox.partialText;
}

QString frozenPreviewText(const QString& given, bool offline, const LiveTextSources& s)
{
    if (!given.isEmpty())
        return given;
    if (offline)
        return QString();
    if (s.openAI.isStreaming || !s.openAI.partialText.isEmpty())
        return s.openAI.partialText;
    return s.soniox.partialText;
}

QPoint previewWindowPosition(QPoint pointer, const std::optional<ScreenArea>& screen)
{
    constexpr int W = previewContentWidth, H = previewContentHeight, P = previewWindowPadding;
    int left = pointer.x() - W / 2;
    int top = pointer.y() - previewPointerGap - H;
    if (screen) {
        const QRect& area = screen->available;
        const int areaRight = area.x() + area.width();
        const int areaBottom = area.y() + area.height();
        if (area.x() > left)
            left = area.x() + previewEdgeMargin;
        if (areaRight < left + W)
            left = areaRight - W - previewEdgeMargin;
        if (top < area.y())
            top = pointer.y() + previewPointerGap;
        if (top + H > areaBottom)
            top = areaBottom - previewEdgeMargin - H;
    }
    return QPoint(left - P, top - P);
}

int previewCharacterCount(const QString& text)
{
    if (text == kEllipsis)
        return 0;
    QString rest = text;
    rest.remove(QStringLiteral(" ..."));
    rest.remove(kEllipsis);
    qsizetype start = 0, end = rest.size();
    while (start < end && (rest[start] == QLatin1Char(' ') || rest[start] == QLatin1Char('\t')))
        ++start;
    while (end > start && (rest[end - 1] == QLatin1Char(' ') || rest[end - 1] == QLatin1Char('\t')))
        --end;
    return text::characterCount(rest.mid(start, end - start));
}

PreviewLook previewLookFor(const PreviewInputs& in)
{
    PreviewLook look;
    const bool processing = in.mode == RealtimePreviewMode::processing;
    const bool command = in.styleName == QLatin1String(commandModeStyleName);
    const bool hint = in.listening && in.offline && !processing && !in.streaming;
    const QString shown = processing ? in.frozenText : (hint ? QString() : in.liveText);

    switch (in.mode) {
    case RealtimePreviewMode::dictation:
        look.icon = PreviewIcon::recordingDot;
        look.title = L(LocalizedString::realtimeRecording);
        look.titleTone = PreviewTone::secondary;
        break;
    case RealtimePreviewMode::command:
        look.icon = PreviewIcon::wand;
        look.title = L(LocalizedString::realtimeCommand);
        look.titleTone = PreviewTone::accent;
        break;
    case RealtimePreviewMode::processing:
        look.icon = PreviewIcon::hourglass;
        if (command) {
            look.title = L(LocalizedString::realtimeExecutingCommand);
            look.titleTone = PreviewTone::accent;
        } else if (!in.styleName.isEmpty()) {
            look.title = L(LocalizedString::realtimeProcessingStyle).arg(in.styleName);
        } else {
            look.title = L(LocalizedString::realtimeProcessing);
        }
        break;
    }

    if (!processing && !hint) {
        const int count = previewCharacterCount(shown);
        look.counter = QStringLiteral("%1/%2").arg(count).arg(previewCharacterLimit);
        look.counterTone = count >= previewCharacterLimit ? PreviewTone::red : PreviewTone::secondary;
    }

    if (hint) {
        look.isHint = true;
        look.text = L(LocalizedString::overlayOfflineNoRealtime);
        look.textTone = PreviewTone::secondary;
    } else {
        const bool placeholder = (processing && in.styleName.isEmpty()) || shown.isEmpty() || shown == kEllipsis;
        look.text = placeholder ? kEllipsis : shown;
        look.textTone = placeholder ? PreviewTone::secondary : PreviewTone::label;
        if (processing) {
            look.textTone = PreviewTone::secondary;
            look.textOpacity = command ? 0.7 : 0.5;
        }
    }
    look.backgroundOpacity = processing ? 0.95 : 0.98;
    look.followsEnd = !processing && !hint;
    look.accessibleName = L(processing ? LocalizedString::previewProcessingAccessibleName
                                       : LocalizedString::previewAccessibleName);
    look.accessibleValue = shown.isEmpty() ? L(LocalizedString::previewEmptyAccessibleValue) : shown;
    return look;
}

// ---- the card ----

TailTextView::TailTextView(QWidget* parent)
    : QWidget(parent)
{
    setFont(feedbackFont(15));
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TailTextView::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    update();
}

void TailTextView::setColor(const QColor& color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void TailTextView::paintEvent(QPaintEvent*)
{
    // Enough characters to fill the widget many times over; the lines before
    // them would be scrolled out of sight anyway.
    constexpr qsizetype tailLength = 2000;
    QString tail = m_text;
    if (tail.size() > tailLength) {
        tail = tail.right(tailLength);
        const qsizetype space = tail.indexOf(QLatin1Char(' '));
        if (space >= 0 && space < 200)
            tail = tail.mid(space + 1);
        else if (!tail.isEmpty() && tail.front().isLowSurrogate())
            tail = tail.mid(1);
    }
    QTextLayout layout(tail, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width());
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    QPainter painter(this);
    painter.setPen(m_color);
    // Taller than the widget: the end is what shows, as in a view scrolled to the bottom.
    layout.draw(&painter, QPointF(0, y > height() ? height() - y : 0));
}

RealtimePreviewView::RealtimePreviewView(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(previewContentWidth, previewContentHeight);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    // Room for the dot to breathe up to 1.3 times its size.
    m_glyph = new FeedbackGlyph(16, this);
    header->addWidget(m_glyph, 0, Qt::AlignVCenter);
    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(feedbackFont(12, QFont::Medium));
    header->addWidget(m_title, 1);
    m_counter = new QLabel(this);
    m_counter->setTextFormat(Qt::PlainText);
    QFont counterFont = feedbackFont(11, QFont::Medium);
    counterFont.setStyleHint(QFont::Monospace);
    counterFont.setFamily(QStringLiteral("monospace"));
    m_counter->setFont(counterFont);
    header->addWidget(m_counter, 0, Qt::AlignVCenter);
    column->addLayout(header);
    m_divider = new QWidget(this);
    m_divider->setFixedHeight(1);
    m_divider->setAutoFillBackground(true);
    column->addWidget(m_divider);
    m_text = new TailTextView(this);
    column->addWidget(m_text, 1);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

CardLook RealtimePreviewView::cardLook() const
{
    const FeedbackColors colors = FeedbackColors::current();
    const QColor separator = withOpacity(colors.label, colors.dark ? 0.16 : 0.12);
    return makeCardLook(12, withOpacity(colors.windowBackground, m_look.backgroundOpacity), separator, separator, 1,
                        QColor(0, 0, 0, 64), 15, 8);
}

void RealtimePreviewView::setLook(const PreviewLook& look)
{
    const bool iconChanged = !m_hasLook || look.icon != m_look.icon;
    const bool cardChanged = !m_hasLook || look.backgroundOpacity != m_look.backgroundOpacity;
    m_look = look;
    m_hasLook = true;
    m_title->setText(look.title);
    m_counter->setVisible(look.counter.has_value());
    m_counter->setText(look.counter.value_or(QString()));
    m_text->setFont(feedbackFont(look.isHint ? 13 : 15));
    m_text->setText(look.text);
    setAccessibleName(look.accessibleName);
    setAccessibleDescription(look.accessibleValue);
    applyColors();
    if (iconChanged)
        startPulse();
    if (cardChanged)
        emit cardLookChanged();
}

void RealtimePreviewView::applyColors()
{
    const FeedbackColors colors = FeedbackColors::current();
    setLabelColor(m_title, toneColor(m_look.titleTone, colors));
    setLabelColor(m_counter, m_look.counterTone == PreviewTone::red ? colors.red : withOpacity(colors.secondaryLabel, 0.7));
    m_text->setColor(withOpacity(toneColor(m_look.textTone, colors), m_look.textOpacity));
    QPalette palette = m_divider->palette();
    palette.setColor(QPalette::Window, withOpacity(colors.label, colors.dark ? 0.16 : 0.12));
    m_divider->setPalette(palette);
    switch (m_look.icon) {
    case PreviewIcon::recordingDot:
        m_glyph->symbol.clear();
        m_glyph->symbolSide = 10;
        m_glyph->color = colors.red;
        break;
    case PreviewIcon::wand:
        m_glyph->symbol = QStringLiteral("wand.and.stars");
        m_glyph->symbolSide = 12;
        m_glyph->color = colors.accent;
        break;
    case PreviewIcon::hourglass:
        m_glyph->symbol = QStringLiteral("hourglass");
        m_glyph->symbolSide = 12;
        m_glyph->color = colors.accent;
        break;
    }
    m_glyph->update();
}

void RealtimePreviewView::startPulse()
{
    m_pulse.stop();
    m_glyph->scale = 1;
    m_glyph->opacity = 1;
    m_glyph->update();
    if (!motionAllowed())
        return;
    if (m_look.icon == PreviewIcon::hourglass) {
        // The hourglass breathes in opacity only.
        m_pulse.start(Milliseconds(1000), QEasingCurve::InOutSine, true, this, [this](double t) {
            m_glyph->opacity = lerp(1.0, 0.35, t);
            m_glyph->update();
        });
        return;
    }
    m_pulse.start(Milliseconds(500), QEasingCurve::InOutQuad, true, this, [this](double t) {
        m_glyph->scale = lerp(1.0, 1.3, t);
        m_glyph->opacity = lerp(1.0, 0.7, t);
        m_glyph->update();
    });
}

void RealtimePreviewView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange && m_hasLook) {
        applyColors();
        emit cardLookChanged();
    }
    QWidget::changeEvent(event);
}

// ---- the controller ----

LivePreviewSources LivePreviewSources::services()
{
    LivePreviewSources sources;
    sources.read = [] {
        LiveTextSources s;
        const LocalWhisperService& local = LocalWhisperService::shared();
        s.onDevice = { local.isStreaming(), local.isFinalizingTranscription(), local.partialText() };
        const OpenAIRealtimeTranscriptionService& openAI = OpenAIRealtimeTranscriptionService::shared();
        const auto* client = dynamic_cast<const OpenAIRealtimeClient*>(&openAI);
        s.openAI = { openAI.isStreaming(), client && client->isFinalizingTranscription(), openAI.partialText() };
        const SonioxService& soniox = SonioxService::shared();
        s.soniox = { soniox.isStreaming(), soniox.isFinalizingTranscription(), soniox.partialText() };
        return s;
    };
    sources.offline = [] {
        const AppState& state = AppState::shared();
        return state.offlineModeEnabled() || state.isAutoOffline();
    };
    sources.listening = [] {
        const DictationState state = DictationManager::shared().state();
        return state == DictationState::recording || state == DictationState::commandWaiting;
    };
    sources.subscribe = [](QObject* context, std::function<void()> changed) {
        QList<QMetaObject::Connection> connections;
        connections << QObject::connect(&SonioxService::shared(), &SonioxService::partialTextChanged, context, changed,
                                        Qt::QueuedConnection);
        connections << QObject::connect(&OpenAIRealtimeTranscriptionService::shared(),
                                        &OpenAIRealtimeTranscriptionService::partialTextChanged, context, changed,
                                        Qt::QueuedConnection);
        LocalWhisperService& local = LocalWhisperService::shared();
        connections << QObject::connect(&local, &LocalWhisperService::partialTextChanged, context, changed, Qt::QueuedConnection);
        connections << QObject::connect(&local, &LocalWhisperService::isStreamingChanged, context, changed, Qt::QueuedConnection);
        connections << QObject::connect(&local, &LocalWhisperService::isFinalizingTranscriptionChanged, context, changed,
                                        Qt::QueuedConnection);
        return connections;
    };
    return sources;
}

LiveRealtimePreviewController::LiveRealtimePreviewController(LivePreviewSources sources)
    : m_sources(std::move(sources))
{
    connect(&LocalizationManager::shared(), &LocalizationManager::currentLanguageChanged, this,
            &LiveRealtimePreviewController::refreshView);
}

LiveRealtimePreviewController::~LiveRealtimePreviewController()
{
    for (const QMetaObject::Connection& connection : std::as_const(m_subscriptions))
        disconnect(connection);
}

void LiveRealtimePreviewController::show(RealtimePreviewMode mode)
{
    if (m_window)
        return;
    setCurrentMode(mode);
    say(QStringLiteral("Showing preview window (mode: ") + modeName(mode) + QStringLiteral(")"));

    m_window = std::make_unique<FloatingWindow>(FloatingInput::clickThrough);
    m_window->setAccessibleName(L(LocalizedString::previewAccessibleName));
    const int padding = m_window->shadowMargin(previewWindowPadding);
    m_window->resize(previewContentWidth + 2 * padding, previewContentHeight + 2 * padding);
    m_view = new RealtimePreviewView(m_window.get());
    m_view->move(padding, padding);
    refreshView();
    m_window->setCard(m_view, m_view->cardLook());
    connect(m_view, &RealtimePreviewView::cardLookChanged, m_window.get(), [this] {
        if (m_window && m_view)
            m_window->setCardLook(m_view->cardLook());
    });
    m_lastPointer.reset();
    updatePosition();
    m_window->show();
    m_window->bringToFront();

    // The pointer (and the services' streaming flags) are looked at every frame.
    m_poll = Clock::shared().repeating(animationFrame, this, [this] { poll(); });
    for (const QMetaObject::Connection& connection : std::as_const(m_subscriptions))
        disconnect(connection);
    m_subscriptions = m_sources.subscribe(this, [this] { updateLiveText(); });
    // As a subscription does, the current texts once, right after showing.
    QMetaObject::invokeMethod(this, [this] { updateLiveText(); }, Qt::QueuedConnection);
}

void LiveRealtimePreviewController::hide()
{
    say(QStringLiteral("Hiding preview window"));
    m_poll.cancel();
    for (const QMetaObject::Connection& connection : std::as_const(m_subscriptions))
        disconnect(connection);
    m_subscriptions.clear();
    setLiveText(QString());
    if (m_window) {
        std::unique_ptr<FloatingWindow> window = std::move(m_window);
        window->hide();
        window->close();
        m_view = nullptr;
    }
    setFrozenText(QString());
    setProcessingStyleName(QString());
}

void LiveRealtimePreviewController::switchToProcessing(const std::optional<QString>& text, const std::optional<QString>& styleName)
{
    if (!m_window)
        return;
    setFrozenText(frozenPreviewText(text.value_or(QString()), m_sources.offline(), m_sources.read()));
    setProcessingStyleName(styleName.value_or(QString()));
    setCurrentMode(RealtimePreviewMode::processing);
    say(QStringLiteral("Switched to processing mode, style: '%1', frozen text: %2 chars")
            .arg(m_processingStyleName)
            .arg(text::characterCount(m_frozenText)));
}

void LiveRealtimePreviewController::setFrozenText(const QString& text)
{
    m_frozenText = text;
    emit frozenTextChanged();
    refreshView();
}

void LiveRealtimePreviewController::setProcessingStyleName(const QString& name)
{
    m_processingStyleName = name;
    emit processingStyleNameChanged();
    refreshView();
}

void LiveRealtimePreviewController::setCurrentMode(RealtimePreviewMode mode)
{
    m_currentMode = mode;
    emit currentModeChanged();
    refreshView();
}

void LiveRealtimePreviewController::setLiveText(const QString& text)
{
    m_liveText = text;
    emit liveTextChanged();
    refreshView();
}

void LiveRealtimePreviewController::updateLiveText()
{
    // Hidden, the preview follows nothing (a recompute queued before the hide).
    if (!m_window)
        return;
    setLiveText(mergedLiveText(m_sources.read(), m_currentMode));
}

void LiveRealtimePreviewController::refreshView()
{
    if (!m_view)
        return;
    const LiveTextSources sources = m_sources.read();
    PreviewInputs inputs;
    inputs.mode = m_currentMode;
    inputs.liveText = m_liveText;
    inputs.frozenText = m_frozenText;
    inputs.styleName = m_processingStyleName;
    inputs.offline = m_sources.offline();
    inputs.streaming = sources.onDevice.isStreaming || sources.openAI.isStreaming || sources.soniox.isStreaming;
    inputs.listening = m_sources.listening();
    m_view->setLook(previewLookFor(inputs));
}

void LiveRealtimePreviewController::updatePosition()
{
    if (!m_window)
        return;
    const DesktopEnvironment& desktop = DesktopEnvironment::shared();
    const QPoint pointer = desktop.pointer().position;
    m_lastPointer = pointer;
    // The card's place is the same with and without the room for the shadow
    // (the position is the padded window's).
    const int inset = previewWindowPadding - m_window->shadowMargin(previewWindowPadding);
    m_window->move(previewWindowPosition(pointer, desktop.pointerScreen()) + QPoint(inset, inset));
}

void LiveRealtimePreviewController::poll()
{
    if (!m_window)
        return;
    // The window follows the pointer while another program has the focus,
    // and not during a drag.
    const PointerState pointer = DesktopEnvironment::shared().pointer();
    const QWindow* focus = QGuiApplication::focusWindow();
    const bool ownWindowFocused = focus && focus != m_window->windowHandle();
    if (pointer.position != m_lastPointer && !pointer.buttonHeld && !ownWindowFocused)
        updatePosition();

    // The streaming flags, offline mode and listening decide what shows.
    const LiveTextSources sources = m_sources.read();
    const std::array<bool, 8> context = {
        sources.onDevice.isStreaming, sources.onDevice.isFinalizing, sources.openAI.isStreaming, sources.openAI.isFinalizing,
        sources.soniox.isStreaming,   sources.soniox.isFinalizing,   m_sources.offline(),       m_sources.listening(),
    };
    if (context != m_lastContext) {
        m_lastContext = context;
        updateLiveText();
    }
}

} // namespace parlen
