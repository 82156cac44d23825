// The Dictation page against the store, the trigger-key monitor and a fake
// wake-phrase listener.

#include "ui/settings/DictationSettingsTab.h"

#include "core/NotificationHub.h"
#include "input/HotKeyManager.h"
#include "input/VoiceActivationService.h"
#include "platform/DesktopLoneKeys.h"
#include "platform/GlobalKeyMonitor.h"
#include "platform/GlobalShortcuts.h"
#include "platform/SleepWakeMonitor.h"
#include "ui/settings/DesktopShortcutsSection.h"
#include "ui/settings/SettingsWidgets.h"

#include "SettingsTestEnvironment.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

using namespace parlen;
using Key = TriggerKey;

namespace {

struct FakeListener : VoiceActivationService {
    int starts = 0;
    int stops = 0;
    void scheduleResumeAfterDictation() override { }
    void startListening() override
    {
        ++starts;
        setIsListening(true);
    }
    void stopListening() override
    {
        ++stops;
        setIsListening(false);
    }
    using VoiceActivationService::setIsListening;
};

QList<Key> offered(const QComboBox* picker)
{
    QList<Key> keys;
    for (int i = 0; i < picker->count(); ++i)
        keys.append(static_cast<Key>(picker->itemData(i).toInt()));
    return keys;
}

void choose(QComboBox* picker, Key key)
{
    const int index = picker->findData(static_cast<int>(key));
    ASSERT_GE(index, 0);
    picker->setCurrentIndex(index);
    emit picker->activated(index);
}

class DictationSettingsTabTest : public ::testing::Test {
protected:
    test::SettingsTestEnvironment environment;
    NotificationHub hub;
    ScopedInstall<NotificationHub> installHub { hub };
    ManualSleepWakeMonitor sleepWake;
    ScopedInstall<SleepWakeMonitor> installSleepWake { sleepWake };
    FakeGlobalKeyMonitor keyboard;
    ScopedInstall<GlobalKeyMonitor> installKeyboard { keyboard };
    std::unique_ptr<HotKeyManager> hotKeys;
    std::unique_ptr<ScopedInstall<HotKeyManager>> installHotKeys;
    FakeListener listener;
    ScopedInstall<VoiceActivationService> installListener { listener };

    // The monitor reads the stored keys when it is made.
    void storeKeys(const QString& dictation, const QString& command)
    {
        environment.store.setTriggerKey(dictation);
        environment.store.setCommandTriggerKey(command);
        environment.store.setHoldDelay(0.7);
        installHotKeys.reset();
        hotKeys.reset();
        hotKeys = std::make_unique<HotKeyManager>();
        installHotKeys = std::make_unique<ScopedInstall<HotKeyManager>>(*hotKeys);
    }
};

} // namespace

TEST_F(DictationSettingsTabTest, EachPickerLeavesOutTheOtherPickersKey)
{
    storeKeys(QStringLiteral("rightCommand"), QStringLiteral("fn"));
    DictationSettingsTab page;
    EXPECT_EQ(offered(page.dictationKeyPicker()),
              (QList<Key> { Key::rightShift, Key::control, Key::capsLock, Key::rightCommand, Key::rightOption }));
    EXPECT_EQ(offered(page.commandKeyPicker()),
              (QList<Key> { Key::rightShift, Key::control, Key::capsLock, Key::fn, Key::rightOption }));
    EXPECT_EQ(page.dictationKeyPicker()->currentText(), triggerKeyLocalizedName(Key::rightCommand));

    EXPECT_FALSE(offered(page.dictationKeyPicker()).contains(Key::fn)) << "a keyboard without Fn";

    choose(page.dictationKeyPicker(), Key::control);
    EXPECT_FALSE(offered(page.commandKeyPicker()).contains(Key::control));
    EXPECT_TRUE(offered(page.commandKeyPicker()).contains(Key::rightCommand));
    EXPECT_EQ(environment.store.triggerKey(), QStringLiteral("control"));
    EXPECT_EQ(environment.store.commandTriggerKey(), QStringLiteral("fn"));
    EXPECT_DOUBLE_EQ(environment.store.holdDelay(), 0.7);
    EXPECT_EQ(hotKeys->currentTriggerKey(), Key::control);

    choose(page.commandKeyPicker(), Key::capsLock);
    EXPECT_EQ(environment.store.commandTriggerKey(), QStringLiteral("capsLock"));
    EXPECT_FALSE(offered(page.dictationKeyPicker()).contains(Key::capsLock));
}

TEST_F(DictationSettingsTabTest, FnIsOfferedOnlyWhereTheKeyboardReportsIt)
{
    storeKeys(QStringLiteral("rightCommand"), QStringLiteral("control"));
    {
        DictationSettingsTab page;
        EXPECT_FALSE(offered(page.dictationKeyPicker()).contains(Key::fn));
        EXPECT_FALSE(offered(page.commandKeyPicker()).contains(Key::fn));
    }
    keyboard.functionKey = true;
    DictationSettingsTab page;
    EXPECT_TRUE(offered(page.dictationKeyPicker()).contains(Key::fn));
    EXPECT_TRUE(offered(page.commandKeyPicker()).contains(Key::fn));
}

TEST_F(DictationSettingsTabTest, OpeningThePageAppliesOnlyKeysThatDifferFromTheDefaults)
{
    struct Case {
        QString dictation, command;
        Key shownDictation, shownCommand;
        bool writes;
        QString storedDictation; // after opening
    };
    const Case cases[] {
        { "rightCommand", "fn", Key::rightCommand, Key::fn, false, "rightCommand" },
        { "control", "capsLock", Key::control, Key::capsLock, true, "control" },
        { "leftPinky", "fn", Key::rightCommand, Key::fn, false, "leftPinky" },
        { "leftPinky", "control", Key::rightCommand, Key::control, true, "rightCommand" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dictation.toStdString() + " " + c.command.toStdString());
        storeKeys(c.dictation, c.command);
        QSignalSpy writes(&environment.store, &AppState::commandTriggerKeyChanged);
        DictationSettingsTab page;
        EXPECT_EQ(page.selectedDictationKey(), c.shownDictation);
        EXPECT_EQ(page.selectedCommandKey(), c.shownCommand);
        EXPECT_EQ(!writes.isEmpty(), c.writes);
        EXPECT_EQ(environment.store.triggerKey(), c.storedDictation);
    }
}

TEST_F(DictationSettingsTabTest, OneKeyInBothRolesShowsNoSelection)
{
    storeKeys(QStringLiteral("control"), QStringLiteral("control"));
    DictationSettingsTab page;
    EXPECT_EQ(page.dictationKeyPicker()->currentIndex(), -1);
    EXPECT_EQ(page.commandKeyPicker()->currentIndex(), -1);
    choose(page.dictationKeyPicker(), Key::rightShift);
    EXPECT_EQ(environment.store.triggerKey(), QStringLiteral("rightShift"));
    EXPECT_EQ(page.commandKeyPicker()->currentText(), triggerKeyLocalizedName(Key::control));
}

TEST_F(DictationSettingsTabTest, KeysChangedElsewhereShowInThePickers)
{
    storeKeys(QStringLiteral("rightCommand"), QStringLiteral("fn"));
    DictationSettingsTab page;
    hotKeys->updateSettings(Key::rightOption, Key::rightShift, 0.7);
    QTest::qWait(0);
    QCoreApplication::processEvents();
    EXPECT_EQ(page.selectedDictationKey(), Key::rightOption);
    EXPECT_EQ(page.commandKeyPicker()->currentText(), triggerKeyLocalizedName(Key::rightShift));
    EXPECT_FALSE(offered(page.dictationKeyPicker()).contains(Key::rightShift));
}

// The desktop acts on some keys pressed alone (Cinnamon's menu on either
// Super key, GNOME's overview on left Super, Plasma's launcher on Meta): a
// user who has not chosen a key starts with one it leaves free, a key chosen
// before is kept and named on the page, and the pickers offer only free keys.
TEST_F(DictationSettingsTabTest, KeysTheDesktopActsOnAloneAreNamedAndNotOffered)
{
    struct Case {
        const char* name;
        QStringList bound;
        std::optional<QString> stored; // the user's dictation key; none: never chosen
        Key dictation; // what the monitor and the page use
        bool named; // the page names the conflict
    };
    const Case cases[] {
        { "Cinnamon, fresh profile", { "Super_L", "Super_R" }, std::nullopt, Key::rightShift, false },
        { "Cinnamon, right Super chosen before",
          { "Super_L", "Super_R" },
          QStringLiteral("rightCommand"),
          Key::rightCommand,
          true },
        { "GNOME, fresh profile", { "Super_L" }, std::nullopt, Key::rightCommand, false },
        { "Xfce, fresh profile", {}, std::nullopt, Key::rightCommand, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktopLoneKeys desktop;
        for (const QString& key : c.bound)
            desktop.bound.append({ key, LoneKeyAction::menu });
        ScopedInstall<DesktopLoneKeys> installDesktop { desktop };
        environment.defaults.remove(QStringLiteral("triggerKey"));
        if (c.stored)
            environment.store.setTriggerKey(*c.stored);
        environment.store.setCommandTriggerKey(QStringLiteral("control"));
        installHotKeys.reset();
        hotKeys = std::make_unique<HotKeyManager>();
        installHotKeys = std::make_unique<ScopedInstall<HotKeyManager>>(*hotKeys);
        EXPECT_EQ(hotKeys->currentTriggerKey(), c.dictation);

        DictationSettingsTab page;
        EXPECT_EQ(page.selectedDictationKey(), c.dictation);
        EXPECT_EQ(page.desktopConflictNote()->isVisibleTo(&page), c.named);
        if (c.named)
            EXPECT_TRUE(page.desktopConflictText()->text().contains(triggerKeyLocalizedName(c.dictation)))
                << page.desktopConflictText()->text().toStdString();
        const bool superRightFree = !c.bound.contains(QStringLiteral("Super_R"));
        EXPECT_EQ(offered(page.commandKeyPicker()).contains(Key::rightCommand),
                  superRightFree && c.dictation != Key::rightCommand);
        if (c.named) {
            choose(page.dictationKeyPicker(), Key::rightShift);
            EXPECT_FALSE(page.desktopConflictNote()->isVisibleTo(&page));
            EXPECT_FALSE(offered(page.dictationKeyPicker()).contains(Key::rightCommand));
            EXPECT_FALSE(offered(page.commandKeyPicker()).contains(Key::rightCommand));
        }
    }
}

TEST_F(DictationSettingsTabTest, TheSwitchesWriteTheStoreAndFollowIt)
{
    storeKeys(QStringLiteral("rightCommand"), QStringLiteral("fn"));
    DictationSettingsTab page;
    EXPECT_TRUE(page.soundFeedbackSwitch()->isChecked());
    EXPECT_FALSE(page.postDictationPanelSwitch()->isChecked());
    page.soundFeedbackSwitch()->click();
    page.postDictationPanelSwitch()->click();
    EXPECT_FALSE(environment.store.soundFeedbackEnabled());
    EXPECT_TRUE(environment.store.postDictationPanelEnabled());

    environment.store.setSoundFeedbackEnabled(true);
    environment.store.setPostDictationPanelEnabled(false);
    EXPECT_TRUE(page.soundFeedbackSwitch()->isChecked());
    EXPECT_FALSE(page.postDictationPanelSwitch()->isChecked());
}

TEST_F(DictationSettingsTabTest, VoiceActivationStoresFirstThenStartsOrStopsTheListener)
{
    storeKeys(QStringLiteral("rightCommand"), QStringLiteral("fn"));
    DictationSettingsTab page;
    page.show();
    VoiceActivationSection* voice = page.voiceActivationSection();
    EXPECT_FALSE(voice->phrasesButton()->isVisible());
    EXPECT_FALSE(voice->listeningSign()->isVisible());

    bool storedAtStart = false;
    QObject::connect(&listener, &VoiceActivationService::isListeningChanged, &page,
                     [&] { storedAtStart = environment.store.voiceActivationEnabled(); });
    voice->voiceActivationSwitch()->click();
    EXPECT_TRUE(environment.store.voiceActivationEnabled());
    EXPECT_EQ(listener.starts, 1);
    EXPECT_TRUE(storedAtStart);
    EXPECT_TRUE(voice->phrasesButton()->isVisible());
    EXPECT_FALSE(voice->phraseArea()->isVisible()); // closed at first
    EXPECT_TRUE(voice->listeningSign()->isVisible());

    // The sign follows the listener, not the switch (a dictation holds the microphone).
    listener.setIsListening(false);
    EXPECT_FALSE(voice->listeningSign()->isVisible());
    EXPECT_TRUE(voice->voiceActivationSwitch()->isChecked());

    voice->voiceActivationSwitch()->click();
    EXPECT_FALSE(environment.store.voiceActivationEnabled());
    EXPECT_EQ(listener.stops, 1);
    EXPECT_FALSE(voice->phrasesButton()->isVisible());

    // Switched by the shortcut while the page is open.
    environment.store.setVoiceActivationEnabled(true);
    EXPECT_TRUE(voice->voiceActivationSwitch()->isChecked());
    EXPECT_TRUE(voice->phrasesButton()->isVisible());
}

TEST_F(DictationSettingsTabTest, VoiceActivationWithoutAModelSaysSoAndOffersOne)
{
    DictationSettingsTab page;
    page.show();
    VoiceActivationSection* voice = page.voiceActivationSection();
    EXPECT_FALSE(voice->needsModelNote()->isVisible()) << "nothing to say while it is off";
    voice->voiceActivationSwitch()->click();
    ASSERT_TRUE(voice->needsModelNote()->isVisible()) << "on, but nothing to listen with";
    EXPECT_EQ(voice->voiceActivationSwitch()->accessibleName(), L(LocalizedString::voiceActivation));

    int opened = 0;
    QObject::connect(&NotificationHub::shared(), &NotificationHub::openSettings, &page, [&](const QString& tab) {
        opened += tab == QLatin1String("api");
    });
    voice->downloadModelButton()->click();
    EXPECT_EQ(environment.whisper.downloads, QList<WhisperModelSize> { WhisperModelSize::recommendedForThisMachine() });
    EXPECT_EQ(opened, 1) << "the page with the download's progress";

    environment.whisper.setDownloadedModels({ WhisperModelSize::small });
    EXPECT_FALSE(voice->needsModelNote()->isVisible());
}

TEST_F(DictationSettingsTabTest, ThePhraseFieldsStoreExactlyWhatIsTyped)
{
    storeKeys(QStringLiteral("rightCommand"), QStringLiteral("fn"));
    environment.store.setVoiceActivationEnabled(true);
    DictationSettingsTab page;
    page.show();
    VoiceActivationSection* voice = page.voiceActivationSection();
    voice->phrasesButton()->click();
    EXPECT_TRUE(voice->phrasesExpanded());
    EXPECT_TRUE(voice->phraseArea()->isVisible());
    using Phrase = VoiceActivationSection::Phrase;
    EXPECT_EQ(voice->phraseField(Phrase::wake)->text(), QStringLiteral("spusť diktování"));
    EXPECT_EQ(voice->phraseField(Phrase::remove)->text(), QStringLiteral("smaž text"));

    QLineEdit* wake = voice->phraseField(Phrase::wake);
    wake->selectAll();
    QTest::keyClick(wake, Qt::Key_Backspace);
    EXPECT_EQ(environment.store.voiceActivationWakePhrase(), QString());
    QTest::keyClicks(voice->phraseField(Phrase::copy), QStringLiteral(" "));
    EXPECT_EQ(environment.store.postDictationVoiceCopyPhrase(), QStringLiteral("kopíruj text "));

    environment.store.setVoiceActivationStopPhrase(QStringLiteral("konec"));
    EXPECT_EQ(voice->phraseField(Phrase::stop)->text(), QStringLiteral("konec"));

    voice->phrasesButton()->click();
    EXPECT_FALSE(voice->phraseArea()->isVisible());
}

// ---- the desktop's shortcuts (Wayland) ----

TEST_F(DictationSettingsTabTest, DesktopShortcutsShowOnlyWhereTheKeyboardIsOutOfSight)
{
    FakeGlobalShortcuts shortcuts;
    ScopedInstall<GlobalShortcuts> installShortcuts { shortcuts };
    storeKeys(QStringLiteral("rightCommand"), QStringLiteral("control"));
    {
        DictationSettingsTab page;
        EXPECT_TRUE(page.desktopShortcutsSection()->isHidden());
    }
    keyboard.available = GlobalKeyMonitor::Availability::waylandSession;
    DictationSettingsTab page;
    DesktopShortcutsSection* section = page.desktopShortcutsSection();
    EXPECT_FALSE(section->isHidden());
    // No portal session: only the commands to bind, for the keys chosen on this page.
    EXPECT_TRUE(section->boundLabel()->isHidden());
    EXPECT_TRUE(section->configureButton()->isHidden());
    EXPECT_EQ(section->swayLabel()->text(),
              QStringLiteral("bindsym --release Super_R exec parlen-trigger --toggle\n"
                             "bindsym --release Control_R exec parlen-trigger --command-toggle"));
    EXPECT_EQ(section->wayfireLabel()->text(),
              QStringLiteral("[command]\n"
                             "binding_parlen = <super>\n"
                             "command_parlen = parlen-trigger --toggle\n"
                             "binding_parlen_command = <ctrl>\n"
                             "command_parlen_command = parlen-trigger --command-toggle"));
    EXPECT_EQ(section->labwcLabel()->text(),
              QStringLiteral("<keybind key=\"Super_R\" onRelease=\"yes\">\n"
                             "  <action name=\"Execute\" command=\"parlen-trigger --toggle\"/>\n"
                             "</keybind>\n"
                             "<keybind key=\"Control_R\" onRelease=\"yes\">\n"
                             "  <action name=\"Execute\" command=\"parlen-trigger --command-toggle\"/>\n"
                             "</keybind>"));
    choose(page.dictationKeyPicker(), Key::rightOption);
    QCoreApplication::processEvents();
    EXPECT_TRUE(section->swayLabel()->text().startsWith(QStringLiteral("bindsym --release Alt_R exec parlen-trigger --toggle\n")));
    EXPECT_TRUE(section->wayfireLabel()->text().contains(QStringLiteral("binding_parlen = <alt>\n")));
    EXPECT_TRUE(section->labwcLabel()->text().startsWith(QStringLiteral("<keybind key=\"Alt_R\" onRelease=\"yes\">\n")));

    // The portal bound keys: what the desktop chose is shown, and its dialog opens from here.
    shortcuts.bound = { { QStringLiteral("dictation"), QStringLiteral("Dictate"), QStringLiteral("Meta+Space") } };
    shortcuts.configurable = true;
    shortcuts.setState(GlobalShortcuts::State::active);
    EXPECT_FALSE(section->boundLabel()->isHidden());
    EXPECT_TRUE(section->boundLabel()->text().contains(QStringLiteral("Super+Space"))) << "named as the shortcut page names keys";
    EXPECT_TRUE(section->boundLabel()->text().contains(L(LocalizedString::desktopShortcutsNoKey)));
    ASSERT_FALSE(section->configureButton()->isHidden());
    section->configureButton()->click();
    EXPECT_EQ(shortcuts.configureCalls, 1);
}

// A desktop's names of the keys it bound read as the shortcut page names keys.
TEST(DesktopKeyText, TheDesktopsNamesInTheProgramsNotation)
{
    const std::pair<const char*, const char*> cases[] = {
        { "Meta+Space", "Super+Space" },
        { "Shift+Meta+Alt+O", "Alt+Super+Shift+O" },
        { "Ctrl+Alt+D", "Ctrl+Alt+D" },
        { "<Control><Alt>d", "Ctrl+Alt+D" },
        { "<Super><Shift>space", "Super+Shift+Space" },
        { "Control+F5", "Ctrl+F5" },
        { "Ctrl++", "Ctrl++" },
        { "F9", "F9" },
        { "Press and hold the key", "Press and hold the key" },
        { "Hyper+X", "Hyper+X" },
    };
    for (const auto& [given, shown] : cases)
        EXPECT_EQ(DesktopShortcutsSection::desktopKeyText(QString::fromUtf8(given)), QString::fromUtf8(shown)) << given;
}
