// The settings file when it cannot be saved or read, for any reason: the
// user is told once, with the reason, and nothing is lost.
#include "core/services/DiskFullNotice.h"

#include "core/localization/LocalizationManager.h"
#include "core/localization/SystemErrorText.h"
#include "core/services/ToastManager.h"
#include "platform/SettingsStore.h"

#include "support/FaultShim.h"
#include "support/FullDisk.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <functional>
#include <memory>

using namespace parlen;
using parlen::test::Fault;
using parlen::test::ScopedFault;

namespace {

struct NoticeToasts : ToastManager {
    QStringList titles;
    QStringList messages;
    void showError(const QString& title, const QString& message) override
    {
        titles << title;
        messages << message;
    }
    void showInfo(const QString&, const QString&) override { }
};

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

} // namespace

// A read-only disk, an input/output error, a folder the user may not write
// to, a used-up quota: each told once, with its own words, until a write
// gets through again.
TEST(SettingsNotSaved, AreToldOnceWithTheirReasonUntilTheyAreWritten)
{
    struct Case {
        const char* name;
        int error;
        std::function<std::unique_ptr<ScopedFault>(test::FullDisk&)> fail;
        std::function<void(test::FullDisk&)> mend;
    };
    // Every write into the disk's folder (Qt's own writes there name only the folder).
    const auto injected = [](Fault fault) {
        return [fault](test::FullDisk& disk) {
            Fault inFolder = fault;
            if (inFolder.path.empty())
                inFolder.path = QFile::encodeName(disk.path()).toStdString();
            return std::make_unique<ScopedFault>(inFolder);
        };
    };
    const Case cases[] = {
        { "read-only disk", EROFS,
          [](test::FullDisk& disk) {
              EXPECT_TRUE(disk.setReadOnly(true));
              return std::unique_ptr<ScopedFault>();
          },
          [](test::FullDisk& disk) { EXPECT_TRUE(disk.setReadOnly(false)); } },
        { "input/output error", EIO, injected({ .call = Fault::Write, .error = EIO, .times = -1 }),
          {} },
        { "no permission", EACCES,
          injected({ .call = Fault::Rename, .path = "Parlen.conf", .error = EACCES, .times = -1 }), {} },
        { "quota", EDQUOT, injected({ .call = Fault::Write, .error = EDQUOT, .times = -1 }), {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FullDisk disk;
        PARLEN_REQUIRE_FULL_DISK(disk);
        NoticeToasts toasts;
        ScopedInstall<ToastManager> installToasts { toasts };
        DiskFullNotice notice;
        ScopedInstall<DiskFullNotice> installNotice { notice };
        const QString path = disk.filePath(QStringLiteral("Parlen.conf"));
        SettingsFileDefaults settings(path);
        ScopedInstall<SettingsStore> installSettings { settings };
        DiskFullNotice::watchSettings();
        settings.setValue(QStringLiteral("dictionary"), QStringLiteral("[\"Parlen\"]"));
        settings.sync();
        const QByteArray old = fileBytes(path);

        std::unique_ptr<ScopedFault> fault = c.fail(disk);
        for (int i = 0; i < 3; ++i) {
            settings.setValue(QStringLiteral("dictionary"), QStringLiteral("[\"Parlen\",\"slovo %1\"]").arg(i));
            settings.sync();
        }
        EXPECT_TRUE(test::waitUntil([&] { return !toasts.titles.isEmpty(); }));
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(fileBytes(path), old);
        EXPECT_EQ(notice.reasonFor(UnsavedData::settings), std::optional(c.error));
        EXPECT_EQ(toasts.titles, QStringList { L(LocalizedString::notSavedTitle) });
        EXPECT_EQ(toasts.messages,
                  QStringList { L(LocalizedString::notSavedMessage)
                                    .arg(QStringLiteral("%1 (%2)").arg(L(LocalizedString::diskFullSettings),
                                                                       fileErrorText(c.error))) });

        fault.reset();
        if (c.mend)
            c.mend(disk);
        settings.sync();
        EXPECT_TRUE(test::waitUntil([&] { return notice.unsaved().isEmpty(); }));
        EXPECT_EQ(toasts.titles.size(), 1);
        EXPECT_EQ(SettingsFileDefaults(path).string(QStringLiteral("dictionary")),
                  QStringLiteral("[\"Parlen\",\"slovo 2\"]"));
        // Reports on their way from the writer thread reach this notice, not a later one.
        settings.setWriteListener({});
        settings.sync();
        QCoreApplication::sendPostedEvents();
    }
}

// A settings file that is there but cannot be read is told with its path and
// the reason, at start, before anything is saved.
TEST(SettingsNotRead, AreToldWithTheFileAndTheReason)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Parlen.conf"));
    {
        SettingsFileDefaults before(path);
        before.setValue(QStringLiteral("presets"), QStringLiteral("[{\"name\":\"E-mail\"}]"));
    }
    NoticeToasts toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
    DiskFullNotice notice;
    ScopedInstall<DiskFullNotice> installNotice { notice };
    ScopedFault denied({ .call = Fault::Open, .path = "/Parlen.conf", .error = EACCES, .times = -1 });
    SettingsFileDefaults settings(path);
    ScopedInstall<SettingsStore> installSettings { settings };
    DiskFullNotice::watchSettings();
    EXPECT_EQ(toasts.titles, QStringList { L(LocalizedString::settingsUnreadableTitle) });
    EXPECT_EQ(toasts.messages,
              QStringList { L(LocalizedString::settingsUnreadableMessage)
                                    .arg(QStringLiteral("Parlen.conf"), L(LocalizedString::fileReasonDenied)) });
    settings.setWriteListener({});
}
