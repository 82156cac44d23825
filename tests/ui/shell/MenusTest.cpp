// The tray menu and the menu bar's menus, built for the states they show,
// and what their items do.
#include "ui/shell/MainMenu.h"
#include "ui/shell/MenuItems.h"
#include "ui/shell/TrayMenu.h"

#include "base/Json.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/AppDelegate.h"
#include "input/WakePhraseListener.h"
#include "platform/SleepWakeMonitor.h"
#include "platform/SpeechRecognizer.h"

#include "support/InterfaceLanguage.h"
#include "support/QtPrinters.h"
#include "support/ShellTestEnvironment.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

namespace parlen {

namespace {

using namespace test;

struct RecordingDelegate : AppDelegate {
    QStringList calls;
    void showSettingsWindow(const std::optional<QString>& tab) override
    {
        calls << QStringLiteral("settings ") + tab.value_or(QStringLiteral("nil"));
    }
    void onboardingDidComplete() override { }
    void permissionsDidComplete() override { }
};

// The visible items of a menu by their text ("---" for separators).
QStringList texts(const QMenu& menu)
{
    QStringList list;
    for (const QAction* item : menu.actions())
        list << (item->isSeparator() ? QStringLiteral("---") : item->text());
    return list;
}

QAction* item(const QMenu& menu, const QString& textStart)
{
    for (QAction* action : menu.actions()) {
        if (!action->isSeparator() && action->text().startsWith(textStart))
            return action;
    }
    return nullptr;
}

QKeySequence shiftAltSuper(Qt::Key key)
{
    return QKeySequence(QKeyCombination(Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier, key));
}

class MenusTest : public ::testing::Test, protected ShellTestEnvironment {
protected:
    void SetUp() override
    {
        AppDelegate::setShared(&delegate);
        setOffersOfflineMode(true);
        store.setHistory({});
    }
    void TearDown() override
    {
        AppDelegate::setShared(nullptr);
        setOffersOfflineMode(std::nullopt);
    }
    void trayMenu() { buildTrayMenu(&tray, today); }
    DictationRecord recordAt(const QDateTime& when, const QString& text)
    {
        return DictationRecord(QUuid::createUuid(), when, text, text, std::nullopt, 3.0);
    }

    RecordingDelegate delegate;
    QMenu tray;
    const QDate today { 2025, 3, 1 };
};

} // namespace

TEST_F(MenusTest, TrayMenuWithNothingDictatedToday)
{
    trayMenu();
    EXPECT_EQ(texts(tray),
              (QStringList { L(LocalizedString::startDictationMenu), QStringLiteral("---"),
                             L(LocalizedString::menuBarStyles) + QLatin1Char('\t') + store.selectedPreset()->displayShortName(),
                             L(LocalizedString::menuBarHistory) + QStringLiteral("\tAlt+Super+Shift+C"),
                             L(LocalizedString::workOffline) + QStringLiteral("\tAlt+Super+Shift+O"),
                             L(LocalizedString::voiceActivation) + QStringLiteral("\tAlt+Super+Shift+H"), QStringLiteral("---"),
                             L(LocalizedString::keyboardShortcuts), L(LocalizedString::settings),
                             L(LocalizedString::quitApp) }))
        << "dictation comes first; no messages item while there is nothing to read";
    EXPECT_FALSE(item(tray, L(LocalizedString::menuBarHistory))->isEnabled()) << "an empty history";
    EXPECT_EQ(item(tray, L(LocalizedString::settings))->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(item(tray, L(LocalizedString::quitApp))->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

TEST_F(MenusTest, TodaysTotalsCountFromMidnight)
{
    const QDateTime midnight = today.startOfDay();
    store.setHistory({ recordAt(midnight, QStringLiteral("jedna dvě tři")), recordAt(midnight.addSecs(3600), QStringLiteral("čtyři")),
                       recordAt(midnight.addSecs(-1), QStringLiteral("včera řečená slova")) });
    trayMenu();
    const QList<QAction*> items = tray.actions();
    ASSERT_GE(items.size(), 4);
    EXPECT_EQ(
        items.at(2)->text(),
        QStringLiteral("%1: 4 %2 \u00B7 2 %3")
            .arg(L(LocalizedString::menuBarToday), L(LocalizedString::wordsCountFew), L(LocalizedString::menuBarRecordingsFew)));
    EXPECT_FALSE(items.at(2)->isEnabled());
    EXPECT_TRUE(items.at(3)->isSeparator());
    EXPECT_TRUE(item(tray, L(LocalizedString::menuBarHistory))->isEnabled());
}

TEST_F(MenusTest, TodaysTotalsSayOneRecordingInEachLanguage)
{
    store.setHistory({ recordAt(today.startOfDay().addSecs(60), QStringLiteral("ahoj")) });
    const std::pair<AppLanguage, const char*> cases[] {
        { AppLanguage::czech, "Dnes: 1 slovo \u00B7 1 nahrávka" },
        { AppLanguage::slovak, "Dnes: 1 slovo \u00B7 1 nahrávka" },
        { AppLanguage::english, "Today: 1 word \u00B7 1 recording" },
    };
    for (const auto& [language, text] : cases) {
        test::ScopedInterfaceLanguage speaking(language);
        trayMenu();
        ASSERT_GE(tray.actions().size(), 3);
        EXPECT_EQ(tray.actions().at(2)->text(), QString::fromUtf8(text)) << appLanguageCode(language).toStdString();
    }
}

TEST_F(MenusTest, TheDictationItemStartsOrStopsADictation)
{
    trayMenu();
    ASSERT_EQ(tray.actions().front()->text(), L(LocalizedString::startDictationMenu));
    tray.actions().front()->trigger();
    EXPECT_EQ(engine.calls, QStringList { QStringLiteral("start dictation") });
    engine.state = QStringLiteral("recording");
    trayMenu();
    ASSERT_EQ(tray.actions().front()->text(), L(LocalizedString::stopDictationMenu));
    tray.actions().front()->trigger();
    EXPECT_EQ(engine.calls.last(), QStringLiteral("stop dictation"));
}

TEST_F(MenusTest, MessagesShowTheUnreadCount)
{
    trayMenu();
    EXPECT_FALSE(item(tray, L(LocalizedString::developerMessages))) << "no empty messages item";
    messages.setUnread(3);
    trayMenu();
    EXPECT_EQ(item(tray, L(LocalizedString::developerMessages))->text(), L(LocalizedString::developerMessages) + QStringLiteral(" (3)"));
    item(tray, L(LocalizedString::developerMessages))->trigger();
    EXPECT_EQ(messages.windowsShown, 1);
}

TEST_F(MenusTest, StylesListEveryPresetAndTheFirstNineKeys)
{
    usePresets(12);
    QList<Preset> presets = store.presets();
    presets[10].isEnabled = false;
    presets[11].name = QStringLiteral("Q&A");
    store.setPresets(presets);
    store.selectPreset(store.presets().at(2), false);
    trayMenu();
    QMenu* styles = item(tray, L(LocalizedString::menuBarStyles))->menu();
    ASSERT_TRUE(styles);
    EXPECT_EQ(item(tray, L(LocalizedString::menuBarStyles))->text(),
              L(LocalizedString::menuBarStyles) + QStringLiteral("\tStyle 3"));
    const QList<QAction*> rows = styles->actions();
    ASSERT_EQ(rows.size(), 14); // 12 presets, a separator, manage
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(rows.at(i)->isChecked(), i == 2) << i;
        if (i < 9) {
            EXPECT_EQ(rows.at(i)->shortcut(), shiftAltSuper(Qt::Key(Qt::Key_1 + i))) << i;
        } else {
            EXPECT_TRUE(rows.at(i)->shortcut().isEmpty()) << i;
        }
    }
    EXPECT_EQ(rows.at(10)->text(), QStringLiteral("Style 11")) << "disabled presets are listed too";
    EXPECT_EQ(rows.at(11)->text(), QStringLiteral("Q&&A")) << "a name is not a mnemonic";
    EXPECT_TRUE(rows.at(12)->isSeparator());

    rows.at(11)->trigger();
    EXPECT_EQ(store.selectedPreset()->name, QStringLiteral("Q&A"));
    EXPECT_EQ(store.selectedPresetId(), json::uuidString(store.presets().at(11).id))
        << "the choice is kept for the next start";
    settle();
    EXPECT_EQ(engine.calls, QStringList { QStringLiteral("preset notice: Q&A") });

    rows.at(13)->trigger();
    EXPECT_EQ(delegate.calls, QStringList { QStringLiteral("settings presets") });
}

TEST_F(MenusTest, AStyleDeletedAfterTheMenuOpenedIsIgnored)
{
    usePresets(3);
    const Preset selected = *store.selectedPreset();
    trayMenu();
    QAction* third = item(tray, L(LocalizedString::menuBarStyles))->menu()->actions().at(2);
    store.setPresets(store.presets().mid(0, 2));
    third->trigger();
    settle();
    EXPECT_EQ(store.selectedPreset()->id, selected.id);
    EXPECT_TRUE(engine.calls.isEmpty());
}

TEST_F(MenusTest, ShortcutKeysFollowTheUsersBindings)
{
    trayMenu();
    EXPECT_EQ(item(tray, L(LocalizedString::menuBarHistory))->shortcut(), shiftAltSuper(Qt::Key_C));
    EXPECT_EQ(item(tray, L(LocalizedString::workOffline))->shortcut(), shiftAltSuper(Qt::Key_O));
    EXPECT_EQ(item(tray, L(LocalizedString::voiceActivation))->shortcut(), shiftAltSuper(Qt::Key_H));

    shortcuts.toggleShortcut(ShortcutAction::showHistory); // switched off
    shortcuts.setShortcut(ShortcutAction::toggleVoiceActivation, 49, ModifierFlag::control); // the space bar
    shortcuts.setShortcut(ShortcutAction::toggleOffline, 31, ModifierFlag::control | ModifierFlag::shift);
    trayMenu();
    EXPECT_TRUE(item(tray, L(LocalizedString::menuBarHistory))->shortcut().isEmpty());
    EXPECT_TRUE(item(tray, L(LocalizedString::voiceActivation))->shortcut().isEmpty()) << "no menu character for Space";
    EXPECT_EQ(item(tray, L(LocalizedString::workOffline))->shortcut(),
              QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_O)));
    // The menu draws the keys as the shortcut page names them, whatever the key.
    EXPECT_EQ(item(tray, L(LocalizedString::menuBarHistory))->text(), L(LocalizedString::menuBarHistory));
    EXPECT_EQ(item(tray, L(LocalizedString::voiceActivation))->text(),
              L(LocalizedString::voiceActivation) + QStringLiteral("\tCtrl+Space"));
    EXPECT_EQ(item(tray, L(LocalizedString::workOffline))->text(), L(LocalizedString::workOffline) + QStringLiteral("\tCtrl+Shift+O"));
}

TEST_F(MenusTest, OfflineItemFollowsTheNetworkAndTheMachine)
{
    network.setSatisfied(false);
    settle();
    ASSERT_TRUE(store.isAutoOffline());
    trayMenu();
    QAction* offline = item(tray, L(LocalizedString::workOffline));
    EXPECT_EQ(offline->text(), L(LocalizedString::workOffline) + QStringLiteral(" (%1)").arg(L(LocalizedString::menuBarNoNetwork))
                                   + QStringLiteral("\tAlt+Super+Shift+O"));
    EXPECT_TRUE(offline->isChecked());

    setOffersOfflineMode(false);
    trayMenu();
    EXPECT_FALSE(item(tray, L(LocalizedString::workOffline)));
    EXPECT_EQ(texts(tray).indexOf(L(LocalizedString::voiceActivation) + QStringLiteral("\tAlt+Super+Shift+H")),
              texts(tray).indexOf(L(LocalizedString::menuBarHistory) + QStringLiteral("\tAlt+Super+Shift+C")) + 1);
}

TEST_F(MenusTest, SwitchingOfflineModeOn)
{
    struct Case {
        const char* name;
        bool downloaded;
        bool loaded;
        bool downloading;
        int preloads;
        QStringList calls;
    };
    const QStringList notice { QStringLiteral("offline notice") };
    const QStringList cardAndNotice { QStringLiteral("model card"), QStringLiteral("offline notice") };
    const Case cases[] = {
        { "a model on disk is loaded", true, false, false, 1, notice },
        { "nothing on disk: the model is offered, not downloaded", false, false, false, 0, cardAndNotice },
        { "already loaded", true, true, false, 0, notice },
        { "a download runs: the card shows it", false, false, true, 0, cardAndNotice },
    };
    for (const Case& c : cases) {
        whisper.preloads = 0;
        whisper.downloads.clear();
        whisper.setDownloadedModels(c.downloaded ? QSet<WhisperModelSize> { WhisperModelSize::small } : QSet<WhisperModelSize> {});
        whisper.setActiveModel(c.downloaded ? std::optional<WhisperModelSize>(WhisperModelSize::small) : std::nullopt);
        whisper.setIsModelLoaded(c.loaded);
        whisper.setDownloadingModel(c.downloading ? std::optional<WhisperModelSize>(WhisperModelSize::medium) : std::nullopt);
        store.setOfflineModeEnabled(false);
        engine.calls.clear();

        toggleOfflineMode();
        EXPECT_TRUE(store.offlineModeEnabled()) << c.name;
        settle();
        EXPECT_EQ(whisper.preloads, c.preloads) << c.name;
        EXPECT_TRUE(whisper.downloads.isEmpty()) << c.name;
        EXPECT_EQ(engine.calls, c.calls) << c.name;
    }
}

TEST_F(MenusTest, SwitchingOfflineModeOffAlsoWhileTheNetworkIsGone)
{
    store.setOfflineModeEnabled(true);
    toggleOfflineMode();
    settle();
    EXPECT_FALSE(store.offlineModeEnabled());
    EXPECT_EQ(engine.calls, QStringList { QStringLiteral("online notice") });

    engine.calls.clear();
    network.setSatisfied(false);
    settle();
    toggleOfflineMode();
    settle();
    EXPECT_FALSE(store.offlineModeEnabled());
    EXPECT_TRUE(store.isAutoOffline()) << "the automatic state stays";
    EXPECT_EQ(engine.calls, QStringList { QStringLiteral("online notice") });
    EXPECT_TRUE(offlineSwitchIsOn());
}

TEST_F(MenusTest, VoiceActivationStartsAndStopsTheListener)
{
    trayMenu();
    item(tray, L(LocalizedString::voiceActivation))->trigger();
    EXPECT_TRUE(store.voiceActivationEnabled());
    trayMenu();
    EXPECT_TRUE(item(tray, L(LocalizedString::voiceActivation))->isChecked());
    item(tray, L(LocalizedString::voiceActivation))->trigger();
    EXPECT_FALSE(store.voiceActivationEnabled());
    EXPECT_EQ(voice.calls, (QStringList { QStringLiteral("start"), QStringLiteral("stop") }));
}

// Switched on without a model, nothing listens: the item shows no check mark
// and says what is missing, and switching it on offers the model as the
// offline item does, until a model is there to listen with.
TEST_F(MenusTest, VoiceActivationWithoutAModelOffersItAndClaimsNothing)
{
    voice.hasModel = false;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        trayMenu();
        engine.calls.clear();
        item(tray, L(LocalizedString::voiceActivation))->trigger();
        EXPECT_TRUE(store.voiceActivationEnabled()) << attempt;
        settle();
        EXPECT_EQ(engine.calls, QStringList { QStringLiteral("voice model card") }) << attempt;
        trayMenu();
        QAction* voiceItem = item(tray, L(LocalizedString::voiceActivation));
        EXPECT_FALSE(voiceItem->isChecked()) << attempt;
        EXPECT_EQ(voiceItem->text(), QStringLiteral("%1 (%2)\tAlt+Super+Shift+H")
                                         .arg(L(LocalizedString::voiceActivation), L(LocalizedString::menuBarNoModel)));
    }
    EXPECT_EQ(voice.calls, (QStringList { QStringLiteral("start"), QStringLiteral("start") }));

    // A model downloaded: the listener listens, and the item says so.
    voice.hasModel = true;
    voice.startListening();
    trayMenu();
    EXPECT_TRUE(item(tray, L(LocalizedString::voiceActivation))->isChecked());
    EXPECT_EQ(item(tray, L(LocalizedString::voiceActivation))->text(), L(LocalizedString::voiceActivation) + QStringLiteral("\tAlt+Super+Shift+H"));
    engine.calls.clear();
    item(tray, L(LocalizedString::voiceActivation))->trigger();
    settle();
    EXPECT_FALSE(store.voiceActivationEnabled());
    EXPECT_EQ(voice.calls.last(), QStringLiteral("stop"));
    EXPECT_TRUE(engine.calls.isEmpty());
}

// The listener gives up when the microphone is pulled out while it listens:
// the tray says so in place of its check mark and the card tells it, and
// plugging a microphone in brings the listening and the check mark back.
TEST_F(MenusTest, VoiceActivationThatGaveUpShowsNoCheckMarkUntilAMicrophoneIsBack)
{
    FakeSpeechRecognizer recognizer;
    ScopedInstall<SpeechRecognizer> installRecognizer { recognizer };
    ManualSleepWakeMonitor sleepWake;
    ScopedInstall<SleepWakeMonitor> installSleepWake { sleepWake };
    WakePhraseListener listener;
    ScopedInstall<VoiceActivationService> installListener { listener };
    const auto voiceItem = [&] { return item(tray, L(LocalizedString::voiceActivation)); };

    trayMenu();
    voiceItem()->trigger();
    settle();
    trayMenu();
    ASSERT_TRUE(voiceItem()->isChecked());
    ASSERT_TRUE(listener.isListening());

    // Pulled out: the running session fails, and so does every start after it.
    recognizer.startFailure = QStringLiteral("no microphone");
    microphone.setDevices({});
    recognizer.fail(RecognitionError::audioFailed, QStringLiteral("the microphone went away"));
    clock.advance(Milliseconds(60'000));
    settle();
    EXPECT_EQ(engine.calls, QStringList { QStringLiteral("voice stopped card: microphone") });
    for (const AppLanguage language : allAppLanguages) {
        ScopedInterfaceLanguage interfaceLanguage(language);
        trayMenu();
        EXPECT_FALSE(voiceItem()->isChecked()) << appLanguageCode(language).toStdString();
        EXPECT_EQ(voiceItem()->text(),
                  QStringLiteral("%1 (%2)\tAlt+Super+Shift+H")
                      .arg(L(LocalizedString::voiceActivation), L(LocalizedString::menuBarNotListening)));
    }

    // Plugged in again.
    recognizer.startFailure.clear();
    microphone.setDevices({ { QStringLiteral("usb-mic"), QStringLiteral("USB Microphone"), true } });
    settle();
    EXPECT_TRUE(listener.isListening());
    trayMenu();
    EXPECT_TRUE(voiceItem()->isChecked());
    EXPECT_EQ(voiceItem()->text(), L(LocalizedString::voiceActivation) + QStringLiteral("\tAlt+Super+Shift+H"));
    listener.stopListening();
}

TEST_F(MenusTest, TrayItemsReachTheirWindows)
{
    store.setHistory({ recordAt(today.startOfDay().addDays(-3), QStringLiteral("staré")) });
    trayMenu();
    item(tray, L(LocalizedString::menuBarHistory))->trigger();
    EXPECT_EQ(historyPicker.toggles, 1);
    item(tray, L(LocalizedString::settings))->trigger();
    EXPECT_EQ(delegate.calls, QStringList { QStringLiteral("settings nil") });

    AppDelegate::setShared(nullptr);
    item(tray, L(LocalizedString::settings))->trigger(); // nothing to reach: nothing happens
    EXPECT_EQ(delegate.calls.size(), 1);
}

TEST_F(MenusTest, DictationMenuMicrophones)
{
    microphone.setDevices({ { QStringLiteral("a"), QStringLiteral("Built-in & Co"), true },
                            { QStringLiteral("b"), QStringLiteral("USB"), false } });
    QMenu menu;
    fillDictationMenu(&menu);
    QMenu* microphones = item(menu, L(LocalizedString::microphoneSubmenu))->menu();
    ASSERT_TRUE(microphones);
    EXPECT_EQ(texts(*microphones), (QStringList { QStringLiteral("Built-in && Co"), QStringLiteral("USB") }));
    EXPECT_FALSE(microphones->actions().at(0)->isChecked()) << "no stored choice: nothing checked";
    microphones->actions().at(1)->trigger();
    EXPECT_EQ(defaults.string(QStringLiteral("selectedAudioInputDevice")), std::optional<QString>(QStringLiteral("b")));

    fillDictationMenu(&menu); // opened again
    microphones = item(menu, L(LocalizedString::microphoneSubmenu))->menu();
    EXPECT_TRUE(microphones->actions().at(1)->isChecked());

    microphone.setDevices({});
    fillDictationMenu(&menu);
    microphones = item(menu, L(LocalizedString::microphoneSubmenu))->menu();
    ASSERT_EQ(microphones->actions().size(), 1);
    EXPECT_EQ(microphones->actions().at(0)->text(), L(LocalizedString::noMicrophone));
    EXPECT_FALSE(microphones->actions().at(0)->isEnabled());
}

TEST_F(MenusTest, DictationMenuOnAMachineWithoutOfflineDictation)
{
    setOffersOfflineMode(false);
    usePresets(2);
    QMenu menu;
    fillDictationMenu(&menu);
    EXPECT_EQ(texts(menu), (QStringList { L(LocalizedString::stylesSubmenu), QStringLiteral("---"),
                                          L(LocalizedString::microphoneSubmenu), QStringLiteral("---"),
                                          L(LocalizedString::voiceActivation) + QStringLiteral("\tAlt+Super+Shift+H") }));
    EXPECT_EQ(texts(*item(menu, L(LocalizedString::stylesSubmenu))->menu()).last(), L(LocalizedString::manageStyles));
}

TEST_F(MenusTest, MenuBar)
{
    MainMenuCommands commands;
    int history = 0;
    commands.showTranscriptHistory = [&] { ++history; };
    commands.updatesConfigured = false;
    shortcuts.resetShortcut(ShortcutAction::showHistory);
    std::vector<std::unique_ptr<QMenu>> menus = buildMainMenu(commands);
    QStringList titles;
    for (const auto& menu : menus)
        titles << menu->title();
    EXPECT_EQ(titles, (QStringList { QStringLiteral("Parlen"), L(LocalizedString::menuFile), L(LocalizedString::dictationMenu),
                                     L(LocalizedString::menuEdit), L(LocalizedString::menuWindow),
                                     L(LocalizedString::menuHelpTitle) }));
    QAction* updates = item(*menus.at(0), L(LocalizedString::updatesThroughPackageManager));
    ASSERT_TRUE(updates) << "without an update feed the item says where updates come from";
    EXPECT_FALSE(updates->isEnabled());
    QAction* historyItem = item(*menus.at(1), L(LocalizedString::menuTranscriptHistory));
    EXPECT_EQ(historyItem->shortcut(), shiftAltSuper(Qt::Key_C)) << "the default binding";
    historyItem->trigger();
    EXPECT_EQ(history, 1);
    EXPECT_FALSE(item(*menus.at(5), L(LocalizedString::menuVisitWebsite))) << "no web site configured";

    // The Dictation menu fills itself when it opens.
    QMenu* dictation = menus.at(2).get();
    EXPECT_TRUE(dictation->actions().isEmpty());
    emit dictation->aboutToShow();
    EXPECT_TRUE(item(*dictation, L(LocalizedString::voiceActivation)));
}

} // namespace parlen
