#include "ui/shell/ShellWindows.h"

#include "ui/settings/SettingsWidgets.h"

#include <QCursor>
#include <QGuiApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace parlen {

namespace {
void centreOnPointerScreen(QWidget* window)
{
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    fitWindowToScreen(window, screen);
}
} // namespace

SettingsWindow::SettingsWindow(QWidget* content)
{
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(QStringLiteral("Parlen"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    setCentralWidget(content);
    // Opens at its full size where the screen has room; on a small screen it
    // is shrunk to fit (the pages scroll).
    setMinimumSize(minimumSize);
    resize(contentSize);
}

// Escape is left to the controls (a list, the search field, a key recorder):
// the program's main window never closes from a key meant for one of them.
void SettingsWindow::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
    if (event->isAccepted())
        emit closed();
}

ShellWindow::ShellWindow(const QString& title, QSize size, QWidget* content, bool escapeCloses)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), m_content(content),
      m_escapeCloses(escapeCloses)
{
    setWindowTitle(title);
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    setFixedSize(size);
}

void ShellWindow::keyPressEvent(QKeyEvent* event)
{
    if (m_escapeCloses && event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ShellWindow::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    if (event->isAccepted())
        emit closed();
}

void bringForward(QWidget* window)
{
    if (!window)
        return;
    if (!window->property("parlenPlaced").toBool()) {
        window->setProperty("parlenPlaced", true);
        centreOnPointerScreen(window);
    }
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    window->activateWindow();
}

} // namespace parlen
