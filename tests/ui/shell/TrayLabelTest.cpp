#include "ui/shell/TrayLabel.h"

#include <gtest/gtest.h>

#include <QImage>

namespace parlen {

namespace {
Preset named(const QString& name, const QString& shortName = {})
{
    Preset preset;
    preset.name = name;
    preset.shortName = shortName;
    return preset;
}
} // namespace

TEST(TrayLabel, Composition)
{
    const QString filled = QStringLiteral("\u25CF");
    const QString hollow = QStringLiteral("\u25CB");
    struct Case {
        const char* name;
        int unread;
        const char* state;
        bool offline;
        bool autoOffline;
        std::optional<Preset> preset;
        std::optional<int> badge;
        QString glyph;
        QString presetName;
    };
    const Case cases[] = {
        { "idle and online", 0, "idle", false, false, named(QStringLiteral("Email"), QStringLiteral("Mail")), {}, filled,
          QStringLiteral("Mail") },
        { "twelve unread", 12, "idle", false, false, named(QStringLiteral("Email")), 12, filled, QStringLiteral("Email") },
        { "recording beats offline", 0, "recording", true, false, std::nullopt, {}, filled, QStringLiteral("\u2014") },
        { "processing while the network is gone", 1, "processing", false, true, std::nullopt, 1, filled,
          QStringLiteral("\u2014") },
        { "offline by choice", 0, "idle", true, false, std::nullopt, {}, hollow, QStringLiteral("\u2014") },
        { "offline by lost network", 0, "idle", false, true, std::nullopt, {}, hollow, QStringLiteral("\u2014") },
        { "command recording online", 0, "commandRecording", false, false, std::nullopt, {}, filled,
          QStringLiteral("\u2014") },
        { "command recording offline", 0, "commandRecording", true, false, std::nullopt, {}, hollow,
          QStringLiteral("\u2014") },
        { "a showing state offline", 0, "showingPresetChanged", false, true, std::nullopt, {}, hollow,
          QStringLiteral("\u2014") },
        { "long name without a short one", 0, "idle", false, false, named(QStringLiteral("Formální e-mail")), {}, filled,
          QStringLiteral("Formální e-m\u2026") },
    };
    for (const Case& c : cases) {
        const TrayLabel label
            = composeTrayLabel(c.unread, QString::fromLatin1(c.state), c.offline, c.autoOffline, c.preset);
        EXPECT_EQ(label.badge, c.badge) << c.name;
        EXPECT_EQ(label.glyph, c.glyph) << c.name;
        EXPECT_EQ(label.presetName, c.presetName) << c.name;
    }
}

TEST(TrayLabel, TheTextNamesEverythingTheIconShows)
{
    EXPECT_EQ(composeTrayLabel(3, QStringLiteral("idle"), false, false, named(QStringLiteral("Email"))).text(),
              QStringLiteral("(3) \u25CF Email"));
    EXPECT_EQ(composeTrayLabel(0, QStringLiteral("idle"), true, false, std::nullopt).text(),
              QStringLiteral("\u25CB \u2014"));
}

TEST(TrayLabel, TheBadgeIsARedCircleOfOneSizeInTheCorner)
{
    const auto redPixels = [](const QImage& image) {
        int red = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                red += c.alpha() > 200 && c.red() > 200 && c.green() < 100 && c.blue() < 100;
            }
        return red;
    };
    const TrayLabel none = composeTrayLabel(0, QStringLiteral("idle"), false, false, std::nullopt);
    const TrayLabel two = composeTrayLabel(2, QStringLiteral("idle"), false, false, std::nullopt);
    const TrayLabel many = composeTrayLabel(12, QStringLiteral("idle"), false, false, std::nullopt);
    const QImage plain = paintTrayImage(none, 32);
    EXPECT_EQ(plain.size(), QSize(32, 32));
    EXPECT_EQ(redPixels(plain), 0);
    const int oneDigit = redPixels(paintTrayImage(two, 32));
    const int twoDigits = redPixels(paintTrayImage(many, 32));
    EXPECT_GT(oneDigit, 50);
    EXPECT_NEAR(twoDigits, oneDigit, oneDigit / 4) << "more digits do not make a bigger badge";
    const QColor corner = paintTrayImage(two, 32).pixelColor(28, 4);
    EXPECT_GT(corner.red(), 200);
    EXPECT_LT(corner.green(), 100);
}

} // namespace parlen

namespace parlen {

TEST(TrayLabel, TheIconIsTheProgramsWithTheStateAsASmallBadge)
{
    const auto at = [](const TrayLabel& label, double x, double y) {
        const QImage image = paintTrayImage(label, 64);
        return image.pixelColor(int(x * 63), int(y * 63));
    };
    const TrayLabel idle = composeTrayLabel(0, QStringLiteral("idle"), false, false, std::nullopt);
    const TrayLabel busy = composeTrayLabel(0, QStringLiteral("recording"), false, false, std::nullopt);
    const TrayLabel offline = composeTrayLabel(0, QStringLiteral("idle"), true, false, std::nullopt);
    // The program's blue plate, not a dark plate with letters.
    const QColor plate = at(idle, 0.2, 0.5);
    EXPECT_GT(plate.blue(), 180);
    EXPECT_LT(plate.red(), 120);
    // The state in the bottom right corner.
    const QColor idleCorner = at(idle, 0.9, 0.9);
    const QColor busyCorner = at(busy, 0.9, 0.9);
    EXPECT_NE(busyCorner, idleCorner);
    EXPECT_GT(busyCorner.red(), 200);
    EXPECT_GT(busyCorner.green(), 100) << "orange, not the red of the unread badge";
    EXPECT_NE(at(offline, 0.9, 0.9), idleCorner);
}

} // namespace parlen
