#include "ui/shell/KeyboardShortcutsController.h"

#include "core/localization/LocalizationManager.h"
#include "platform/DesktopFacts.h"
#include "ui/shell/KeyboardShortcutsView.h"
#include "ui/shell/ShellWindows.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QPainterPath>
#include <QRegion>
#include <QVBoxLayout>

namespace parlen {

namespace {
// Room around the card for its shadow, where a compositor draws it.
constexpr int shadowMargin = 24;

// Without a compositor a window cannot be translucent: it is cut to the
// card's rounded shape instead, whatever size the card takes.
class CardWindow : public QWidget {
public:
    explicit CardWindow(bool shaped)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), m_shaped(shaped)
    {
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        if (!m_shaped)
            return;
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 16, 16);
        setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }

private:
    bool m_shaped;
};
} // namespace

KeyboardShortcutsController::~KeyboardShortcutsController()
{
    close();
}

void KeyboardShortcutsController::show()
{
    if (m_window) {
        bringForward(m_window);
        return;
    }
    const bool composited = desktop::hasCompositor();
    auto* window = new CardWindow(!composited);
    window->setObjectName(QStringLiteral("keyboardShortcutsWindow"));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(L(LocalizedString::keyboardShortcuts));
    auto* layout = new QVBoxLayout(window);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto* card = new KeyboardShortcutsView([this] { close(); }, window);
    layout->addWidget(card);
    if (composited) {
        // A translucent window: the card's rounded corners and its shadow.
        window->setAttribute(Qt::WA_TranslucentBackground);
        layout->setContentsMargins(shadowMargin, shadowMargin / 2, shadowMargin, shadowMargin + shadowMargin / 2);
        auto* shadow = new QGraphicsDropShadowEffect(card);
        shadow->setBlurRadius(40);
        shadow->setOffset(0, 10);
        shadow->setColor(QColor(0, 0, 0, 64));
        card->setGraphicsEffect(shadow);
    } else {
        layout->setContentsMargins(0, 0, 0, 0);
    }
    window->adjustSize();
    m_window = window;
    if (!m_monitoring) {
        qApp->installEventFilter(this);
        m_monitoring = true;
    }
    bringForward(window);
}

void KeyboardShortcutsController::close()
{
    if (m_monitoring) {
        qApp->removeEventFilter(this);
        m_monitoring = false;
    }
    if (QWidget* window = m_window) {
        m_window = nullptr;
        window->close();
    }
}

bool KeyboardShortcutsController::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && m_window) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            close();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace parlen
