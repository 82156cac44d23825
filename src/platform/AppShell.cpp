#include "platform/AppShell.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace parlen {

namespace {
QPalette darkPalette()
{
    QPalette p;
    // Secondary text (the placeholder role) keeps 4.5:1 against the window and the fields.
    const QColor window(45, 45, 48), base(30, 30, 32), text(235, 235, 235), secondary(160, 160, 166),
        disabled(128, 128, 128);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Link, QColor(90, 160, 255));
    p.setColor(QPalette::Highlight, QColor(60, 120, 215));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, secondary);
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    return p;
}
} // namespace

void QtAppShell::setAppearance(Appearance appearance)
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app)
        return;
    switch (appearance) {
    case Appearance::dark:
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(darkPalette());
        break;
    case Appearance::light: {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QPalette light = QApplication::style()->standardPalette();
        // Fusion's placeholder grey is too faint for secondary text (below 4.5:1).
        light.setColor(QPalette::PlaceholderText, QColor(98, 98, 102));
        QApplication::setPalette(light);
        break;
    }
    case Appearance::system:
        // Follow the desktop: the platform theme's own palette.
        QApplication::setPalette(QPalette());
        break;
    }
}

void QtAppShell::keepRunningWithoutWindows()
{
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        app->setQuitOnLastWindowClosed(false);
}

} // namespace parlen
