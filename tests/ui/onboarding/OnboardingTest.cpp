// The first-run flow with the shell's fakes: pages and the bar, the key page
// against a keyring that takes the key and one that is locked, the models,
// the trigger keys, finishing, the keyboard, and screenshots of every page.
#include "ui/onboarding/OnboardingView.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/AppDelegate.h"
#include "core/system/KeychainManager.h"
#include "core/system/PermissionsManager.h"
#include "input/HotKeyManager.h"
#include "platform/AppShell.h"
#include "platform/DesktopLoneKeys.h"
#include "platform/GlobalKeyMonitor.h"
#include "platform/MachineFacts.h"
#include "ui/shell/ShellWindows.h"
#include "ui/settings/OfflineModelSection.h"

#include "support/AccessibleNames.h"
#include "support/QtPrinters.h"
#include "support/ShellTestEnvironment.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QApplication>
#include <QToolButton>

namespace parlen {

namespace {

using namespace test;

struct FinishingDelegate : AppDelegate {
    int completions = 0;
    void showSettingsWindow(const std::optional<QString>&) override { }
    void onboardingDidComplete() override { ++completions; }
    void permissionsDidComplete() override { }
};

// A key pressed while `widget` has the focus.
void press(QWidget* widget, int key)
{
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

QStringList pickerKeys(const QComboBox* picker)
{
    QStringList keys;
    for (int i = 0; i < picker->count(); ++i)
        keys << triggerKeyRawValue(TriggerKey(picker->itemData(i).toInt()));
    return keys;
}

class OnboardingTest : public ::testing::Test, protected ShellTestEnvironment {
protected:
    void SetUp() override { AppDelegate::setShared(&delegate); }
    void TearDown() override { AppDelegate::setShared(nullptr); }

    // The bar's visible right-hand buttons, by text.
    static QStringList rightButtons(const OnboardingView& view)
    {
        QStringList shown;
        for (QPushButton* button : { view.skipButton(), view.continueButton(), view.finishButton() })
            if (button->isVisibleTo(&view))
                shown << button->text() + (button->isEnabled() ? QString() : QStringLiteral(" (disabled)"));
        return shown;
    }
    void goTo(OnboardingView& view, int page)
    {
        while (view.currentPage() < page)
            view.goToNextPage();
        view.finishTransition();
    }

    FinishingDelegate delegate;
    LocalizationManager localization;
    ScopedInstall<LocalizationManager> installLocalization { localization };
    PermissionsManager permissions;
    ScopedInstall<PermissionsManager> installPermissions { permissions };
    FakeGlobalKeyMonitor keyboard;
    ScopedInstall<GlobalKeyMonitor> installKeyboard { keyboard };
    HotKeyManager hotKeys;
    ScopedInstall<HotKeyManager> installHotKeys { hotKeys };
};

} // namespace

TEST_F(OnboardingTest, PagesAndTheBarFollowTheRules)
{
    OnboardingView view;
    view.resize(520, 480);
    view.show();
    EXPECT_EQ(view.currentPage(), 0);
    EXPECT_FALSE(view.backButton()->isVisible()) << "no Back on the first page";
    EXPECT_GT(view.backButton()->sizeHint().width(), 0);
    EXPECT_EQ(rightButtons(view), QStringList { L(LocalizedString::continueButton) });

    // Permissions: Skip while one is missing, Continue once both are granted.
    accessibility.enabled = false;
    permissions.checkPermissions();
    view.goToNextPage();
    EXPECT_EQ(view.direction(), OnboardingView::NavigationDirection::forward);
    EXPECT_TRUE(view.backButton()->isVisible());
    EXPECT_EQ(rightButtons(view), QStringList { L(LocalizedString::skipStep) });
    accessibility.enabled = true;
    clock.advance(Milliseconds(500));
    EXPECT_EQ(rightButtons(view), QStringList { L(LocalizedString::continueButton) }) << "the page polls every 0.5 s";

    // The key page: Continue waits for a key that is more than white space.
    view.goToNextPage();
    EXPECT_EQ(rightButtons(view), (QStringList { L(LocalizedString::skipStep), L(LocalizedString::continueButton) + QStringLiteral(" (disabled)") }));
    view.setSonioxApiKey(QStringLiteral("  \n "));
    EXPECT_FALSE(view.continueButton()->isEnabled());
    view.setSonioxApiKey(QStringLiteral("abc"));
    EXPECT_TRUE(view.continueButton()->isEnabled());

    // The model page: Continue once any model is downloaded.
    view.goToNextPage();
    EXPECT_FALSE(view.continueButton()->isEnabled());
    whisper.setDownloadedModels({ WhisperModelSize::small });
    EXPECT_TRUE(view.continueButton()->isEnabled());

    // Back slides the other way and keeps what was typed.
    view.goToPreviousPage();
    EXPECT_EQ(view.currentPage(), 2);
    EXPECT_EQ(view.direction(), OnboardingView::NavigationDirection::backward);
    EXPECT_EQ(view.sonioxApiKey(), QStringLiteral("abc"));

    goTo(view, 5);
    EXPECT_EQ(rightButtons(view), QStringList { L(LocalizedString::finish) });
    view.goToNextPage();
    EXPECT_EQ(view.currentPage(), 5) << "nothing after the last page";
    goTo(view, 5);
    view.finishTransition();
    for (int i = 0; i < OnboardingView::totalPages; ++i)
        EXPECT_EQ(view.page(i)->isVisible(), i == 5) << "page " << i;
}

TEST_F(OnboardingTest, PermissionPagePollsOnlyWhileItIsShown)
{
    OnboardingView view;
    view.resize(520, 480);
    view.show();
    const int before = logs.messages().filter(QStringLiteral("Checking")).size() + logs.messages().filter(QStringLiteral("Accessibility:")).size();
    clock.advance(Milliseconds(2000));
    EXPECT_EQ(logs.messages().filter(QStringLiteral("Checking")).size() + logs.messages().filter(QStringLiteral("Accessibility:")).size(), before)
        << "page 0 does not poll";
    goTo(view, 1);
    accessibility.enabled = false;
    clock.advance(Milliseconds(500));
    EXPECT_FALSE(permissions.hasAccessibility());
    accessibility.enabled = true;
    clock.advance(Milliseconds(500));
    EXPECT_TRUE(permissions.hasAccessibility());
    goTo(view, 2);
    accessibility.enabled = false;
    clock.advance(Milliseconds(2000));
    EXPECT_TRUE(permissions.hasAccessibility()) << "no polling once the page is left";
}

TEST_F(OnboardingTest, KeyIsStoredTrimmedAndNeverShown)
{
    OnboardingView view;
    view.resize(520, 480);
    view.show();
    goTo(view, 2);
    EXPECT_EQ(view.keyField()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(view.keyNote().isEmpty());
    view.setSonioxApiKey(QStringLiteral("  sk-typed-key-1234\n"));
    view.eyeButton()->click();
    EXPECT_EQ(view.keyField()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(view.sonioxApiKey(), QStringLiteral("  sk-typed-key-1234\n"));
    view.eyeButton()->click();
    EXPECT_EQ(view.keyField()->echoMode(), QLineEdit::Password);

    view.continueButton()->click();
    EXPECT_EQ(view.currentPage(), 3);
    EXPECT_EQ(KeychainManager::shared().load(KeychainManager::sonioxAccount), QStringLiteral("sk-typed-key-1234"));
    for (const QString& line : logs.messages())
        EXPECT_FALSE(line.contains(QStringLiteral("sk-typed"))) << "the key is never logged";

    // Coming back: the stored key is only mentioned by its end.
    OnboardingView again;
    again.resize(520, 480);
    again.show();
    goTo(again, 2);
    EXPECT_TRUE(again.sonioxApiKey().isEmpty());
    EXPECT_TRUE(again.keyNote().contains(QStringLiteral("1234")));
    EXPECT_FALSE(again.keyNote().contains(QStringLiteral("sk-typed")));

    // Skip stores nothing, even with a key typed.
    again.setSonioxApiKey(QStringLiteral("other"));
    again.skipButton()->click();
    EXPECT_EQ(KeychainManager::shared().load(KeychainManager::sonioxAccount), QStringLiteral("sk-typed-key-1234"));
}

TEST_F(OnboardingTest, LockedKeyringIsSaidPlainlyAndTheFlowStays)
{
    secrets.locked = true;
    OnboardingView view;
    view.resize(520, 480);
    view.show();
    goTo(view, 2);
    EXPECT_EQ(view.keyNote(), L(LocalizedString::onboardingKeyringUnavailable));
    view.setSonioxApiKey(QStringLiteral("sk-key"));
    view.continueButton()->click();
    EXPECT_EQ(view.currentPage(), 2) << "a key that was not stored is not passed over";
    EXPECT_EQ(view.keyNote(), L(LocalizedString::onboardingKeySaveFailed));
    view.setSonioxApiKey(QStringLiteral("sk-key2"));
    EXPECT_TRUE(view.keyNote().isEmpty()) << "editing clears the error";

    secrets.locked = false;
    view.continueButton()->click();
    EXPECT_EQ(view.currentPage(), 3);
    EXPECT_EQ(KeychainManager::shared().load(KeychainManager::sonioxAccount), QStringLiteral("sk-key2"));
}

TEST_F(OnboardingTest, ModelRowsShowProgressOneDownloadAtATimeAndErrors)
{
    OnboardingView view;
    view.resize(520, 480);
    view.show();
    goTo(view, 3);
    const int small = int(WhisperModelSize::small);
    const int medium = int(WhisperModelSize::medium);
    whisper.setDownloadingModel(WhisperModelSize::small);
    whisper.setDownloadProgress(0.257);
    EXPECT_EQ(view.progressText(small), QStringLiteral("25%"));
    EXPECT_FALSE(view.downloadButton(medium)->isEnabled()) << "one download at a time";
    whisper.cancelDownload();
    EXPECT_TRUE(view.progressText(small).isEmpty());
    EXPECT_TRUE(view.downloadButton(small)->isVisible());

    whisper.setErrorMessage(QStringLiteral("The download failed."));
    EXPECT_EQ(view.modelErrorText(), QStringLiteral("The download failed."));
    whisper.setErrorMessage(std::nullopt);
    whisper.setDownloadedModels({ WhisperModelSize::small });
    EXPECT_TRUE(view.showsDownloaded(small));
    EXPECT_TRUE(view.continueButton()->isEnabled());
}

TEST_F(OnboardingTest, ModelSupportFollowsTheMachine)
{
    constexpr quint64 gib = 1ull << 30;
    struct Case {
        bool capable;
        quint64 memory;
        std::array<bool, 3> supported;
        WhisperModelSize recommended;
    };
    for (const Case& c : { Case { false, 32 * gib, { true, false, false }, WhisperModelSize::small },
                           Case { true, 16 * gib, { true, true, true }, WhisperModelSize::largev3turbo },
                           Case { true, 8 * gib, { true, true, false }, WhisperModelSize::medium },
                           Case { true, 4 * gib, { false, false, false }, WhisperModelSize::small } }) {
        const MachineFacts machine { c.capable, c.memory };
        for (WhisperModelSize::Value size : WhisperModelSize::allCases)
            EXPECT_EQ(WhisperModelSize(size).isRecommendedFor(machine), c.supported.at(size_t(size)))
                << c.capable << " " << (c.memory / gib) << " GiB, size " << int(size);
        EXPECT_EQ(WhisperModelSize::recommendedFor(machine), c.recommended);
    }
}

TEST_F(OnboardingTest, TriggerKeyPickersLeaveOutEachOthersChoiceAndFinishingAppliesThem)
{
    defaults.setValue(QStringLiteral("triggerKey"), QStringLiteral("notAKey"));
    defaults.setValue(QStringLiteral("commandTriggerKey"), QStringLiteral("fn"));
    OnboardingView view;
    view.resize(520, 480);
    view.show();
    goTo(view, 4);
    EXPECT_EQ(view.selectedDictationKey(), TriggerKey::rightCommand);
    EXPECT_EQ(pickerKeys(view.dictationKeyPicker()),
              (QStringList { "rightShift", "control", "capsLock", "rightCommand", "rightOption" }));
    EXPECT_EQ(pickerKeys(view.commandKeyPicker()), (QStringList { "rightShift", "control", "capsLock", "fn", "rightOption" }));

    // Choosing control for commands takes it out of the dictation list at once.
    QComboBox* commands = view.commandKeyPicker();
    commands->setCurrentIndex(1);
    emit commands->activated(1);
    EXPECT_EQ(view.selectedCommandKey(), TriggerKey::control);
    EXPECT_FALSE(pickerKeys(view.dictationKeyPicker()).contains(QStringLiteral("control")));
    EXPECT_FALSE(pickerKeys(view.dictationKeyPicker()).contains(QStringLiteral("fn"))) << "this keyboard reports no Fn";
    keyboard.functionKey = true;
    view.setSelectedCommandKey(TriggerKey::control);
    EXPECT_TRUE(pickerKeys(view.dictationKeyPicker()).contains(QStringLiteral("fn")));

    goTo(view, 5);
    view.finishButton()->click();
    EXPECT_EQ(defaults.string(QStringLiteral("triggerKey")), QStringLiteral("rightCommand"));
    EXPECT_EQ(defaults.string(QStringLiteral("commandTriggerKey")), QStringLiteral("control"));
    EXPECT_TRUE(defaults.boolean(OnboardingView::completedKey, false));
    EXPECT_EQ(delegate.completions, 1);
}

// Cinnamon opens its menu when right Super is pressed alone: a fresh profile
// starts with a key the desktop leaves free, the pickers offer only such keys,
// and a key chosen before that the desktop acts on is named as such.
TEST_F(OnboardingTest, OnADesktopActingOnRightSuperAloneAFreshProfileStartsWithAFreeKey)
{
    FakeDesktopLoneKeys desktop;
    desktop.bound = { { QStringLiteral("Super_L"), LoneKeyAction::menu }, { QStringLiteral("Super_R"), LoneKeyAction::menu } };
    ScopedInstall<DesktopLoneKeys> installDesktop { desktop };
    HotKeyManager fresh;
    ScopedInstall<HotKeyManager> installFresh { fresh };
    EXPECT_EQ(fresh.currentTriggerKey(), TriggerKey::rightShift);

    OnboardingView view;
    view.resize(520, 480);
    view.show();
    goTo(view, 4);
    EXPECT_EQ(view.selectedDictationKey(), TriggerKey::rightShift);
    EXPECT_FALSE(pickerKeys(view.dictationKeyPicker()).contains(QStringLiteral("rightCommand")));
    EXPECT_FALSE(pickerKeys(view.commandKeyPicker()).contains(QStringLiteral("rightCommand")));
    EXPECT_FALSE(view.desktopConflictNote()->isVisibleTo(&view));

    // Right Super, chosen before (or stored by an earlier version), stays shown and is named.
    view.setSelectedDictationKey(TriggerKey::rightCommand);
    EXPECT_EQ(view.dictationKeyPicker()->currentText(), triggerKeyLocalizedName(TriggerKey::rightCommand));
    EXPECT_TRUE(view.desktopConflictNote()->isVisibleTo(&view));
    EXPECT_TRUE(view.desktopConflictNote()->text().contains(triggerKeyLocalizedName(TriggerKey::rightCommand)))
        << view.desktopConflictNote()->text().toStdString();
    view.setSelectedDictationKey(TriggerKey::rightShift);
    EXPECT_FALSE(view.desktopConflictNote()->isVisibleTo(&view));
    EXPECT_FALSE(pickerKeys(view.dictationKeyPicker()).contains(QStringLiteral("rightCommand")));
}

// The program opens the onboarding of a fresh profile before its key
// monitor exists: the onboarding itself shows the free key, and Finish
// stores it.
TEST_F(OnboardingTest, OpenedBeforeTheKeyMonitorAFreshProfileShowsAndStoresAFreeKey)
{
    FakeDesktopLoneKeys desktop;
    desktop.bound = { { QStringLiteral("Super_L"), LoneKeyAction::menu }, { QStringLiteral("Super_R"), LoneKeyAction::menu } };
    ScopedInstall<DesktopLoneKeys> installDesktop { desktop };
    defaults.remove(QStringLiteral("triggerKey"));

    OnboardingView view;
    view.resize(520, 480);
    view.show();
    goTo(view, 4);
    EXPECT_EQ(view.selectedDictationKey(), TriggerKey::rightShift);
    EXPECT_FALSE(view.desktopConflictNote()->isVisibleTo(&view));
    view.finishButton()->click();
    EXPECT_EQ(defaults.string(QStringLiteral("triggerKey")), QStringLiteral("rightShift"));
}

TEST_F(OnboardingTest, TheLastPageSaysReadyOnlyWhenSomethingCanTranscribe)
{
    OnboardingView view;
    view.resize(520, 480);
    view.show();
    goTo(view, OnboardingView::donePage);
    auto* title = view.findChild<QLabel*>(QStringLiteral("doneTitle"));
    auto* enterKey = view.findChild<QPushButton*>(QStringLiteral("enterKeyWay"));
    auto* downloadModel = view.findChild<QPushButton*>(QStringLiteral("downloadModelWay"));
    ASSERT_TRUE(title && enterKey && downloadModel);
    EXPECT_EQ(title->text(), L(LocalizedString::onboardingMissingTitle)) << "no key and no model: not all set";
    EXPECT_TRUE(enterKey->isVisible());
    EXPECT_TRUE(downloadModel->isVisible());

    // The two ways lead back to their pages.
    enterKey->click();
    view.finishTransition();
    EXPECT_EQ(view.currentPage(), OnboardingView::apiKeyPage);
    goTo(view, OnboardingView::donePage);
    downloadModel->click();
    view.finishTransition();
    EXPECT_EQ(view.currentPage(), OnboardingView::offlineModelPage);

    // The Soniox key is enough for the Soniox mode that a new user starts in.
    KeychainManager::shared().save(KeychainManager::sonioxAccount, QStringLiteral("soniox-key"));
    goTo(view, OnboardingView::donePage);
    EXPECT_EQ(title->text(), L(LocalizedString::onboardingCompleteTitle));
    EXPECT_FALSE(enterKey->isVisible());

    // So is a downloaded model, without any key.
    KeychainManager::shared().remove(KeychainManager::sonioxAccount);
    whisper.setDownloadedModels({ WhisperModelSize::small });
    view.goToPreviousPage();
    goTo(view, OnboardingView::donePage);
    EXPECT_EQ(title->text(), L(LocalizedString::onboardingCompleteTitle));
}

TEST_F(OnboardingTest, TheLastPageAsksForAKeyOnlyWhoHasNone)
{
    whisper.setDownloadedModels({ WhisperModelSize::small });
    OnboardingView view;
    view.resize(520, 480);
    view.show();
    goTo(view, OnboardingView::donePage);
    auto* tip = view.findChild<QWidget*>(QStringLiteral("sonioxTip"));
    ASSERT_TRUE(tip);
    EXPECT_TRUE(tip->isVisible()) << "ready with a model, no key yet";

    // A key entered on its page: the last page no longer sends them for one.
    view.goToPreviousPage();
    view.goToPreviousPage();
    view.goToPreviousPage();
    view.finishTransition();
    ASSERT_EQ(view.currentPage(), OnboardingView::apiKeyPage);
    view.setSonioxApiKey(QStringLiteral("sk-entered-key"));
    view.continueButton()->click();
    goTo(view, OnboardingView::donePage);
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("doneTitle"))->text(), L(LocalizedString::onboardingCompleteTitle));
    EXPECT_FALSE(tip->isVisible());
}

TEST_F(OnboardingTest, ScreenReadersHearEveryPageInCzech)
{
    localization.setCurrentLanguage(AppLanguage::czech);
    accessibility.enabled = false;
    permissions.checkPermissions();
    OnboardingView view;
    view.resize(520, 480);
    view.show();
    for (int page = 0; page < OnboardingView::totalPages; ++page) {
        goTo(view, page);
        EXPECT_EQ(test::englishAccessibleTexts(view), QStringList()) << "page " << page;
    }
}

TEST_F(OnboardingTest, ModelSizesAreTheRealFileSizes)
{
    OnboardingView view;
    view.resize(520, 480);
    view.show();
    goTo(view, OnboardingView::offlineModelPage);
    QStringList details;
    for (QLabel* label : view.page(OnboardingView::offlineModelPage)->findChildren<QLabel*>(QStringLiteral("modelDetails")))
        details << label->text();
    ASSERT_EQ(details.size(), 3);
    for (WhisperModelSize::Value size : WhisperModelSize::allCases)
        EXPECT_TRUE(details.at(int(size)).startsWith(whisperModelSizeText(size) + QStringLiteral(" •")))
            << details.at(int(size)).toStdString();
}

TEST_F(OnboardingTest, KeyboardOnly)
{
    ShellWindow window(QStringLiteral("Parlen"), QSize(520, 480), new OnboardingView, false);
    window.show();
    auto* view = qobject_cast<OnboardingView*>(window.content());
    ASSERT_TRUE(view);
    press(view, Qt::Key_Return);
    EXPECT_EQ(view->currentPage(), 1) << "Enter presses Continue";
    view->finishTransition();
    view->backButton()->setFocus();
    press(view->backButton(), Qt::Key_Return);
    EXPECT_EQ(view->currentPage(), 0) << "Enter presses the focused button";
    press(view, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible()) << "Escape closes the window";
}

TEST_F(OnboardingTest, Screenshots)
{
    const QString folder = qEnvironmentVariable("PARLEN_SCREENSHOT_DIR");
    whisper.setDownloadedModels({ WhisperModelSize::small });
    whisper.setDownloadingModel(WhisperModelSize::medium);
    whisper.setDownloadProgress(0.42);
    accessibility.enabled = false;
    permissions.checkPermissions();
    for (AppLanguage language : allAppLanguages) {
        for (AppShell::Appearance appearance : { AppShell::Appearance::light, AppShell::Appearance::dark }) {
            localization.setCurrentLanguage(language);
            QtAppShell().setAppearance(appearance);
            const QString variant = QStringLiteral("%1-%2").arg(appLanguageCode(language),
                                                                appearance == AppShell::Appearance::dark ? QStringLiteral("dark")
                                                                                                          : QStringLiteral("light"));
            ShellWindow window(QStringLiteral("Parlen"), QSize(520, 480), new OnboardingView, false);
            window.show();
            auto* view = qobject_cast<OnboardingView*>(window.content());
            ASSERT_TRUE(view);
            for (int page = 0; page < OnboardingView::totalPages; ++page) {
                goTo(*view, page);
                QWidget* shown = view->page(page);
                // Every page's content fits the fixed window.
                EXPECT_LE(shown->minimumSizeHint().height(), shown->height()) << variant.toStdString() << " page " << page;
                if (!folder.isEmpty()) {
                    QDir().mkpath(folder);
                    window.grab().save(QStringLiteral("%1/onboarding-%2-%3.png").arg(folder).arg(page).arg(variant));
                }
            }
            // The keys page where the desktop opens its menu on the chosen key pressed alone.
            {
                FakeDesktopLoneKeys desktop;
                desktop.bound = { { QStringLiteral("Super_R"), LoneKeyAction::menu } };
                ScopedInstall<DesktopLoneKeys> installDesktop { desktop };
                ShellWindow keys(QStringLiteral("Parlen"), QSize(520, 480), new OnboardingView, false);
                keys.show();
                auto* keysView = qobject_cast<OnboardingView*>(keys.content());
                ASSERT_TRUE(keysView);
                goTo(*keysView, 4);
                keysView->setSelectedDictationKey(TriggerKey::rightCommand);
                EXPECT_TRUE(keysView->desktopConflictNote()->isVisible());
                EXPECT_LE(keysView->page(4)->minimumSizeHint().height(), keysView->page(4)->height()) << variant.toStdString();
                if (!folder.isEmpty())
                    keys.grab().save(QStringLiteral("%1/onboarding-4-desktop-key-%2.png").arg(folder).arg(variant));
            }
            // The last page of a user who skipped both the key and the model.
            whisper.setDownloadingModel(std::nullopt);
            whisper.setDownloadedModels({});
            ShellWindow missing(QStringLiteral("Parlen"), QSize(520, 480), new OnboardingView, false);
            missing.show();
            auto* missingView = qobject_cast<OnboardingView*>(missing.content());
            goTo(*missingView, OnboardingView::donePage);
            EXPECT_LE(missingView->page(OnboardingView::donePage)->minimumSizeHint().height(),
                      missingView->page(OnboardingView::donePage)->height());
            if (!folder.isEmpty())
                missing.grab().save(QStringLiteral("%1/onboarding-5-missing-%2.png").arg(folder, variant));
            // The last page of a user who entered a key: no tip to get one.
            KeychainManager::shared().save(KeychainManager::sonioxAccount, QStringLiteral("sk-screenshot-key"));
            ShellWindow keyed(QStringLiteral("Parlen"), QSize(520, 480), new OnboardingView, false);
            keyed.show();
            auto* keyedView = qobject_cast<OnboardingView*>(keyed.content());
            goTo(*keyedView, OnboardingView::donePage);
            if (!folder.isEmpty())
                keyed.grab().save(QStringLiteral("%1/onboarding-5-key-%2.png").arg(folder, variant));
            KeychainManager::shared().remove(KeychainManager::sonioxAccount);
            whisper.setDownloadedModels({ WhisperModelSize::small });
            whisper.setDownloadingModel(WhisperModelSize::medium);
        }
    }
}

} // namespace parlen
