#include "ui/messages/MessagesWindow.h"

#include "core/localization/LocalizationManager.h"
#include "messages/CzechRelativeDate.h"
#include "messages/FakeNotificationServer.h"
#include "messages/MessageFeedService.h"
#include "support/Coroutines.h"
#include "support/LoopbackServiceEnvironment.h"
#include "support/Wait.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimeZone>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace parlen;
using test::HttpResponse;

namespace {

const QDateTime now(QDate(2026, 12, 10), QTime(12, 0), QTimeZone::utc());

TEST(MessageActions, OnlyHttpsAndMailAddressesWithACaptionAreOffered)
{
    const QString caption = QStringLiteral("Otevřít");
    EXPECT_TRUE(messageActionUrl(QStringLiteral("https://example.org/x?y=1"), caption));
    EXPECT_TRUE(messageActionUrl(QStringLiteral("mailto:info@example.org"), caption));
    for (const char* refused : { "http://example.org", "file:///etc/passwd", "smb://host/share", "javascript:alert(1)",
                                 "https://", "mailto:", "not a url at all", "ftp://example.org" })
        EXPECT_FALSE(messageActionUrl(QString::fromLatin1(refused), caption)) << refused;
    EXPECT_FALSE(messageActionUrl(QStringLiteral("https://example.org"), std::nullopt));
    EXPECT_FALSE(messageActionUrl(std::nullopt, caption));
}

TEST(CzechRelativeDates, UseTheRightCaseAndNumber)
{
    const struct {
        qint64 seconds;
        const char* text;
    } cases[] = {
        { -30, "před 30 sekundami" }, { -60, "před 1 minutou" }, { -3 * 3600, "před 3 hodinami" },
        { -86400, "před 1 dnem" }, { -2 * 86400, "před 2 dny" }, { -14 * 86400, "před 2 týdny" },
        { -400 * 86400, "před 1 rokem" }, { -800 * 86400, "před 2 lety" }, { 86400, "za 1 den" },
        { 3 * 86400, "za 3 dny" }, { 5 * 86400, "za 5 dní" }, { 7200, "za 2 hodiny" }, { 0, "nyní" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(czechRelativeDate(now.addSecs(c.seconds), now), QString::fromUtf8(c.text)) << c.seconds;
}

QJsonObject message(const QString& id, const char* type, qint64 ageSeconds, const QString& title, const QString& body)
{
    return { { "id", id }, { "title", title }, { "message", body }, { "date", now.addSecs(-ageSeconds).toString(Qt::ISODate) },
             { "type", QString::fromLatin1(type) } };
}

class MessagesWindowTest : public ::testing::Test, protected test::LoopbackServiceEnvironment {
protected:
    test::FakeNotificationServer notifications;
    std::unique_ptr<MessageFeedService> service;

    void SetUp() override
    {
        clock.setNow(now);
        service = std::make_unique<MessageFeedService>(QUrl(server.baseUrl().toString() + QStringLiteral("/feed.json")));
    }

    void fetch(const QList<QJsonObject>& messages, int status = 200)
    {
        QJsonArray array;
        for (const QJsonObject& m : messages)
            array.append(m);
        server.enqueue(HttpResponse::json(status, QJsonDocument(QJsonObject { { "messages", array }, { "lastUpdated", "2026-12-01T08:00:00Z" } }).toJson()));
        auto done = test::launch(service->fetchMessages());
        ASSERT_TRUE(test::waitUntil([&] { return *done; }));
    }

    void fillInbox()
    {
        auto withAction = message("welcome", "announcement", 0, QStringLiteral("Vítejte v Parlenu"),
                                  QStringLiteral("Děkujeme, že diktujete s námi. <b>Tučné</b> se neukáže jako značky."));
        withAction.insert("actionURL", "https://example.org/navod");
        withAction.insert("actionLabel", QStringLiteral("Návod"));
        withAction.insert("actionURL2", "file:///etc/passwd");
        withAction.insert("actionLabel2", QStringLiteral("Soubor"));
        fetch({ withAction, message("upd", "update", 3 * 3600, QStringLiteral("Nová verze 2.1"), QStringLiteral("Rychlejší přepis.")),
                message("fb", "feedback", 2 * 86400, QStringLiteral("Jak se vám diktuje?"), QStringLiteral("Napište nám.")),
                message("ms", "milestone", 9 * 86400, QStringLiteral("Milion slov"), QStringLiteral("Komunita nadiktovala milion slov.")),
                message("inf", "info", 20 * 86400, QStringLiteral("Údržba serveru"), QStringLiteral("V neděli ráno."))});
        service->markAsRead(QStringLiteral("ms"));
        service->markAsRead(QStringLiteral("inf"));
    }

    // Saves the window as a PNG when PARLEN_SCREENSHOT_DIR is set.
    void screenshot(QWidget& window, const QString& name)
    {
        window.show();
        QApplication::processEvents();
        test::waitUntil([] { return false; }, 50);
        const QString dir = qEnvironmentVariable("PARLEN_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        QDir().mkpath(dir);
        EXPECT_TRUE(window.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    template <typename T>
    QList<T*> visible(QWidget& window)
    {
        QList<T*> found;
        for (T* widget : window.findChildren<T*>())
            if (widget->isVisibleTo(&window))
                found << widget;
        return found;
    }

    QStringList labelTexts(QWidget& window)
    {
        QStringList texts;
        for (QLabel* label : visible<QLabel>(window))
            texts << label->text();
        return texts;
    }
};

TEST_F(MessagesWindowTest, ExpandingAnUnreadCardMarksItReadAndShowsItsSafeActions)
{
    fillInbox();
    MessagesWindow window(*service);
    EXPECT_EQ(service->unreadCount(), 3);
    EXPECT_TRUE(labelTexts(window).contains(QStringLiteral("● 3")));
    screenshot(window, QStringLiteral("messages-light-cs"));

    window.toggleExpanded(QStringLiteral("welcome"));
    QApplication::processEvents();
    EXPECT_TRUE(service->isRead(QStringLiteral("welcome")));
    EXPECT_EQ(service->unreadCount(), 2);
    ASSERT_TRUE(test::waitUntil([&] { return labelTexts(window).contains(QStringLiteral("● 2")); }));
    // The body as plain text; only the https action is a button.
    QLabel* body = nullptr;
    auto findBody = [&] {
        for (QLabel* label : visible<QLabel>(window))
            if (label->text().startsWith(QStringLiteral("Děkujeme")))
                body = label;
        return body != nullptr;
    };
    ASSERT_TRUE(test::waitUntil(findBody));
    EXPECT_EQ(body->textFormat(), Qt::PlainText);
    QStringList buttons;
    for (QPushButton* button : visible<QPushButton>(window))
        buttons << button->text();
    EXPECT_EQ(buttons, QStringList { QStringLiteral("Návod") });
    screenshot(window, QStringLiteral("messages-expanded-light-cs"));

    // Collapsing and expanding again changes nothing more; the read toggle makes it unread.
    window.toggleExpanded(QStringLiteral("welcome"));
    window.toggleExpanded(QStringLiteral("welcome"));
    EXPECT_EQ(service->unreadCount(), 2);
    service->markAsUnread(QStringLiteral("welcome"));
    EXPECT_TRUE(window.isExpanded(QStringLiteral("welcome")));
}

TEST_F(MessagesWindowTest, EmptyInboxErrorBoxAndLanguages)
{
    MessagesWindow window(*service);
    ASSERT_TRUE(test::waitUntil([&] { return labelTexts(window).contains(L(LocalizedString::noMessages)); }));
    EXPECT_TRUE(visible<QToolButton>(window).size() == 1); // only "check for new messages"
    screenshot(window, QStringLiteral("messages-empty-light-cs"));

    fillInbox();
    fetch({}, 503);
    // Why, in the interface language, and again in a newly chosen one.
    const auto toldWhy = [] {
        return L(LocalizedString::messagesLoadFailed).arg(L(LocalizedString::downloadErrorServer).arg(503));
    };
    ASSERT_TRUE(test::waitUntil([&] { return labelTexts(window).contains(toldWhy()); }));
    // The error box sits below the messages.
    const auto showEnd = [&] {
        QScrollArea* area = window.findChild<QScrollArea*>();
        ASSERT_TRUE(area);
        window.show();
        QApplication::processEvents();
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    };
    showEnd();
    screenshot(window, QStringLiteral("messages-error-box-light-cs"));

    LocalizationManager::shared().setCurrentLanguage(AppLanguage::english);
    ASSERT_TRUE(test::waitUntil([&] { return labelTexts(window).contains(toldWhy()); }));
    EXPECT_TRUE(toldWhy().startsWith(QStringLiteral("Couldn’t load the messages: the server answered with error 503")));
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Button, QColor(0x33, 0x33, 0x33));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Mid, QColor(0x44, 0x44, 0x44));
    dark.setColor(QPalette::PlaceholderText, QColor(0x99, 0x99, 0x99));
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0x8b, 0xfd));
    window.setPalette(dark);
    window.toggleExpanded(QStringLiteral("upd"));
    ASSERT_TRUE(test::waitUntil([&] { return window.windowTitle() == QStringLiteral("Developer Messages"); }));
    screenshot(window, QStringLiteral("messages-error-dark-en"));
    showEnd();
    screenshot(window, QStringLiteral("messages-error-box-dark-en"));
    LocalizationManager::shared().setCurrentLanguage(AppLanguage::czech);
}

} // namespace
