// Error descriptions and their recovery actions.
#include "DictationTestSupport.h"

#include "core/localization/LocalizationManager.h"
#include "transcription/ModelSizeText.h"

using namespace parlen;
using namespace parlen::test;

TEST_F(DictationTest, DescriptionsCarryTheirTextsAndButtons)
{
    struct Case {
        DictationErrorInfo info;
        DictationErrorType type;
        LocalizedString title;
        LocalizedString message;
        QList<std::pair<LocalizedString, QString>> buttons;
    };
    const QList<Case> cases = {
        { DictationErrorInfo::apiKeyMissing(), DictationErrorType::noAPIKey, LocalizedString::errorNoAPIKey,
          LocalizedString::errorApiKeyMissing,
          { { LocalizedString::errorOpenSettings, "gear" }, { LocalizedString::errorSwitchOffline, "bolt.slash" } } },
        { DictationErrorInfo::streamingFailed(), DictationErrorType::noConnection, LocalizedString::errorNoConnection,
          LocalizedString::errorServerConnection,
          { { LocalizedString::errorSwitchOffline, "bolt.slash" }, { LocalizedString::errorTryAgain, "arrow.clockwise" } } },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.info.type, c.type);
        EXPECT_EQ(c.info.title, L(c.title));
        EXPECT_EQ(c.info.message, L(c.message));
        ASSERT_EQ(c.info.recoveryActions.size(), c.buttons.size());
        for (int i = 0; i < c.buttons.size(); ++i) {
            EXPECT_EQ(c.info.recoveryActions[i].title, L(c.buttons[i].first));
            EXPECT_EQ(c.info.recoveryActions[i].icon, c.buttons[i].second);
        }
    }
}

TEST_F(DictationTest, TheModelCardNamesTheOfferedModelAndItsSize)
{
    struct Case {
        std::optional<WhisperModelSize> active;
        WhisperModelSize offered;
    };
    for (const Case& c : { Case { std::nullopt, WhisperModelSize::recommendedForThisMachine() },
                           Case { WhisperModelSize::largev3turbo, WhisperModelSize::largev3turbo } }) {
        whisper.setActive(c.active);
        const DictationErrorInfo info = DictationErrorInfo::modelNotDownloaded();
        EXPECT_EQ(info.type, DictationErrorType::modelNotReady);
        EXPECT_EQ(info.title, L(LocalizedString::errorModelNotReady));
        EXPECT_EQ(info.message,
                  L(LocalizedString::offlineModelOffer).arg(c.offered.displayName(), whisperModelSizeText(c.offered)));
        ASSERT_EQ(info.recoveryActions.size(), 1);
        EXPECT_EQ(info.recoveryActions[0].title, L(LocalizedString::errorDownloadModel));
        EXPECT_EQ(info.recoveryActions[0].icon, QStringLiteral("arrow.down.circle"));
        EXPECT_TRUE(info.recoveryActions[0].startsModelDownload);
    }
    EXPECT_TRUE(DictationErrorInfo::modelNotDownloaded().message.contains(QStringLiteral("574"))) << "large-v3 turbo is 574 MB";
    EXPECT_TRUE(whisper.downloadCalls.empty());
}

TEST_F(DictationTest, OpenSettingsReachesASubscriberAndNothingElseHappens)
{
    int received = 0;
    QObject::connect(&hub, &NotificationHub::openSettings, [&] { ++received; });
    QVariantMap userInfo { { QStringLiteral("unexpected"), true } };
    QObject::connect(&hub, &NotificationHub::posted, [&](const QString& name, const QVariantMap& info) {
        if (name == QLatin1String("OpenSettings"))
            userInfo = info;
    });
    DictationErrorInfo::apiKeyMissing().recoveryActions[0].action();
    settle();
    EXPECT_EQ(received, 1);
    EXPECT_TRUE(userInfo.isEmpty());
    // The download button shows the page where the download's progress is.
    DictationErrorInfo::modelNotDownloaded().recoveryActions[0].action();
    settle();
    EXPECT_EQ(received, 2);
    EXPECT_EQ(userInfo, (QVariantMap { { QStringLiteral("tab"), QStringLiteral("api") } }));
    whisper.downloadGate.open();
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_FALSE(store.offlineModeEnabled());
}

TEST_F(DictationTest, SwitchToOfflineAnnouncesTheChangeEvenWhenAlreadyOn)
{
    int announcements = 0;
    QObject::connect(&store, &AppState::offlineModeEnabledChanged, [&] { ++announcements; });
    const DictationErrorInfo info = DictationErrorInfo::apiKeyMissing();
    info.recoveryActions[1].action();
    EXPECT_TRUE(store.offlineModeEnabled());
    info.recoveryActions[1].action();
    EXPECT_TRUE(store.offlineModeEnabled());
    EXPECT_EQ(announcements, 2);
    settle();
    EXPECT_EQ(engine->state(), S::idle) << "switching does not start a dictation";
}

TEST_F(DictationTest, ADescriptionKeepsTheLanguageItWasBuiltIn)
{
    LocalizationManager languages([](AppLanguage language) -> std::optional<LocalizationManager::StringTable> {
        if (language == AppLanguage::english)
            return LocalizationManager::StringTable { { QStringLiteral("errorNoConnection"), QStringLiteral("No connection") } };
        return LocalizationManager::StringTable { { QStringLiteral("errorNoConnection"), QStringLiteral("Bez připojení") } };
    });
    ScopedInstall<LocalizationManager> install(languages);
    languages.setCurrentLanguage(AppLanguage::english);
    const DictationErrorInfo info = DictationErrorInfo::streamingFailed();
    languages.setCurrentLanguage(AppLanguage::czech);
    EXPECT_EQ(info.title, QStringLiteral("No connection"));
    EXPECT_EQ(DictationErrorInfo::streamingFailed().title, QStringLiteral("Bez připojení"));
}

TEST_F(DictationTest, OfflineModelNotReadyErrorDescribesLoadingOrMissing)
{
    EXPECT_EQ(OfflineModelNotReadyError { true }.description(), L(LocalizedString::errorOfflineModelLoading));
    EXPECT_EQ(OfflineModelNotReadyError { false }.description(), L(LocalizedString::errorOfflineModelDownloading));
}
