// Showing a written backup in the file manager over the session bus: a file
// manager of our own on the private bus receives the file's URI.
#include "platform/FileManager.h"

#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QStringList>

namespace {

class FileManagerService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
    QString startupId = QStringLiteral("unset");

public slots:
    void ShowItems(const QStringList& uris, const QString& startup)
    {
        shown = uris;
        startupId = startup;
    }
};

} // namespace

TEST(FileManager, RevealsTheFileThroughTheFileManagerService)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    FileManagerService service;
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &service,
                                   QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    parlen::DBusFileManager().revealFile(QStringLiteral("/home/jana/Dokumenty/Parlen/Záloha 1.parlen"));
    EXPECT_TRUE(parlen::test::waitUntil([&] { return !service.shown.isEmpty(); }));
    EXPECT_EQ(service.shown, QStringList { QStringLiteral("file:///home/jana/Dokumenty/Parlen/Z%C3%A1loha%201.parlen") });
    EXPECT_EQ(service.startupId, QString());

    bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
}

#include "FileManagerTest.moc"
