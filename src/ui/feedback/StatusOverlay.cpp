#include "ui/feedback/StatusOverlay.h"

#include "base/Log.h"
#include "core/NotificationHub.h"
#include "core/localization/LocalizationManager.h"
#include "dictation/DictationManager.h"
#include "platform/DesktopEnvironment.h"
#include "ui/feedback/FeedbackGlyph.h"
#include "ui/feedback/FeedbackPlacement.h"

#include <QAccessible>
#include <QDebug>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>

namespace parlen {

namespace {

void sayController(const QString& text)
{
    log(QStringLiteral("[RecordingOverlayController] ") + text);
}

QString rectText(const QRect& r)
{
    return QStringLiteral("(%1, %2, %3, %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

QString userInfoText(const QVariantMap& userInfo)
{
    QString text;
    QDebug(&text).nospace() << userInfo;
    return text;
}

} // namespace

OverlayStatus OverlayStatus::of(const DictationManager& engine)
{
    OverlayStatus status;
    status.state = engine.state();
    if (engine.errorInfo())
        status.errorTitle = engine.errorInfo()->title;
    status.errorMessage = engine.errorMessage();
    status.presetChangedName = engine.presetChangedName();
    status.modelChangedName = engine.modelChangedName();
    status.offlineModelChangedName = engine.offlineModelChangedName();
    return status;
}

QColor overlayStateColor(DictationState state, const FeedbackColors& colors)
{
    switch (state) {
    case DictationState::idle:
        return Qt::transparent;
    case DictationState::recording:
        return colors.red;
    case DictationState::success:
    case DictationState::showingOnline:
        return colors.green;
    case DictationState::error:
    case DictationState::showingOffline:
        return colors.orange;
    case DictationState::processing:
    case DictationState::loading:
    case DictationState::commandWaiting:
    case DictationState::commandRecording:
    case DictationState::commandProcessing:
    case DictationState::showingPresetChanged:
    case DictationState::showingModelChanged:
    case DictationState::showingOfflineModelChanged:
        break;
    }
    return colors.accent;
}

QString overlayStatusText(const OverlayStatus& status)
{
    switch (status.state) {
    case DictationState::idle:
        return QString();
    case DictationState::recording:
        return L(LocalizedString::overlayRecording);
    case DictationState::processing:
    case DictationState::loading:
    case DictationState::commandProcessing:
        return L(LocalizedString::overlayProcessing);
    case DictationState::success:
        return L(LocalizedString::overlayDone);
    case DictationState::error:
        if (status.errorTitle)
            return *status.errorTitle;
        if (status.errorMessage)
            return *status.errorMessage;
        return L(LocalizedString::error);
    case DictationState::commandWaiting:
    case DictationState::commandRecording:
        return L(LocalizedString::enterCommand);
    case DictationState::showingOffline:
        return L(LocalizedString::offline);
    case DictationState::showingOnline:
        return L(LocalizedString::online);
    case DictationState::showingPresetChanged:
        return status.presetChangedName;
    case DictationState::showingModelChanged:
        return status.modelChangedName;
    case DictationState::showingOfflineModelChanged:
        return status.offlineModelChangedName;
    }
    return QString();
}

OverlayIcon overlayIconFor(DictationState state, const FeedbackColors& colors)
{
    switch (state) {
    case DictationState::idle:
        return {};
    case DictationState::recording:
        return { OverlayIconKind::dot, QString(), colors.red, OverlayIconMotion::pulse };
    case DictationState::processing:
    case DictationState::loading:
    case DictationState::commandProcessing:
        return { OverlayIconKind::symbol, QStringLiteral("hourglass"), colors.accent, OverlayIconMotion::throb };
    case DictationState::success:
        return { OverlayIconKind::badge, QStringLiteral("checkmark"), colors.green, OverlayIconMotion::springIn };
    case DictationState::error:
        return { OverlayIconKind::symbol, QStringLiteral("exclamationmark.triangle.fill"), colors.orange, OverlayIconMotion::still };
    case DictationState::commandWaiting:
        return { OverlayIconKind::symbol, QStringLiteral("wand.and.stars"), colors.accent, OverlayIconMotion::breathe };
    case DictationState::commandRecording:
        return { OverlayIconKind::dot, QString(), colors.accent, OverlayIconMotion::pulse };
    case DictationState::showingOffline:
        return { OverlayIconKind::symbol, QStringLiteral("bolt.slash"), colors.orange, OverlayIconMotion::still };
    case DictationState::showingOnline:
        return { OverlayIconKind::symbol, QStringLiteral("bolt.fill"), colors.green, OverlayIconMotion::still };
    case DictationState::showingPresetChanged:
        return { OverlayIconKind::symbol, QStringLiteral("wand.and.stars"), colors.accent, OverlayIconMotion::popIn };
    case DictationState::showingModelChanged:
        return { OverlayIconKind::symbol, QStringLiteral("cloud.fill"), colors.accent, OverlayIconMotion::still };
    case DictationState::showingOfflineModelChanged:
        return { OverlayIconKind::symbol, QStringLiteral("cloud.slash.fill"), colors.accent, OverlayIconMotion::still };
    }
    return {};
}

// ---- the capsule ----

RecordingOverlayView::RecordingOverlayView(QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(8);
    m_glyph = new FeedbackGlyph(20, this);
    row->addWidget(m_glyph, 0, Qt::AlignVCenter);
    m_text = new QLabel(this);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setFont(feedbackFont(13, QFont::Medium));
    m_text->setMinimumWidth(100);
    m_text->setMinimumHeight(20);
    row->addWidget(m_text, 1, Qt::AlignVCenter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    log(QStringLiteral("[RecordingOverlayView] init() called, state: ") + dictationStateRawValue(m_status.state));
}

CardLook RecordingOverlayView::cardLook() const
{
    const FeedbackColors colors = FeedbackColors::current();
    const QColor border = withOpacity(overlayStateColor(m_status.state, colors), 0.5);
    return makeCardLook(12, palette().color(QPalette::Base), border, border, 1.5, QColor(0, 0, 0, 38), 8, 4);
}

void RecordingOverlayView::setStatus(const OverlayStatus& status)
{
    const bool stateChanged = m_hasStatus && status.state != m_status.state;
    const bool first = !m_hasStatus;
    m_status = status;
    m_hasStatus = true;
    log(QStringLiteral("[RecordingOverlayView] status shown, state: ") + dictationStateRawValue(status.state));
    refreshTexts();
    if (first || stateChanged)
        applyIcon(stateChanged);
    emit cardLookChanged();
    if (stateChanged && status.state != DictationState::idle) {
        // Assistive technologies read the capsule's new name as an alert.
        QAccessibleEvent nameChanged(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&nameChanged);
        QAccessibleEvent alert(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
        emit announced(m_text->text());
    }
}

void RecordingOverlayView::refreshTexts()
{
    const QString text = overlayStatusText(m_status);
    m_text->setText(text);
    setAccessibleName(text);
    QPalette palette = m_text->palette();
    palette.setColor(QPalette::WindowText, FeedbackColors::current().label);
    m_text->setPalette(palette);
    adjustSize();
}

void RecordingOverlayView::applyIcon(bool stateChanged)
{
    const OverlayIcon icon = overlayIconFor(m_status.state, FeedbackColors::current());
    m_loop.stop();
    m_tween.stop();
    m_delay.cancel();
    FeedbackGlyph& g = *m_glyph;
    g.symbol = icon.kind == OverlayIconKind::dot ? QString() : icon.symbol;
    g.color = icon.color;
    g.discColor = QColor();
    g.scaleSymbolOnly = false;
    g.symbolSide = 14;
    g.scale = 1;
    g.opacity = icon.kind == OverlayIconKind::none ? 0 : 1;
    g.rotation = 0;
    switch (icon.kind) {
    case OverlayIconKind::none:
    case OverlayIconKind::symbol:
        break;
    case OverlayIconKind::dot:
        g.symbolSide = 10;
        break;
    case OverlayIconKind::badge:
        // A green disc of 16 with the white check; the glyph's box is 20.
        g.symbolSide = 9;
        g.color = Qt::white;
        g.discColor = icon.color;
        break;
    }
    g.update();
    const bool motion = motionAllowed();
    switch (icon.motion) {
    case OverlayIconMotion::still:
        break;
    case OverlayIconMotion::pulse:
        if (motion)
            m_loop.start(Milliseconds(500), QEasingCurve::InOutQuad, true, this, [this](double t) {
                m_glyph->scale = lerp(1.0, 1.3, t);
                m_glyph->update();
            });
        break;
    case OverlayIconMotion::throb:
        if (motion)
            m_loop.start(Milliseconds(1000), QEasingCurve::InOutSine, true, this, [this](double t) {
                m_glyph->opacity = lerp(1.0, 0.35, t);
                m_glyph->update();
            });
        break;
    case OverlayIconMotion::breathe:
        if (motion)
            m_loop.start(Milliseconds(800), QEasingCurve::InOutQuad, true, this, [this](double t) {
                m_glyph->scale = lerp(1.0, 1.15, t);
                m_glyph->update();
            });
        break;
    case OverlayIconMotion::popIn:
        g.scale = motion ? 0.4 : 1.0;
        m_tween.start(motionDuration(Milliseconds(450)), QEasingCurve(QEasingCurve::OutBack), this, [this](double t) {
            m_glyph->scale = lerp(0.4, 1.0, t);
            m_glyph->update();
        });
        break;
    case OverlayIconMotion::springIn:
        if (!stateChanged)
            break;
        g.scale = 0.5;
        m_delay = Clock::shared().singleShot(Milliseconds(50), this, [this] {
            m_tween.start(motionDuration(Milliseconds(400)), QEasingCurve(QEasingCurve::OutBack), this, [this](double t) {
                m_glyph->scale = lerp(0.5, 1.0, t);
                m_glyph->update();
            });
        });
        break;
    }
}

void RecordingOverlayView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange && m_hasStatus) {
        refreshTexts();
        applyIcon(false);
        emit cardLookChanged();
    }
    QWidget::changeEvent(event);
}

// ---- the controller ----

RecordingOverlayController::Engine RecordingOverlayController::Engine::shared()
{
    Engine engine;
    engine.read = [] { return OverlayStatus::of(DictationManager::shared()); };
    engine.subscribe = [](QObject* context, std::function<void()> changed) {
        return QObject::connect(&DictationManager::shared(), &DictationManager::stateChanged, context,
                                [changed](DictationState) { changed(); }, Qt::QueuedConnection);
    };
    return engine;
}

RecordingOverlayController::RecordingOverlayController(Engine engine)
    : m_engine(std::move(engine))
{
    sayController(QStringLiteral("Singleton initialized"));
    connect(&LocalizationManager::shared(), &LocalizationManager::currentLanguageChanged, this, [this] {
        if (m_view) {
            m_view->refreshTexts();
            placeWindow();
        }
    });
}

RecordingOverlayController::~RecordingOverlayController()
{
    disconnect(m_stateObserver);
    disconnect(m_subscription);
}

void RecordingOverlayController::setup()
{
    if (m_isSetup) {
        if (m_window && m_stateObserver) {
            sayController(QStringLiteral("Already setup, skipping"));
            return;
        }
        sayController(QStringLiteral("⚠️ Already setup but window or observer is nil, forcing re-setup"));
        m_isSetup = false;
    }
    sayController(QStringLiteral("Setting up..."));
    createWindow();
    if (!m_window) {
        sayController(QStringLiteral("❌ CRITICAL: Failed to create window!"));
        return;
    }
    setupNotificationObserver();
    if (!m_stateObserver) {
        sayController(QStringLiteral("❌ CRITICAL: Failed to create observer!"));
        return;
    }
    m_isSetup = true;
    sayController(QStringLiteral("✅ Setup complete - window created, observer active"));
    preShow();
    sayController(QStringLiteral("Window pre-initialized (shown and hidden)"));
    // Half a second on, the hidden window is faded out once, without telling
    // every listener a state the engine is not in.
    m_initialHide = Clock::shared().singleShot(Milliseconds(500), this, [this] { hideOverlay(); });
}

void RecordingOverlayController::reinitialize()
{
    sayController(QStringLiteral("Reinitializing window..."));
    if (m_window) {
        m_window->close();
        m_window.reset();
    }
    createWindow();
    preShow();
    sayController(QStringLiteral("Reinitialization complete"));
}

void RecordingOverlayController::createWindow()
{
    // A window that is replaced is closed, so it cannot linger on screen.
    if (m_window) {
        m_window->close();
        m_window.reset();
    }
    m_fade.stop();
    m_showing = false;
    m_window = std::make_unique<FloatingWindow>(FloatingInput::clickThrough);
    m_window->setAccessibleName(L(LocalizedString::overlayAccessibleName));
    m_view = new RecordingOverlayView(m_window.get());
    m_view->move(shadowMargin, shadowMargin);
    readEngine();
    m_window->setCard(m_view, m_view->cardLook());
    connect(m_view, &RecordingOverlayView::cardLookChanged, m_window.get(), [this] {
        if (m_window && m_view) {
            m_window->setCardLook(m_view->cardLook());
            placeWindow();
        }
    });
    m_window->setFadeOpacity(0);
    placeWindow();

    disconnect(m_subscription);
    m_subscription = m_engine.subscribe(this, [this] {
        if (!m_view)
            return;
        readEngine();
        m_view->update();
        sayController(QStringLiteral("State changed to ") + dictationStateRawValue(m_view->status().state)
                      + QStringLiteral(", forcing view update"));
    });
    sayController(QStringLiteral("Window created with frame: ") + rectText(m_window->geometry()));
}

void RecordingOverlayController::placeWindow()
{
    if (!m_window || !m_view)
        return;
    m_view->adjustSize();
    m_window->resize(m_view->size() + QSize(2 * shadowMargin, 2 * shadowMargin));
    const std::optional<ScreenArea> screen = DesktopEnvironment::shared().pointerScreen();
    const ScreenArea area = screen.value_or(ScreenArea { QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1080) });
    m_window->move(topRightCardPosition(area, m_view->size(), rightInset, topInset) - QPoint(shadowMargin, shadowMargin));
}

void RecordingOverlayController::readEngine()
{
    if (m_view)
        m_view->setStatus(m_engine.read());
}

void RecordingOverlayController::preShow()
{
    if (!m_window)
        return;
    m_window->setFadeOpacity(0);
    m_window->show();
    m_window->hide();
}

void RecordingOverlayController::setupNotificationObserver()
{
    if (m_stateObserver) {
        disconnect(m_stateObserver);
        m_stateObserver = {};
    }
    sayController(QStringLiteral("Connecting to the notification hub..."));
    m_stateObserver = connect(&NotificationHub::shared(), &NotificationHub::posted, this,
                              &RecordingOverlayController::notificationReceived);
    sayController(QStringLiteral("✅ Observer setup complete, observer: ") + (m_stateObserver ? QStringLiteral("exists") : QStringLiteral("nil")));
}

void RecordingOverlayController::notificationReceived(const QString& name, const QVariantMap& userInfo)
{
    if (name != QLatin1String(Notifications::DictationStateChanged))
        return;
    sayController(QStringLiteral("📨 Notification received!"));
    const QVariant value = userInfo.value(QStringLiteral("state"));
    const std::optional<DictationState> state = value.typeId() == QMetaType::QString
        ? dictationStateFromRawValue(value.toString())
        : std::nullopt;
    if (!state) {
        sayController(QStringLiteral("❌ Invalid state in notification: ") + userInfoText(userInfo));
        return;
    }
    sayController(QStringLiteral("Received state: ") + value.toString());
    handleStateChange(*state);
}

void RecordingOverlayController::ensureReady()
{
    if (!m_window || !m_view) {
        sayController(QStringLiteral("⚠️ ensureReady: window or hostingView is nil, recreating..."));
        createWindow();
        preShow();
    }
    if (!m_stateObserver) {
        sayController(QStringLiteral("⚠️ ensureReady: observer is nil, recreating..."));
        setupNotificationObserver();
    }
    if (!m_subscription) {
        sayController(QStringLiteral("⚠️ ensureReady: no Combine subscribers, recreating window..."));
        createWindow();
    }
}

void RecordingOverlayController::handleStateChange(DictationState state)
{
    sayController(QStringLiteral("handleStateChange: ") + dictationStateRawValue(state));
    m_initialHide.cancel();
    ensureReady();
    // The capsule follows the state at once (the engine's change signal may
    // come after the notification).
    readEngine();
    if (isNoticeState(state)) {
        sayController(QStringLiteral("-> Showing overlay for notification state"));
        showOverlay();
    } else if (state == DictationState::idle) {
        sayController(QStringLiteral("-> Hiding overlay (idle)"));
        hideOverlay();
    } else {
        sayController(QStringLiteral("-> Hiding overlay (recording/processing state)"));
        hideOverlay();
    }
}

void RecordingOverlayController::showOverlay()
{
    if (!m_window) {
        sayController(QStringLiteral("⚠️ Window was nil in showOverlay, recreating..."));
        createWindow();
        preShow();
        if (!m_window) {
            sayController(QStringLiteral("❌ showOverlay - window is STILL nil after recreation!"));
            return;
        }
    }
    sayController(QStringLiteral("showOverlay() - current alpha: %1, isVisible: %2")
                      .arg(QString::number(m_window->fadeOpacity(), 'f', 1),
                           m_window->isWanted() ? QStringLiteral("true") : QStringLiteral("false")));
    placeWindow();
    if (DesktopEnvironment::shared().pointerScreen())
        sayController(QStringLiteral("Set frame to screen: ") + rectText(DesktopEnvironment::shared().pointerScreen()->geometry));
    if (m_showing && m_window->isWanted()) {
        sayController(QStringLiteral("Window already visible, view updated"));
        return;
    }
    ++m_fadeGeneration;
    m_showing = true;
    const qreal from = m_window->isWanted() ? m_window->fadeOpacity() : 0.0;
    m_window->setFadeOpacity(from);
    m_window->show();
    m_window->bringToFront();
    m_fade.start(motionDuration(Milliseconds(200)), QEasingCurve::OutCubic, this,
                 [this, from](double t) {
                     if (m_window)
                         m_window->setFadeOpacity(lerp(from, 1.0, t));
                 });
    sayController(QStringLiteral("✅ Shown with fade-in"));
}

void RecordingOverlayController::hideOverlay()
{
    if (!m_window)
        return;
    sayController(QStringLiteral("hideOverlay()"));
    m_showing = false;
    const quint64 generation = ++m_fadeGeneration;
    const qreal from = m_window->fadeOpacity();
    m_fade.start(
        motionDuration(Milliseconds(150)), QEasingCurve::InCubic, this,
        [this, from](double t) {
            if (m_window)
                m_window->setFadeOpacity(lerp(from, 0.0, t));
        },
        [this, generation] {
            // Only the fade that is still the latest orders the window out.
            if (m_window && generation == m_fadeGeneration)
                m_window->hide();
        });
}

} // namespace parlen
