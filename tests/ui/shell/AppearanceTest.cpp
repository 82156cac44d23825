// The light and dark appearances: secondary text stays readable.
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

} // namespace parlen
