#include "platform/AppShell.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QPointer>
#include <QStyle>
#include <QStyleFactory>

#include <cmath>

namespace parlen {

namespace {

double relativeLuminance(const QColor& color)
{
    const auto linear = [](double channel) {
        return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) + 0.0722 * linear(color.blueF());
}

// `foreground` painted over the opaque `background`.
QColor composited(const QColor& foreground, const QColor& background)
{
    const double alpha = foreground.alphaF();
    const auto mix = [alpha](double over, double under) { return over * alpha + under * (1 - alpha); };
    return QColor::fromRgbF(float(mix(foreground.redF(), background.redF())),
                            float(mix(foreground.greenF(), background.greenF())),
                            float(mix(foreground.blueF(), background.blueF())));
}

// While the program follows the desktop's colours: the desktop's palette
// with readable secondary text, put in place again after every change of it.
class DesktopPaletteFollower : public QObject {
public:
    explicit DesktopPaletteFollower(QObject* application) : QObject(application) { application->installEventFilter(this); }

    void setActive(bool active)
    {
        m_active = active;
        if (active)
            apply();
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (m_active && !m_applying && event->type() == QEvent::ApplicationPaletteChange
            && watched == QCoreApplication::instance())
            apply();
        return false;
    }

private:
    void apply()
    {
        m_applying = true;
        // A palette with no role of its own: the desktop's colours.
        QApplication::setPalette(QPalette());
        const QPalette desktop = QApplication::palette();
        const QColor readable = withReadableSecondaryText(desktop).color(QPalette::PlaceholderText);
        if (readable != desktop.color(QPalette::PlaceholderText)) {
            // Only this role is the program's; the rest keeps following the desktop.
            QPalette own;
            own.setResolveMask(0);
            own.setColor(QPalette::PlaceholderText, readable);
            QApplication::setPalette(own);
        }
        m_applying = false;
    }

    bool m_active = false;
    bool m_applying = false;
};

DesktopPaletteFollower* desktopPaletteFollower(QApplication* application)
{
    static QPointer<DesktopPaletteFollower> follower;
    if (!follower)
        follower = new DesktopPaletteFollower(application);
    return follower;
}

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
    desktopPaletteFollower(app)->setActive(appearance == Appearance::system);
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
        // Follow the desktop: the platform theme's own palette, put in place
        // by the follower above.
        break;
    }
}

double contrastRatio(const QColor& foreground, const QColor& background)
{
    const double front = relativeLuminance(composited(foreground, background));
    const double back = relativeLuminance(background);
    return (std::max(front, back) + 0.05) / (std::min(front, back) + 0.05);
}

QPalette withReadableSecondaryText(QPalette palette)
{
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    const QColor base = palette.color(QPalette::Active, QPalette::Base);
    const QColor text = palette.color(QPalette::Active, QPalette::WindowText);
    const QColor secondary = palette.color(QPalette::Active, QPalette::PlaceholderText);
    const auto readable = [&](const QColor& color) {
        return contrastRatio(color, window) >= readableContrast && contrastRatio(color, base) >= readableContrast;
    };
    if (readable(secondary))
        return palette;
    // Step by step from the grey as it shows on the window towards the text
    // colour, so it stays as light (or dark) as the ratio allows.
    const QColor start = composited(secondary, window);
    const QColor end = composited(text, window);
    QColor moved = start;
    for (int step = 1; step <= 100 && !readable(moved); ++step) {
        const double t = step / 100.0;
        moved = QColor::fromRgbF(float(start.redF() + (end.redF() - start.redF()) * t),
                                 float(start.greenF() + (end.greenF() - start.greenF()) * t),
                                 float(start.blueF() + (end.blueF() - start.blueF()) * t));
    }
    palette.setColor(QPalette::PlaceholderText, moved);
    return palette;
}

void QtAppShell::keepRunningWithoutWindows()
{
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        app->setQuitOnLastWindowClosed(false);
}

} // namespace parlen
