// The About page against the community-statistics client talking to a
// loopback server, the update service with a loopback feed, and the backup
// commands; the number texts and the contact addresses as tables.

#include "ui/settings/AboutSettingsTab.h"

#include "core/services/Backups.h"
#include "core/system/UpdateService.h"
#include "messages/CommunityStatsClient.h"
#include "ui/settings/SettingsWidgets.h"

#include "SettingsTestEnvironment.h"
#include "support/FakeHttpServer.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QEnterEvent>
#include <QTest>

#include <cmath>
#include <limits>

using namespace parlen;
using test::HttpResponse;

namespace {

// The numbers in English; Czech and Slovak write the same digits with a decimal comma.
class AboutNumbers : public ::testing::Test, protected test::SettingsTestEnvironment {
protected:
    template <typename Value, size_t N>
    void expectInEveryLanguage(const std::pair<Value, const char*> (&cases)[N], QString (*format)(Value))
    {
        for (AppLanguage language : allAppLanguages) {
            localization.setCurrentLanguage(language);
            for (const auto& [value, text] : cases) {
                QString expected = QString::fromLatin1(text);
                if (language != AppLanguage::english)
                    expected.replace(QLatin1Char('.'), QLatin1Char(','));
                EXPECT_EQ(format(value), expected) << appLanguageCode(language).toStdString() << " " << value;
            }
        }
    }
};

TEST_F(AboutNumbers, CompactCounts)
{
    const std::pair<qint64, const char*> cases[] {
        { 0, "0" }, { 999, "999" }, { 1'000, "1.0K" }, { 1'500, "1.5K" }, { 999'999, "1000.0K" },
        { 1'000'000, "1.0M" }, { 2'345'678, "2.3M" }, { -5, "-5" },
    };
    expectInEveryLanguage(cases, &formatCompactCount);
}

TEST_F(AboutNumbers, CommunityHours)
{
    const std::pair<double, const char*> cases[] {
        { 0, "0.0" }, { 0.04, "0.0" }, { 0.5, "0.5" }, { 1.0, "1" }, { 37.4, "37" },
    };
    expectInEveryLanguage(cases, &communityHoursText);
    EXPECT_EQ(communityHoursText(std::numeric_limits<double>::quiet_NaN()).toLower(), QStringLiteral("nan"));
}

TEST(AboutContacts, OnlyHttpsMailAndTelephoneAddressesAreOpened)
{
    struct Case {
        const char* prefix;
        const char* text;
        const char* address; // empty: no button
    };
    const Case cases[] {
        { "mailto:", "jana@example.cz", "mailto:jana@example.cz" },
        { "mailto:", "not an address", "" },
        { "tel:", "+420 601 234 567", "tel:+420601234567" },
        { "", "https://example.cz/kurzy", "https://example.cz/kurzy" },
        { "", "http://example.cz", "" },
        { "", "file:///etc/passwd", "" },
        { "", "javascript:alert(1)", "" },
        { "", "https://", "" },
        { "", "  ", "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(contactAddress(QString::fromLatin1(c.prefix), QString::fromLatin1(c.text)).toString(),
                  QString::fromLatin1(c.address))
            << c.text;
}

TEST(AboutLabels, AFadedLabelFollowsTheLabelColourAroundIt)
{
    QWidget around;
    ToneLabel label(QStringLiteral("Verze 1.0"), QFont(), 0.4, &around);
    for (const QColor text : { QColor(Qt::black), QColor(Qt::white) }) {
        QPalette palette = around.palette();
        palette.setColor(QPalette::WindowText, text);
        around.setPalette(palette); // as the dark appearance does
        QColor expected = text;
        expected.setAlphaF(0.4f);
        EXPECT_EQ(label.toneColor(), expected) << text.name().toStdString();
    }
}

struct CountingExporter : SettingsExporter {
    int exports = 0;
    int imports = 0;
    void exportBackup() override { ++exports; }
    void importBackup() override { ++imports; }
};

// Receives the addresses the desktop is asked to open.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

const MakerContacts someContacts { QStringLiteral("Jana Nováková"), QStringLiteral("jana@example.cz"),
                                   QStringLiteral("+420 601 234 567"), QStringLiteral("https://example.cz/kurzy"),
                                   QStringLiteral("https://profiles.example.com/jana"), QStringLiteral("Profiles") };

class AboutSettingsTabTest : public ::testing::Test {
protected:
    test::SettingsTestEnvironment environment;
    test::FakeHttpServer server;
    CommunityStatsClient stats { CommunityStatsClient::Endpoint { QUrl(server.baseUrl().toString() + "/stats"), "key" } };
    ScopedInstall<CommunityStatsService> installStats { stats };
    UpdateService updates { QUrl(server.baseUrl().toString() + "/appcast.xml"), QStringLiteral("1.0.0") };
    ScopedInstall<UpdateService> installUpdates { updates };
    CountingExporter exporter;
    ScopedInstall<SettingsExporter> installExporter { exporter };

    // The community's totals the server gives for the next fetch.
    void serveTotals(const QByteArray& json) { server.enqueue(HttpResponse::json(200, json)); }

    // Shows a new page and waits for its fetch to be answered.
    std::unique_ptr<AboutSettingsTab> showPage(const MakerContacts& contacts = someContacts)
    {
        auto page = std::make_unique<AboutSettingsTab>(contacts);
        const int before = server.requestCount();
        page->resize(730, 700);
        page->show();
        EXPECT_TRUE(server.waitForRequests(before + 1));
        EXPECT_TRUE(test::waitUntil([&] { return server.pendingResponses() == 0; }));
        QTest::qWait(20);
        return page;
    }
};

TEST_F(AboutSettingsTabTest, TheTotalsShowOnceThereAreWordsWhetherOrNotSharingIsOn)
{
    environment.store.setCommunityStatsEnabled(false);
    serveTotals(R"({"words": 0, "hours": 12.0, "recordings": 3})");
    auto page = showPage();
    EXPECT_EQ(server.requests().at(0).method, "GET");
    EXPECT_TRUE(page->statisticsBox()->isHidden());

    // Each appearance fetches again.
    serveTotals(R"({"words": 1500, "hours": 37.4, "recordings": 3})");
    page->hide();
    page->show();
    ASSERT_TRUE(server.waitForRequests(2));
    ASSERT_TRUE(test::waitUntil([&] { return page->statisticsBox()->isVisible(); }));
    EXPECT_EQ(page->wordsItem()->value(), QStringLiteral("1,5K")) << "the Czech interface's decimal comma";
    EXPECT_EQ(page->hoursItem()->value(), QStringLiteral("37"));

    // A failed fetch keeps what was shown.
    server.enqueue(HttpResponse::text(500, "down"));
    page->hide();
    page->show();
    ASSERT_TRUE(server.waitForRequests(3));
    ASSERT_TRUE(test::waitUntil([&] { return server.pendingResponses() == 0; }));
    QTest::qWait(50);
    EXPECT_TRUE(page->statisticsBox()->isVisible());
    EXPECT_EQ(page->wordsItem()->value(), QStringLiteral("1,5K"));
}

TEST_F(AboutSettingsTabTest, TheSharingSwitchEditsTheSettingBothWays)
{
    serveTotals("{}");
    auto page = showPage();
    EXPECT_FALSE(page->communitySwitch()->isChecked()); // off until the user switches it on
    page->communitySwitch()->click();
    EXPECT_TRUE(environment.store.communityStatsEnabled());
    EXPECT_EQ(environment.defaults.boolean(QStringLiteral("communityStatsEnabled"), false), true);
    page->communitySwitch()->click();
    EXPECT_FALSE(environment.store.communityStatsEnabled());
    EXPECT_EQ(environment.defaults.boolean(QStringLiteral("communityStatsEnabled"), true), false);
    environment.store.setCommunityStatsEnabled(true);
    EXPECT_TRUE(page->communitySwitch()->isChecked());
}

TEST_F(AboutSettingsTabTest, TheUpdateButtonChecksOnlyWhileACheckCanStart)
{
    serveTotals("{}");
    auto page = showPage();
    ASSERT_TRUE(page->updateButton()->isEnabled());
    server.enqueue(HttpResponse::hold());
    page->updateButton()->click();
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_EQ(server.requests().at(1).path(), "/appcast.xml");
    // While the check runs, another cannot start.
    EXPECT_FALSE(page->updateButton()->isEnabled());
    server.releaseHeld(HttpResponse::text(500, "down"));
    EXPECT_TRUE(test::waitUntil([&] { return page->updateButton()->isEnabled(); }));

    // A build without an update feed never enables it.
    UpdateService noFeed { QUrl(), QStringLiteral("1.0.0") };
    ScopedInstall<UpdateService> installNoFeed { noFeed };
    serveTotals("{}");
    auto another = showPage();
    EXPECT_FALSE(another->updateButton()->isEnabled());
    // ...and says why instead of only greying out.
    EXPECT_EQ(another->updateButton()->text(), L(LocalizedString::updatesThroughPackageManager));
    EXPECT_EQ(another->updateButton()->toolTip(), L(LocalizedString::updatesDisabledInBuild));
    EXPECT_EQ(page->updateButton()->text(), L(LocalizedString::checkForUpdates));
}

TEST_F(AboutSettingsTabTest, TheBackupButtonsRunExportAndImport)
{
    serveTotals("{}");
    auto page = showPage();
    page->exportButton()->click();
    page->importButton()->click();
    page->importButton()->click();
    EXPECT_EQ(exporter.exports, 1);
    EXPECT_EQ(exporter.imports, 2);
}

TEST_F(AboutSettingsTabTest, ContactButtonsOpenTheirAddressesAndLightUpWhenPointedAt)
{
    OpenedUrls opened;
    for (const char* scheme : { "mailto", "tel", "https" })
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &opened, "open");
    serveTotals("{}");
    auto page = showPage();
    const QList<ContactIconButton*> buttons = page->contactRow()->findChildren<ContactIconButton*>();
    ASSERT_EQ(buttons.size(), 4);
    QStringList tooltips;
    for (ContactIconButton* button : buttons) {
        tooltips.append(button->toolTip());
        EXPECT_EQ(button->accessibleName(), button->toolTip());
        button->click();
    }
    EXPECT_EQ(tooltips, QStringList({ "E-mail", "Telefon", "Školení produktivity", "Profiles" }));
    EXPECT_EQ(opened.urls, QList<QUrl>({ QUrl("mailto:jana@example.cz"), QUrl("tel:+420601234567"),
                                         QUrl("https://example.cz/kurzy"), QUrl("https://profiles.example.com/jana") }));
    for (const char* scheme : { "mailto", "tel", "https" })
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));

    ContactIconButton* mail = buttons.first();
    EXPECT_EQ(mail->scale(), 1.0);
    QEnterEvent enter(QPointF(18, 18), QPointF(18, 18), QPointF(18, 18));
    QApplication::sendEvent(mail, &enter);
    EXPECT_TRUE(mail->isHovered());
    ASSERT_TRUE(test::waitUntil([&] { return mail->scale() == 1.05; }));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(mail, &leave);
    EXPECT_FALSE(mail->isHovered());
    EXPECT_TRUE(test::waitUntil([&] { return mail->scale() == 1.0; }));
}

TEST_F(AboutSettingsTabTest, ABuildWithoutContactsShowsNeitherButtonsNorMaker)
{
    serveTotals("{}");
    auto page = showPage(MakerContacts {});
    EXPECT_TRUE(page->contactRow()->isHidden());
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("madeWithLine"))->isHidden());
}

} // namespace

#include "AboutSettingsTabTest.moc"
