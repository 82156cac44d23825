// The building blocks of the settings pages.

#include "ui/settings/SettingsWidgets.h"
#include "ui/settings/SettingsSidebar.h"

#include "core/localization/LocalizationManager.h"
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>

using namespace parlen;

namespace {

// Receives the addresses the desktop would open.
class UrlSink : public QObject {
    Q_OBJECT
public:
    UrlSink()
    {
        for (const char* scheme : { "https", "http", "mailto" })
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~UrlSink() override
    {
        for (const char* scheme : { "https", "http", "mailto" })
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened.append(url); }
};

class SettingsWidgetsTest : public ::testing::Test {
protected:
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    LocalizationManager localization;
    ScopedInstall<LocalizationManager> installLocalization { localization };
};

} // namespace

TEST_F(SettingsWidgetsTest, AGroupShowsItsCaptionOnlyWhenItHasATitle)
{
    SettingsGroup untitled { QString() };
    EXPECT_EQ(untitled.captionLabel(), nullptr);
    EXPECT_EQ(untitled.layout()->count(), 1); // the card alone

    SettingsGroup titled(QStringLiteral("Startup"));
    ASSERT_NE(titled.captionLabel(), nullptr);
    EXPECT_EQ(titled.captionLabel()->text(), QStringLiteral("Startup"));
    EXPECT_EQ(titled.captionLabel()->textFormat(), Qt::PlainText);
    titled.addRow(new SettingsRow(QStringLiteral("One"), new ToggleSwitch));
    titled.addDivider();
    titled.addRow(new SettingsRow(QStringLiteral("Two"), new ToggleSwitch));
    QLayout* rows = titled.card()->layout();
    ASSERT_EQ(rows->count(), 3);
    EXPECT_EQ(rows->spacing(), 0);
    EXPECT_NE(qobject_cast<SettingsDivider*>(rows->itemAt(1)->widget()), nullptr);
}

TEST_F(SettingsWidgetsTest, ARowNamesItsControlForScreenReaders)
{
    SettingsRow row(QStringLiteral("Launch at Login"), new ToggleSwitch);
    EXPECT_EQ(row.control()->accessibleName(), QStringLiteral("Launch at Login"));
    auto* named = new ToggleSwitch;
    named->setAccessibleName(QStringLiteral("Own name"));
    SettingsRow other(QStringLiteral("Title"), named);
    EXPECT_EQ(named->accessibleName(), QStringLiteral("Own name"));

    // A switch inside a composed control is named by the row as well.
    auto* composed = new QWidget;
    auto* layout = new QHBoxLayout(composed);
    auto* inner = new ToggleSwitch(composed);
    layout->addWidget(new QLabel(QStringLiteral("!"), composed));
    layout->addWidget(inner);
    SettingsRow withSign(QStringLiteral("Synchronizace"), composed);
    EXPECT_EQ(inner->accessibleName(), QStringLiteral("Synchronizace"));
}

TEST_F(SettingsWidgetsTest, TheKeyRowMasksUntilTheEyeShowsTheKey)
{
    ApiKeyRow row(QStringLiteral("Key"), QStringLiteral("https://example.com/keys"), QStringLiteral("Get a key"));
    row.show();
    QSignalSpy edits(&row, &ApiKeyRow::keyEdited);
    QSignalSpy shows(&row, &ApiKeyRow::showKeyToggled);
    EXPECT_EQ(row.field()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(row.showButton()->iconName(), QStringLiteral("eye"));

    QTest::keyClicks(row.field(), QStringLiteral("sk-1"));
    EXPECT_EQ(edits.count(), 4); // every keystroke
    EXPECT_EQ(edits.last().at(0).toString(), QStringLiteral("sk-1"));

    QTest::mouseClick(row.showButton(), Qt::LeftButton);
    EXPECT_TRUE(row.showKey());
    EXPECT_EQ(row.field()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(row.showButton()->iconName(), QStringLiteral("eye-slash"));
    EXPECT_EQ(row.key(), QStringLiteral("sk-1"));
    QTest::mouseClick(row.showButton(), Qt::LeftButton);
    EXPECT_FALSE(row.showKey());
    EXPECT_EQ(row.field()->echoMode(), QLineEdit::Password);
    ASSERT_EQ(shows.count(), 2);
    EXPECT_TRUE(shows.at(0).at(0).toBool());
    EXPECT_FALSE(shows.at(1).at(0).toBool());

    // A value set by the page is not reported back as an edit.
    row.setKey(QStringLiteral("other"));
    EXPECT_EQ(edits.count(), 4);
    EXPECT_EQ(row.helpButton()->toolTip(), QStringLiteral("Get a key"));
}

TEST_F(SettingsWidgetsTest, TheHelpButtonOpensOnlyAnAddress)
{
    UrlSink sink;
    ApiKeyRow good(QStringLiteral("Key"), QStringLiteral("https://example.com/keys"), QString());
    QTest::mouseClick(good.helpButton(), Qt::LeftButton);
    ApiKeyRow empty(QStringLiteral("Key"), QString(), QString());
    QTest::mouseClick(empty.helpButton(), Qt::LeftButton);
    ApiKeyRow broken(QStringLiteral("Key"), QStringLiteral("https://exa mple.com/%%"), QString());
    QTest::mouseClick(broken.helpButton(), Qt::LeftButton);
    EXPECT_EQ(sink.opened, QList<QUrl> { QUrl(QStringLiteral("https://example.com/keys")) });
}

TEST_F(SettingsWidgetsTest, AChipLeavesItsSelectionToThePage)
{
    LanguageChip chip(QStringLiteral("🇨🇿"), QStringLiteral("Čeština"));
    chip.show();
    QSignalSpy clicks(&chip, &QAbstractButton::clicked);
    QTest::mouseClick(&chip, Qt::LeftButton);
    EXPECT_EQ(clicks.count(), 1);
    EXPECT_FALSE(chip.isSelected());
    chip.setSelected(true);
    QTest::mouseClick(&chip, Qt::LeftButton);
    EXPECT_TRUE(chip.isSelected());
    EXPECT_EQ(chip.accessibleName(), QStringLiteral("Čeština"));
}

TEST_F(SettingsWidgetsTest, ASegmentedControlSelectsOneOrNone)
{
    SegmentedControl control;
    control.addSegment(QStringLiteral("Light"), QStringLiteral("light"));
    control.addSegment(QStringLiteral("Dark"), QStringLiteral("dark"));
    control.show();
    EXPECT_FALSE(control.value().has_value());
    control.setValue(QStringLiteral("dark"));
    EXPECT_EQ(control.value(), QVariant(QStringLiteral("dark")));
    control.setValue(QStringLiteral("sepia"));
    EXPECT_FALSE(control.value().has_value());

    QSignalSpy chosen(&control, &SegmentedControl::valueChosen);
    QTest::mouseClick(control.segment(QStringLiteral("light")), Qt::LeftButton);
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.at(0).at(0), QVariant(QStringLiteral("light")));
    EXPECT_EQ(control.value(), QVariant(QStringLiteral("light")));
    // Setting a value is not a choice.
    control.setValue(QStringLiteral("dark"));
    EXPECT_EQ(chosen.count(), 1);
    EXPECT_TRUE(control.segment(QStringLiteral("dark"))->isChecked());
    EXPECT_FALSE(control.segment(QStringLiteral("light"))->isChecked());
}

TEST_F(SettingsWidgetsTest, TheVersionIsTheStoredTextOrOneZeroZero)
{
    EXPECT_EQ(appVersionFrom(QVariant(QStringLiteral("2.3.1"))), QStringLiteral("2.3.1"));
    EXPECT_EQ(appVersionFrom(std::nullopt), QStringLiteral("1.0.0"));
    EXPECT_EQ(appVersionFrom(QVariant(231)), QStringLiteral("1.0.0"));
    EXPECT_FALSE(appVersion().isEmpty());
}

TEST_F(SettingsWidgetsTest, FontsHaveTheirFixedSizes)
{
    EXPECT_EQ(AppFont::caption().pixelSize(), 11);
    EXPECT_EQ(AppFont::body().pixelSize(), 13);
    EXPECT_EQ(AppFont::bodyMedium().weight(), QFont::Medium);
    EXPECT_EQ(AppFont::title().pixelSize(), 20);
    EXPECT_EQ(AppFont::title().weight(), QFont::Bold);
    EXPECT_EQ(AppFont::largeTitle().pixelSize(), 24);
}

TEST_F(SettingsWidgetsTest, EverySymbolOfTheSettingsIsThere)
{
    for (const char* name : { "gear", "mic", "command", "sparkles", "book", "text-plus", "clock", "cpu", "info", "search",
                              "clear", "eye", "eye-slash", "help", "trash", "checkmark", "chevron-right", "warning",
                              "cloud-off", "cloud-alert" }) {
        const QPixmap pixmap = tintedPixmap(settingsIcon(QString::fromLatin1(name)), QSize(16, 16), Qt::black, 1.0);
        const QImage image = pixmap.toImage();
        bool drawn = false;
        for (int y = 0; y < image.height() && !drawn; ++y)
            for (int x = 0; x < image.width() && !drawn; ++x)
                drawn = qAlpha(image.pixel(x, y)) > 0;
        EXPECT_TRUE(drawn) << name;
    }
}

#include "SettingsWidgetsTest.moc"

TEST_F(SettingsWidgetsTest, AWindowIsFittedToASmallScreenWithItsTitleBarOnScreen)
{
    const QMargins frame(4, 40, 4, 4);
    struct Case {
        const char* name;
        QRect available;
        QRect expected; // the client area
    };
    const Case cases[] {
        // Room enough: the full size, centred in the free area.
        { "large screen", QRect(0, 0, 1920, 1050), QRect(485, 193, 950, 700) },
        // 1280×720 with a 30 px panel: shrunk to the room under the title bar.
        { "1280x720", QRect(0, 30, 1280, 690), QRect(165, 70, 950, 646) },
        // Smaller than the minimum: the title bar stays on screen.
        { "tiny", QRect(0, 0, 800, 500), QRect(4, 40, 900, 600) },
    };
    for (const Case& c : cases) {
        const QRect fitted = fittedWindowGeometry(QSize(950, 700), QSize(900, 600), frame, c.available);
        EXPECT_EQ(fitted, c.expected) << c.name;
        EXPECT_GE(fitted.top() - frame.top(), c.available.top()) << c.name;
        if (c.available.height() >= 600 + 44) {
            EXPECT_LE(fitted.bottom() + frame.bottom(), c.available.bottom()) << c.name << ": nothing cut off at the bottom";
        }
    }
}

TEST_F(SettingsWidgetsTest, SegmentsAndSidebarEntriesAreAnnouncedWithTheirRoles)
{
    SegmentedControl segments;
    segments.addSegment(QStringLiteral("Světlý"), QStringLiteral("light"));
    segments.addSegment(QStringLiteral("Tmavý"), QStringLiteral("dark"));
    segments.setValue(QStringLiteral("dark"));
    const QList<QAbstractButton*> buttons = segments.findChildren<QAbstractButton*>();
    ASSERT_EQ(buttons.size(), 2);
    for (QAbstractButton* button : buttons) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
        ASSERT_TRUE(accessible);
        EXPECT_EQ(accessible->role(), QAccessible::RadioButton);
        EXPECT_EQ(accessible->text(QAccessible::Name), button->text());
        EXPECT_EQ(accessible->state().checked, button->isChecked());
    }

    SidebarItem tab(QStringLiteral("gear"), QStringLiteral("Obecné"));
    tab.setSelected(true);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&tab);
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->role(), QAccessible::PageTab);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Obecné"));
    EXPECT_TRUE(accessible->state().selected);
}

TEST_F(SettingsWidgetsTest, APrimaryButtonShowsWhenItHasTheFocus)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* other = new QLineEdit(&window);
    auto* button = new PrimaryButton(QStringLiteral("Pokračovat"), &window);
    layout->addWidget(other);
    layout->addWidget(button);
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    other->setFocus();
    QCoreApplication::processEvents();
    const QImage unfocused = button->grab().toImage();
    button->setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(button->hasFocus());
    EXPECT_NE(button->grab().toImage(), unfocused) << "the focus is visible";
}

TEST_F(SettingsWidgetsTest, FlagsFallBackToOurOwnImagesWithoutAnEmojiFont)
{
    EXPECT_EQ(flagRegion(QStringLiteral("🇨🇿")), QStringLiteral("CZ"));
    EXPECT_EQ(flagRegion(QStringLiteral("🇸🇰")), QStringLiteral("SK"));
    EXPECT_EQ(flagRegion(QStringLiteral("🇺🇸")), QStringLiteral("US"));
    EXPECT_TRUE(flagRegion(QStringLiteral("CZ")).isEmpty());

    // The Czech flag: white above, red below, the blue wedge from the hoist.
    const QImage czech = flagImage(QStringLiteral("CZ"), QSize(40, 28));
    ASSERT_FALSE(czech.isNull());
    EXPECT_EQ(czech.pixelColor(35, 5), QColor(255, 255, 255));
    EXPECT_EQ(czech.pixelColor(35, 22), QColor(0xD7, 0x14, 0x1A));
    EXPECT_EQ(czech.pixelColor(4, 14), QColor(0x11, 0x45, 0x7E));
    for (const char* region : { "SK", "US" })
        EXPECT_FALSE(flagImage(QString::fromLatin1(region), QSize(40, 28)).isNull()) << region;
    EXPECT_TRUE(flagImage(QStringLiteral("DE"), QSize(40, 28)).isNull());
}
