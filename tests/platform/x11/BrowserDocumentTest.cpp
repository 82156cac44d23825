// A browser's address from the web document it shows, read over the real
// accessibility bus (with-xvfb.sh starts it). The browser is a stand-in that
// this test serves on the bus itself: a window with a tool bar and two tabs,
// the way Firefox ("DocURL") and Chromium ("URI") present theirs.

#include "platform/AtspiAccessibility.h"

#include "support/Coroutines.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QMap>
#include <QUuid>

#include <gtest/gtest.h>

#include <map>

namespace {

struct AccessibleRef {
    QString service;
    QDBusObjectPath path;
};

} // namespace

Q_DECLARE_METATYPE(AccessibleRef)

namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const AccessibleRef& ref)
{
    argument.beginStructure();
    argument << ref.service << ref.path;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, AccessibleRef& ref)
{
    argument.beginStructure();
    argument >> ref.service >> ref.path;
    argument.endStructure();
    return argument;
}

using namespace parlen;

const QString base = QStringLiteral("/org/a11y/atspi/accessible");

// The stand-in browser's accessible tree.
class FakeBrowser : public QDBusVirtualObject {
public:
    struct Node {
        uint role = 0;
        quint64 states = 0;
        QStringList children;
        QMap<QString, QString> attributes;
    };
    static constexpr quint64 active = 1ull << 1;
    static constexpr quint64 showing = 1ull << 25;

    explicit FakeBrowser(QDBusConnection bus) : m_bus(std::move(bus))
    {
        nodes[QStringLiteral("root")] = { 75, 0, { QStringLiteral("frame") }, {} };
        nodes[QStringLiteral("frame")]
            = { 23, active | showing, { QStringLiteral("toolbar"), QStringLiteral("tab1"), QStringLiteral("tab2") }, {} };
        nodes[QStringLiteral("toolbar")] = { 63, showing, {}, {} };
        nodes[QStringLiteral("tab1")] = { 95, 0, { QStringLiteral("frame1") }, { { QStringLiteral("DocURL"), QStringLiteral("https://mail.example.com/") } } };
        nodes[QStringLiteral("frame1")] = { 95, showing, {}, {} };
        nodes[QStringLiteral("tab2")] = { 95, showing, {}, { { QStringLiteral("DocURL"), QStringLiteral("https://claude.ai/chat/7") } } };
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString name = message.path().section(QLatin1Char('/'), -1);
        const auto found = nodes.find(name);
        if (found == nodes.end())
            return false;
        const Node& node = found->second;
        QDBusMessage reply;
        if (message.member() == QLatin1String("GetChildren")) {
            QList<AccessibleRef> children;
            for (const QString& child : node.children)
                children << AccessibleRef { m_bus.baseService(), QDBusObjectPath(base + QLatin1Char('/') + child) };
            reply = message.createReply(QVariant::fromValue(children));
        } else if (message.member() == QLatin1String("GetState")) {
            reply = message.createReply(QVariant::fromValue(QList<uint> { uint(node.states), uint(node.states >> 32) }));
        } else if (message.member() == QLatin1String("GetRole")) {
            reply = message.createReply(QVariant::fromValue(node.role));
        } else if (message.member() == QLatin1String("GetAttributes")
                   && message.interface() == QLatin1String("org.a11y.atspi.Document")) {
            reply = message.createReply(QVariant::fromValue(node.attributes));
        } else {
            return false;
        }
        ++calls;
        connection.send(reply);
        return true;
    }
    QString introspect(const QString&) const override { return {}; }

    std::map<QString, Node> nodes;
    int calls = 0;

private:
    QDBusConnection m_bus;
};

class BrowserDocument : public ::testing::Test {
protected:
    void SetUp() override
    {
        qDBusRegisterMetaType<AccessibleRef>();
        qDBusRegisterMetaType<QList<AccessibleRef>>();
        qDBusRegisterMetaType<QMap<QString, QString>>();
        QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                          QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
        const QDBusMessage address = QDBusConnection::sessionBus().call(ask, QDBus::Block, 5000);
        ASSERT_EQ(address.type(), QDBusMessage::ReplyMessage) << "run through with-xvfb.sh";
        m_name = QStringLiteral("fake-browser-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address.arguments().value(0).toString(), m_name));
        ASSERT_TRUE(bus->isConnected());
        browser = std::make_unique<FakeBrowser>(*bus);
        ASSERT_TRUE(bus->registerVirtualObject(base, browser.get(), QDBusConnection::SubPath));
        // Announced to the registry as a toolkit's bridge does.
        QDBusMessage embed = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.atspi.Registry"), base + QStringLiteral("/root"),
                                                            QStringLiteral("org.a11y.atspi.Socket"), QStringLiteral("Embed"));
        embed << QVariant::fromValue(AccessibleRef { bus->baseService(), QDBusObjectPath(base + QStringLiteral("/root")) });
        const QDBusPendingCall pending = bus->asyncCall(embed, 5000);
        ASSERT_TRUE(test::waitUntil([&] { return pending.isFinished(); }));
        ASSERT_FALSE(pending.isError()) << pending.error().message().toStdString();
    }
    void TearDown() override
    {
        if (bus) {
            bus->unregisterObject(base, QDBusConnection::UnregisterTree);
            bus.reset();
            QDBusConnection::disconnectFromBus(m_name);
        }
    }

    std::optional<QString> read(AtspiAccessibility& accessibility)
    {
        TargetWindow window;
        window.id = 42;
        window.pid = QCoreApplication::applicationPid();
        auto result = test::launch(accessibility.browserAddress(window));
        EXPECT_TRUE(test::waitUntil([&] { return result->has_value(); }, 15000));
        return result->value_or(std::nullopt);
    }

    std::unique_ptr<QDBusConnection> bus;
    std::unique_ptr<FakeBrowser> browser;

private:
    QString m_name;
};

TEST_F(BrowserDocument, TheShowingTabsDocumentGivesTheAddress)
{
    AtspiAccessibility accessibility;
    EXPECT_EQ(read(accessibility), QStringLiteral("https://claude.ai/chat/7"));

    // The same tab again: only its document is asked.
    const int calls = browser->calls;
    EXPECT_EQ(read(accessibility), QStringLiteral("https://claude.ai/chat/7"));
    EXPECT_LE(browser->calls - calls, 2);

    // Another tab comes to the front; Chromium calls the attribute "URI".
    browser->nodes[QStringLiteral("tab2")].states = 0;
    browser->nodes[QStringLiteral("tab1")].states = FakeBrowser::showing;
    EXPECT_EQ(read(accessibility), QStringLiteral("https://mail.example.com/"));
    browser->nodes[QStringLiteral("tab1")].attributes = { { QStringLiteral("URI"), QStringLiteral("https://example.org/x") } };
    EXPECT_EQ(read(accessibility), QStringLiteral("https://example.org/x"));

    // A page without an address: nothing.
    browser->nodes[QStringLiteral("tab1")].attributes.clear();
    EXPECT_EQ(read(accessibility), std::nullopt);
}

} // namespace
