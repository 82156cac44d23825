#include "ui/shell/PermissionRequestView.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/AppDelegate.h"
#include "core/system/PermissionsManager.h"
#include "ui/shell/ShellWindows.h"

#include "support/QtPrinters.h"
#include "support/ShellTestEnvironment.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

namespace parlen {

namespace {

using namespace test;

struct ContinueDelegate : AppDelegate {
    int completions = 0;
    void showSettingsWindow(const std::optional<QString>&) override { }
    void onboardingDidComplete() override { }
    void permissionsDidComplete() override { ++completions; }
};

class PermissionWindowTest : public ::testing::Test, protected ShellTestEnvironment {
protected:
    void SetUp() override { AppDelegate::setShared(&delegate); }
    void TearDown() override { AppDelegate::setShared(nullptr); }

    QPushButton* button(const QWidget& view, const QString& text)
    {
        for (QPushButton* b : view.findChildren<QPushButton*>()) {
            if (b->text() == text && b->isVisibleTo(&view))
                return b;
        }
        return nullptr;
    }
    QList<QPushButton*> allowButtons(const QWidget& view)
    {
        QList<QPushButton*> list;
        for (QPushButton* b : view.findChildren<QPushButton*>()) {
            if (b->text() == L(LocalizedString::permAllow) && b->isVisibleTo(&view))
                list << b;
        }
        return list;
    }

    ContinueDelegate delegate;
    PermissionsManager permissions;
    ScopedInstall<PermissionsManager> installPermissions { permissions };
};

} // namespace

TEST_F(PermissionWindowTest, BothGrantedFromTheStartShowsContinueAndStopsPollingAtTheFirstTick)
{
    ASSERT_TRUE(permissions.hasMicrophone() && permissions.hasAccessibility());
    PermissionRequestView view;
    view.show();
    EXPECT_TRUE(button(view, L(LocalizedString::permContinue)));
    EXPECT_TRUE(allowButtons(view).isEmpty());
    EXPECT_TRUE(view.isPolling());
    clock.advance(PermissionRequestView::pollInterval);
    EXPECT_FALSE(view.isPolling());

    button(view, L(LocalizedString::permContinue))->click();
    EXPECT_EQ(delegate.completions, 1);
}

TEST_F(PermissionWindowTest, GrantingAccessibilityElsewhereShowsWithinHalfASecond)
{
    accessibility.enabled = false;
    permissions.checkPermissions();
    PermissionRequestView view;
    view.show();
    EXPECT_FALSE(button(view, L(LocalizedString::permContinue)));
    EXPECT_TRUE(button(view, L(LocalizedString::continueWithoutAccessibility)));
    EXPECT_EQ(allowButtons(view).size(), 1);
    clock.advance(Milliseconds(1500));
    EXPECT_TRUE(view.isPolling()) << "polls while a permission is missing";

    accessibility.enabled = true; // the user switched it on in the desktop's settings
    clock.advance(PermissionRequestView::pollInterval);
    EXPECT_TRUE(button(view, L(LocalizedString::permContinue)));
    EXPECT_TRUE(allowButtons(view).isEmpty());
    EXPECT_FALSE(view.isPolling());
}

TEST_F(PermissionWindowTest, GoingOnWithoutAccessibilityIsRememberedAndTheTextSaysWhatItIsFor)
{
    accessibility.enabled = false;
    permissions.checkPermissions();
    EXPECT_TRUE(PermissionRequestView::isNeeded());
    PermissionRequestView view;
    view.show();
    QStringList texts;
    for (QLabel* label : view.findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(L(LocalizedString::accessibilityLinuxDescription)))
        << "insertion works without it; the caret context and website rules need it";

    button(view, L(LocalizedString::continueWithoutAccessibility))->click();
    EXPECT_EQ(delegate.completions, 1);
    EXPECT_TRUE(defaults.boolean(PermissionRequestView::withoutAccessibilityKey, false));
    EXPECT_FALSE(PermissionRequestView::isNeeded()) << "the window does not come back for it";
}

TEST_F(PermissionWindowTest, ClosingTheWindowStopsPollingAndOpensNothing)
{
    accessibility.enabled = false;
    permissions.checkPermissions();
    ShellWindow window(QStringLiteral("Parlen - ") + L(LocalizedString::tabPermissions), QSize(480, 420),
                       new PermissionRequestView, false);
    auto* view = static_cast<PermissionRequestView*>(window.content());
    window.show();
    EXPECT_TRUE(view->isPolling());
    window.close();
    EXPECT_FALSE(view->isPolling());
    clock.advance(Milliseconds(2000));
    EXPECT_EQ(delegate.completions, 0);
}

TEST_F(PermissionWindowTest, TheAllowButtonsAskForEachPermission)
{
    accessibility.enabled = false;
    microphone.refusal = QStringLiteral("busy");
    microphone.setDevices(microphone.devices()); // not tried yet
    permissions.checkPermissions();
    PermissionRequestView view;
    view.show();
    ASSERT_EQ(allowButtons(view).size(), 2);

    microphone.refusal.clear();
    allowButtons(view).at(0)->click();
    EXPECT_TRUE(permissions.hasMicrophone());
    EXPECT_FALSE(view.isRequestingMicrophone());
    ASSERT_EQ(allowButtons(view).size(), 1);

    accessibility.enabled = true;
    allowButtons(view).at(0)->click();
    EXPECT_TRUE(permissions.hasAccessibility());
    EXPECT_TRUE(button(view, L(LocalizedString::permContinue)));
}

TEST(ShellWindows, EscapeLeavesTheSettingsWindowOpenAndAClosedOneStaysAlive)
{
    SettingsWindow window(new QWidget);
    int closes = 0;
    QObject::connect(&window, &SettingsWindow::closed, [&] { ++closes; });
    window.show();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&window, &escape);
    EXPECT_TRUE(window.isVisible());
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(closes, 1);
    bringForward(&window);
    EXPECT_TRUE(window.isVisible());
}

} // namespace parlen
