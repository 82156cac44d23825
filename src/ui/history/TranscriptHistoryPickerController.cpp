#include "ui/history/TranscriptHistoryPickerController.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/AudioHistoryService.h"
#include "core/services/ToastManager.h"
#include "core/store/AppState.h"
#include "platform/Clipboard.h"
#include "platform/DesktopEnvironment.h"
#include "platform/WindowActivation.h"
#include "processing/TextInserter.h"
#include "ui/feedback/FeedbackStyle.h"
#include "ui/history/TranscriptHistoryPickerView.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>

namespace parlen {

namespace {

CardLook pickerCardLook(bool translucent)
{
    const FeedbackColors colors = FeedbackColors::current();
    QColor fill = colors.windowBackground;
    fill.setAlpha(255);
    const QColor border = withOpacity(colors.label, colors.dark ? 0.16 : 0.12);
    return makeCardLook(12, fill, border, border, 1, translucent ? QColor(0, 0, 0, 64) : QColor(Qt::transparent),
                        translucent ? 15 : 0, translucent ? 8 : 0);
}

} // namespace

// ---- the panel ----

TranscriptHistoryWindow::TranscriptHistoryWindow()
    : m_view(new TranscriptHistoryPickerView(this)), m_translucent(DesktopEnvironment::shared().hasCompositor())
{
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint);
    setWindowTitle(L(LocalizedString::transcriptHistory));
    setAttribute(Qt::WA_DeleteOnClose);
    if (m_translucent) {
        setAttribute(Qt::WA_TranslucentBackground);
        setFixedSize(TranscriptHistoryPickerView::cardSize + QSize(2 * margin, 2 * margin));
        m_view->move(margin, margin);
    } else {
        // Clear pixels would show black: the window is the card alone.
        setFixedSize(TranscriptHistoryPickerView::cardSize);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(TranscriptHistoryPickerView::cardSize)), 12, 12);
        setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }
    connect(m_view, &TranscriptHistoryPickerView::closeRequested, this, &TranscriptHistoryWindow::closeRequested);
}

QRect TranscriptHistoryWindow::cardRect() const
{
    return m_view->geometry();
}

void TranscriptHistoryWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const CardLook look = pickerCardLook(m_translucent);
    const QRectF card = QRectF(cardRect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (m_translucent)
        paintCardShadow(painter, card, look);
    paintCardChrome(painter, card, look);
}

void TranscriptHistoryWindow::keyPressEvent(QKeyEvent* event)
{
    // Keys nobody inside took: Escape closes, Return does nothing.
    if (event->key() == Qt::Key_Escape) {
        emit closeRequested();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        return;
    QWidget::keyPressEvent(event);
}

// ---- the controller ----

TranscriptHistoryPickerController::TranscriptHistoryPickerController()
{
    log(QStringLiteral("[TranscriptHistoryPicker] Controller initialized"));
    // A picker open at quit closes while the application still runs, and
    // its deletions are written with the rest.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (!m_window)
            return;
        closeWindow();
        AppState::shared().flushPendingWrites();
    });
}

TranscriptHistoryPickerController::~TranscriptHistoryPickerController()
{
    closeWindow();
}

QPoint TranscriptHistoryPickerController::panelPosition(const QRect& screen)
{
    const QSize card = TranscriptHistoryPickerView::cardSize;
    return QPoint(screen.x() + (screen.width() - card.width()) / 2 - TranscriptHistoryWindow::margin,
                  screen.y() + (screen.height() - card.height()) / 2 - TranscriptHistoryWindow::margin);
}

void TranscriptHistoryPickerController::toggle()
{
    if (m_isVisible) {
        hide();
        return;
    }
    const qsizetype count = AppState::shared().history().size();
    if (count == 0) {
        log(QStringLiteral("[TranscriptHistoryPicker] No history to show"));
        ToastManager::shared().showInfo(L(LocalizedString::noTranscripts), L(LocalizedString::historyEmpty));
        return;
    }
    log(QStringLiteral("[TranscriptHistoryPicker] Showing with %1 items").arg(count));
    show();
}

void TranscriptHistoryPickerController::show()
{
    // Before the panel takes the keyboard: the window the user worked in.
    m_previousWindow = Workspace::shared().activeWindow();
    const std::optional<ScreenArea> screen = DesktopEnvironment::shared().pointerScreen();
    if (!screen) {
        log(QStringLiteral("[TranscriptHistoryPicker] ⚠️ No screen to show the picker on"));
        return;
    }
    closeWindow();
    auto* window = new TranscriptHistoryWindow;
    m_window = window;
    connect(window, &TranscriptHistoryWindow::closeRequested, this, &TranscriptHistoryPickerController::hide);
    connect(window->view(), &TranscriptHistoryPickerView::insertRequested, this, &TranscriptHistoryPickerController::insertText);
    QPoint position = panelPosition(screen->geometry);
    if (window->width() == TranscriptHistoryPickerView::cardSize.width())
        position += QPoint(TranscriptHistoryWindow::margin, TranscriptHistoryWindow::margin);
    window->move(position);
    window->show();
    window->raise();
    window->activateWindow();
    window->view()->focusSearch();
    m_isVisible = true;
}

void TranscriptHistoryPickerController::hide()
{
    log(QStringLiteral("[TranscriptHistoryPicker] Hiding"));
    // A recording started from the preview does not go on after the picker closes.
    AudioHistoryService::shared().stopPlayback();
    closeWindow();
}

void TranscriptHistoryPickerController::closeWindow()
{
    if (m_window) {
        m_window->disconnect(this);
        m_window->view()->disconnect(this);
        // Deletions made in the picker reach the history now.
        m_window->view()->model().commitDeletions();
        m_window->close();
    }
    m_window = nullptr;
    m_isVisible = false;
}

void TranscriptHistoryPickerController::insertText(const QString& text)
{
    log(QStringLiteral("[TranscriptHistoryPicker] Inserting text: %1 chars").arg(DictationRecord::countCharacters(text)));
    closeWindow();
    pasteIntoPreviousWindow(text, m_previousWindow);
}

QCoro::Task<> TranscriptHistoryPickerController::pasteIntoPreviousWindow(QString text, TargetWindow target)
{
    QPointer<TranscriptHistoryPickerController> self(this);
    Workspace& workspace = Workspace::shared();
    bool active = false;
    if (target.isValid() && workspace.activateWindow(target))
        active = co_await waitUntilActive(target, activationWaitLimit, activationPollInterval);
    InsertionResult result;
    if (active) {
        // Like a dictation: a space after the end of a sentence or a word
        // before the caret, so the text does not run on ("diktování.Příliš").
        TextInserter& inserter = TextInserter::shared();
        const std::optional<QString> before = co_await inserter.characterBeforeCursor(target);
        if (!self)
            co_return;
        result = co_await inserter.insertWithLeadingSpace(text, before, target, ClipboardAfterInsertion::restorePrevious);
    } else {
        log(QStringLiteral("[TranscriptHistoryPicker] %1 could not be activated again; the text was left on the clipboard")
                .arg(target.isValid() ? target.description() : QStringLiteral("No window")));
        Clipboard::shared().setText(text);
        result.outcome = InsertionOutcome::focusMoved;
    }
    if (result.inserted()) {
        log(QStringLiteral("[TranscriptHistoryPicker] Paste simulated"));
    } else if (result.outcome == InsertionOutcome::partlyTyped) {
        showPartlyTypedToast(result);
    } else {
        ToastManager::shared().showInfo(L(LocalizedString::insertionLeftOnClipboard),
                                        L(LocalizedString::historyPickerPasteManually));
    }
    if (self)
        emit self->insertionFinished(result.inserted());
}

void installTranscriptHistoryPicker()
{
    Registry<TranscriptHistoryPicker>::setFactory([] { return std::make_unique<TranscriptHistoryPickerController>(); });
}

} // namespace parlen
