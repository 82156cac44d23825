// Every window of the shell in each interface language, light and dark: its
// texts fit the window's fixed size. With PARLEN_SCREENSHOT_DIR set, the
// pictures are written there for a person to look at.
#include "core/localization/LocalizationManager.h"
#include "core/services/AppDelegate.h"
#include "core/system/PermissionsManager.h"
#include "ui/shell/AboutView.h"
#include "ui/shell/KeyboardShortcutsView.h"
#include "ui/shell/PermissionRequestView.h"
#include "ui/shell/ShellWindows.h"
#include "ui/shell/TrayLabel.h"
#include "ui/shell/TrayMenu.h"
#include "ui/shell/MenuItems.h"

#include "support/ShellTestEnvironment.h"

#include <gtest/gtest.h>

#include "platform/FileDialogs.h"

#include <QApplication>
#include <QDir>
#include <QLayout>
#include <QMenu>
#include <QPainter>
#include <QProgressDialog>

namespace parlen {

namespace {

using namespace test;

class ScreenshotsTest : public ::testing::Test, protected ShellTestEnvironment {
protected:
    void TearDown() override { QtAppShell().setAppearance(AppShell::Appearance::light); }

    void save(QWidget& widget, const QString& name)
    {
        const QString folder = qEnvironmentVariable("PARLEN_SCREENSHOT_DIR");
        if (folder.isEmpty())
            return;
        QDir().mkpath(folder);
        QImage picture(widget.size(), QImage::Format_ARGB32_Premultiplied);
        picture.fill(widget.palette().color(QPalette::Window).darker(115));
        QPainter painter(&picture);
        widget.render(&painter, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
        painter.end();
        picture.save(QStringLiteral("%1/%2-%3.png").arg(folder, name, m_variant));
    }
    // The height `content` needs at the window's width.
    static int neededHeight(QWidget& content, int width)
    {
        QLayout* layout = content.layout();
        return layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalMinimumSize().height();
    }

    LocalizationManager localization;
    ScopedInstall<LocalizationManager> installLocalization { localization };
    PermissionsManager permissions;
    ScopedInstall<PermissionsManager> installPermissions { permissions };
    QString m_variant;
};

} // namespace

TEST_F(ScreenshotsTest, ShellWindowsFitTheirTextsInEveryLanguageAndAppearance)
{
    usePresets(3);
    QList<Preset> presets = store.presets();
    presets[0].name = QStringLiteral("Formální e-mail");
    presets[1].name = QStringLiteral("Poznámky");
    store.setPresets(presets);
    store.selectPreset(store.presets().at(0), false);
    const QDate today = clock.now().toLocalTime().date();
    store.setHistory({ DictationRecord(QUuid::createUuid(), today.startOfDay().addSecs(3600), QStringLiteral("dobrý den všem"),
                                       QStringLiteral("Dobrý den všem."), std::nullopt, 2.0) });
    messages.setUnread(2);
    setOffersOfflineMode(true);

    for (AppLanguage language : allAppLanguages) {
        for (AppShell::Appearance appearance : { AppShell::Appearance::light, AppShell::Appearance::dark }) {
            localization.setCurrentLanguage(language);
            QtAppShell().setAppearance(appearance);
            m_variant = QStringLiteral("%1-%2").arg(appLanguageCode(language),
                                                    appearance == AppShell::Appearance::dark ? QStringLiteral("dark")
                                                                                              : QStringLiteral("light"));
            SCOPED_TRACE(m_variant.toStdString());

            for (bool granted : { false, true }) {
                accessibility.enabled = granted;
                permissions.checkPermissions();
                ShellWindow window(QStringLiteral("Parlen - ") + L(LocalizedString::tabPermissions), QSize(480, 420),
                                   new PermissionRequestView, false);
                window.show();
                EXPECT_LE(neededHeight(*window.content(), 480), 420) << "granted " << granted;
                save(window, granted ? QStringLiteral("permissions-granted") : QStringLiteral("permissions-missing"));
            }

            const MakerContacts contacts { QStringLiteral("Jana Nováková"), QStringLiteral("jana@example.cz"),
                                           QStringLiteral("+420 601 234 567"), QStringLiteral("https://example.cz"),
                                           QStringLiteral("https://profiles.example.com/jana"), QStringLiteral("Profiles") };
            ShellWindow about(L(LocalizedString::menuAbout), QSize(550, 650), new AboutView(contacts), true);
            about.show();
            EXPECT_LE(neededHeight(*about.content(), 550), 650);
            EXPECT_EQ(about.content()->findChild<QWidget*>(QStringLiteral("webButton"))->toolTip(), QStringLiteral("Web"));
            save(about, QStringLiteral("about"));

            KeyboardShortcutsView sheet;
            sheet.show();
            EXPECT_LE(sheet.layout()->totalMinimumSize().width(), sheet.width());
            save(sheet, QStringLiteral("cheat-sheet"));

            QMenu tray;
            buildTrayMenu(&tray, today);
            tray.adjustSize();
            save(tray, QStringLiteral("tray-menu"));
            // Voice activation switched on without a model to listen with.
            {
                voice.hasModel = false;
                store.setVoiceActivationEnabled(true);
                voice.startListening();
                QMenu withoutModel;
                buildTrayMenu(&withoutModel, today);
                withoutModel.adjustSize();
                save(withoutModel, QStringLiteral("tray-menu-voice-without-model"));
                voice.hasModel = true;
                voice.startListening();
                store.setVoiceActivationEnabled(false);
            }
            // Voice activation that gave up listening (the microphone was pulled out).
            {
                store.setVoiceActivationEnabled(true);
                voice.giveUp();
                QMenu notListening;
                buildTrayMenu(&notListening, today);
                notListening.adjustSize();
                save(notListening, QStringLiteral("tray-menu-voice-not-listening"));
                voice.stopListening();
                store.setVoiceActivationEnabled(false);
            }
            QMenu* styles = nullptr;
            for (QAction* action : tray.actions())
                if (action->menu())
                    styles = action->menu();
            ASSERT_TRUE(styles);
            styles->adjustSize();
            save(*styles, QStringLiteral("tray-styles"));

            // The window a long backup import shows while it reads the file.
            {
                std::unique_ptr<ProgressWindow> progress = QtFileDialogs().showProgress(
                    { L(LocalizedString::importInProgress), QStringLiteral("Parlen_Backup_2026-12-14.parlen") });
                progress->setProgress(0.42);
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the windows closed before
                QProgressDialog* dialog = nullptr;
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (auto* found = qobject_cast<QProgressDialog*>(widget))
                        dialog = found;
                ASSERT_TRUE(dialog);
                EXPECT_FALSE(dialog->isModal());
                EXPECT_EQ(dialog->value(), 420);
                dialog->show();
                EXPECT_GE(dialog->width(), dialog->minimumSizeHint().width());
                save(*dialog, QStringLiteral("import-progress"));
            }
        }
    }
    setOffersOfflineMode(std::nullopt);

    if (!qEnvironmentVariable("PARLEN_SCREENSHOT_DIR").isEmpty()) {
        QPixmap row(4 * 72, 72 + 32);
        row.fill(QColor(120, 120, 120));
        QPainter painter(&row);
        const QList<TrayLabel> labels = {
            composeTrayLabel(0, QStringLiteral("idle"), false, false, store.presets().at(0)),
            composeTrayLabel(3, QStringLiteral("idle"), true, false, store.presets().at(1)),
            composeTrayLabel(12, QStringLiteral("recording"), false, false, std::nullopt),
            composeTrayLabel(0, QStringLiteral("idle"), false, true, store.presets().at(2)),
        };
        for (int i = 0; i < labels.size(); ++i) {
            painter.drawImage(i * 72 + 4, 4, paintTrayImage(labels.at(i), 64));
            painter.drawImage(i * 72 + 4, 76, paintTrayImage(labels.at(i), 22)); // as most panels show it
        }
        painter.end();
        row.save(qEnvironmentVariable("PARLEN_SCREENSHOT_DIR") + QStringLiteral("/tray-icons.png"));
    }
}

} // namespace parlen
