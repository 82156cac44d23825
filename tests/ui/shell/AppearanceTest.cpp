// The light, dark and desktop appearances: secondary text stays readable.
#include "platform/AppShell.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>

#include <cmath>

namespace parlen {

namespace {

// The relative luminance of WCAG 2.
double luminance(const QColor& color)
{
    const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `color` as it shows painted over the opaque `background`.
QColor over(const QColor& color, const QColor& background)
{
    const double a = color.alphaF();
    return QColor::fromRgbF(float(color.redF() * a + background.redF() * (1 - a)),
                            float(color.greenF() * a + background.greenF() * (1 - a)),
                            float(color.blueF() * a + background.blueF() * (1 - a)));
}

// The lower of the secondary text's contrasts on the window and in fields.
double secondaryContrast(const QPalette& palette)
{
    const QColor secondary = palette.color(QPalette::PlaceholderText);
    double lowest = 21;
    for (QPalette::ColorRole background : { QPalette::Window, QPalette::Base })
        lowest = std::min(lowest, contrast(over(secondary, palette.color(background)), palette.color(background)));
    return lowest;
}

QPalette paletteOf(QColor window, QColor base, QColor text, QColor secondary)
{
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::PlaceholderText, secondary);
    return palette;
}

} // namespace

TEST(Appearance, SecondaryTextMeetsFourAndAHalfToOneInBothAppearances)
{
    QtAppShell shell;
    for (AppShell::Appearance appearance : { AppShell::Appearance::light, AppShell::Appearance::dark }) {
        shell.setAppearance(appearance);
        const QPalette palette = QApplication::palette();
        const QColor secondary = palette.color(QPalette::PlaceholderText);
        EXPECT_EQ(secondary.alpha(), 255);
        for (QPalette::ColorRole background : { QPalette::Window, QPalette::Base }) {
            EXPECT_GE(contrast(secondary, palette.color(background)), 4.5)
                << (appearance == AppShell::Appearance::dark ? "dark" : "light") << " on role " << int(background);
        }
    }
    shell.setAppearance(AppShell::Appearance::light);
}

TEST(Appearance, TheDesktopsOwnColoursGetReadableSecondaryText)
{
    // Following the desktop, whose palette may give secondary text only half
    // the text colour (3.9:1 on a light grey window).
    QtAppShell shell;
    shell.setAppearance(AppShell::Appearance::system);
    EXPECT_GE(secondaryContrast(QApplication::palette()), 4.5);
    shell.setAppearance(AppShell::Appearance::light);
}

TEST(Appearance, FaintSecondaryTextIsDarkenedOrLightenedJustEnough)
{
    const QColor half(0, 0, 0, 128);
    const QColor faintWhite(255, 255, 255, 100);
    struct Case {
        const char* name;
        QPalette palette;
        bool changes;
    };
    const Case cases[] {
        { "light, half black", paletteOf(QColor(239, 239, 239), Qt::white, Qt::black, half), true },
        { "dark, faint white", paletteOf(QColor(45, 45, 48), QColor(30, 30, 32), QColor(235, 235, 235), faintWhite), true },
        { "light, readable grey", paletteOf(QColor(239, 239, 239), Qt::white, Qt::black, QColor(98, 98, 102)), false },
        { "dark, readable grey", paletteOf(QColor(45, 45, 48), QColor(30, 30, 32), Qt::white, QColor(160, 160, 166)), false },
    };
    for (const Case& c : cases) {
        const QPalette readable = withReadableSecondaryText(c.palette);
        const double reached = secondaryContrast(readable);
        EXPECT_GE(reached, 4.5) << c.name;
        EXPECT_EQ(readable.color(QPalette::PlaceholderText) != c.palette.color(QPalette::PlaceholderText), c.changes) << c.name;
        if (c.changes) {
            EXPECT_LT(reached, 5.0) << c.name << ": still a secondary grey, not the text colour";
        }
    }
}

} // namespace parlen
