#include "core/store/AppState.h"

#include "base/Clock.h"
#include "base/Json.h"
#include "base/Log.h"
#include "core/services/AudioHistoryService.h"
#include "core/services/DictationNotices.h"
#include "core/services/MessageService.h"
#include "core/store/CloudModels.h"
#include "platform/AppShell.h"
#include "platform/SettingsStore.h"

#include "support/LogCapture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using namespace parlen;

namespace {

struct RecordingShell : AppShell {
    std::vector<Appearance> appearances;
    int policyCalls = 0;
    void setAppearance(Appearance a) override { appearances.push_back(a); }
    void keepRunningWithoutWindows() override { ++policyCalls; }
};

struct RecordingNotices : DictationNotices {
    QStringList shown;
    void showPresetChanged(const QString& name) override { shown << name; }
};

struct RecordingAudioHistory : AudioHistoryService {
    int cleanups = 0;
    void cleanupOldFiles() override { ++cleanups; }
};

class AppStateTest : public ::testing::Test {
protected:
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    RecordingShell shell;
    ScopedInstall<AppShell> installShell { shell };
    RecordingNotices notices;
    ScopedInstall<DictationNotices> installNotices { notices };
    RecordingAudioHistory audioHistory;
    ScopedInstall<AudioHistoryService> installAudio { audioHistory };

    static Preset preset(const char* name, const char* shortName = nullptr)
    {
        Preset p;
        p.name = QString::fromUtf8(name);
        if (shortName)
            p.shortName = QString::fromUtf8(shortName);
        return p;
    }
};

} // namespace

TEST_F(AppStateTest, EverySettingReadsItsDefaultOnAnEmptyStore)
{
    AppState state;
    const std::map<QString, QVariant> expected = {
        { "selectedPresetId", QString() },
        { "triggerKey", QString("rightCommand") },
        { "commandTriggerKey", QString("control") },
        { "holdDelay", 0.5 },
        { "doubleTapEnabled", true },
        { "autoInsertText", true },
        { "autoCopyToClipboard", false },
        { "language", QString("cs") },
        { "secondaryLanguage", QString("en-US") },
        { "dualLanguageMode", false },
        { "communityStatsEnabled", false },
        { "textProcessingService", QString("openai") },
        { "textProcessingModelId", QString("gpt-6-luna") },
        { "offlineModeEnabled", false },
        { "selectedLocalModel", QString("qwen25_7b") },
        { "transcriptionMode", QString("soniox") },
        { "soundFeedbackEnabled", true },
        { "postDictationPanelEnabled", false },
        { "voiceActivationEnabled", false },
        { "voiceActivationWakePhrase", QString("spusť diktování") },
        { "voiceActivationStopPhrase", QString("zastav diktování") },
        { "voiceActivationCancelPhrase", QString("zruš diktování") },
        { "postDictationVoiceCopyPhrase", QString("kopíruj text") },
        { "postDictationVoiceDeletePhrase", QString("smaž text") },
        { "sonioxLanguage", QString("auto") },
        { "sonioxSpeedLevel", qint64(2) },
        { "sonioxPreviewEnabled", true },
        { "offlinePreviewEnabled", true },
        { "appearanceMode", QString("system") },
        { "fileLoggingEnabled", false },
    };
    ASSERT_EQ(AppState::settingsTable().size(), int(expected.size()));
    for (const auto& info : AppState::settingsTable()) {
        const QString property = QString::fromLatin1(info.property);
        ASSERT_TRUE(expected.count(property)) << info.property;
        EXPECT_EQ(state.property(info.property), expected.at(property)) << info.property;
        EXPECT_EQ(info.defaultValue, expected.at(property)) << info.property;
    }
    EXPECT_STREQ(AppState::settingsTable()[12].key, "textProcessingModel");
}

TEST_F(AppStateTest, SettingsAreStoredUnderTheirKeysAndSignalled)
{
    AppState state;
    int changes = 0;
    QObject::connect(&state, &AppState::textProcessingModelIdChanged, [&] { ++changes; });
    state.setTextProcessingModelId(QStringLiteral("gpt-4o"));
    state.setHoldDelay(0.8);
    state.setSonioxSpeedLevel(3);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(defaults.string(QStringLiteral("textProcessingModel")), QStringLiteral("gpt-4o"));
    EXPECT_EQ(state.holdDelay(), 0.8);
    EXPECT_EQ(state.sonioxSpeedLevel(), 3);
}

TEST_F(AppStateTest, BadStoredValuesReadAsDefaults)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Parlen.conf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[General]\nholdDelay=soon\ndoubleTapEnabled=1\nsonioxSpeedLevel=2.5\nlanguage=sk\n"
               "autoInsertText=false\n\xff\xfe\x00garbage\n[[[\n");
    file.close();
    SettingsFileDefaults fileDefaults(path);
    ScopedInstall<SettingsStore> install(fileDefaults);
    AppState state;
    EXPECT_EQ(state.holdDelay(), 0.5);
    EXPECT_TRUE(state.doubleTapEnabled());
    EXPECT_EQ(state.sonioxSpeedLevel(), 2);
    EXPECT_EQ(state.language(), QStringLiteral("sk"));
    EXPECT_FALSE(state.autoInsertText());
}

TEST_F(AppStateTest, StartUpRunsItsStepsInOrder)
{
    QStringList steps;
    AppState::setStartupTrace([&](const QString& step) { steps << step; });
    defaults.setValue(QStringLiteral("appearanceMode"), QStringLiteral("Dark"));
    test::LogCapture logs;
    {
        AppState state;
        state.start();
        state.start(); // only once
        AppState::setStartupTrace(nullptr);
        EXPECT_EQ(steps,
                  (QStringList { "migrateRetiredModels", "loadPresets", "migrateEmailPreset", "removeOldPromptPreset", "loadDictionary",
                                 "loadTextExpansions", "restoreSelectedPreset", "applyAppearance", "setActivationPolicy",
                                 "setFileLogging", "loadHistory", "startNetworkMonitoring", "preloadOfflineModel",
                                 "messageService" }));
        EXPECT_EQ(shell.policyCalls, 1);
        // "Dark" with a capital D follows the system.
        EXPECT_EQ(shell.appearances, std::vector<AppShell::Appearance> { AppShell::Appearance::system });
        EXPECT_TRUE(MessageService::exists());
        // The history task ends after start-up and then cleans old audio.
        EXPECT_TRUE(test::waitUntil([&] { return audioHistory.cleanups == 1; }));
        EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] Loaded 0 history records (async)")));
    }
}

TEST_F(AppStateTest, AnAppearanceChoiceAppliesAtOnce)
{
    AppState state;
    shell.appearances.clear();
    state.setAppearanceMode(QStringLiteral("dark"));
    state.setAppearanceMode(QStringLiteral("light"));
    state.setAppearanceMode(QStringLiteral("system"));
    EXPECT_EQ(shell.appearances, (std::vector<AppShell::Appearance> { AppShell::Appearance::dark, AppShell::Appearance::light,
                                                                      AppShell::Appearance::system }));
}

TEST_F(AppStateTest, SelectingPresets)
{
    AppState state;
    const Preset a = preset("Přepis", "Přepis");
    const Preset b = preset("E-mailová zpráva");
    state.selectPreset(a, true); // nothing selected before: notice
    state.selectPreset(a, true); // already selected: no notice
    state.selectPreset(b, false);
    state.selectPreset(a, true);
    EXPECT_EQ(notices.shown, (QStringList { "Přepis", "Přepis" }));
    EXPECT_EQ(state.selectedPresetId(), json::uuidString(a.id));
    ASSERT_TRUE(state.selectedPreset().has_value());
    EXPECT_EQ(state.selectedPreset()->id, a.id);
}

TEST_F(AppStateTest, SelectingByIndexIgnoresOutOfRange)
{
    AppState state;
    state.selectPresetByIndex(0, true);
    state.selectPresetByIndex(-1, true);
    EXPECT_FALSE(state.selectedPreset().has_value());
    EXPECT_TRUE(notices.shown.isEmpty());
}

TEST_F(AppStateTest, StartUpRestoresTheStoredPresetOrFallsBackToTheFirst)
{
    QUuid first;
    QUuid third;
    {
        // First launch: the built-ins are loaded and the first one is selected and stored.
        AppState state;
        state.start();
        ASSERT_EQ(state.presets().size(), 5);
        first = state.presets().at(0).id;
        third = state.presets().at(2).id;
        ASSERT_TRUE(state.selectedPreset().has_value());
        EXPECT_EQ(state.selectedPreset()->id, first);
        EXPECT_EQ(defaults.string(QStringLiteral("selectedPresetId")), json::uuidString(first));
        state.flushPendingWrites();
        ASSERT_TRUE(test::waitUntil([&] { return state.isHistoryLoaded(); }));
    }
    struct Case {
        const char* name;
        QString stored;
        QUuid selected;
        QString storedAfter;
    } cases[] = {
        { "exact upper-case id", json::uuidString(third), third, json::uuidString(third) },
        { "lower-case id matches nothing", json::uuidString(third).toLower(), first, json::uuidString(first) },
        { "unknown id", json::uuidString(QUuid::createUuid()), first, json::uuidString(first) },
    };
    for (const Case& c : cases) {
        defaults.setValue(QStringLiteral("selectedPresetId"), c.stored);
        AppState state;
        state.start();
        ASSERT_TRUE(state.selectedPreset().has_value()) << c.name;
        EXPECT_EQ(state.selectedPreset()->id, c.selected) << c.name;
        EXPECT_EQ(state.selectedPresetId(), c.storedAfter) << c.name;
        ASSERT_TRUE(test::waitUntil([&] { return state.isHistoryLoaded(); }));
    }
}

TEST_F(AppStateTest, StoredFileLoggingOpensALogFileDuringStartUp)
{
    QTemporaryDir root;
    FileLogger logger(root.filePath(QStringLiteral("logs")));
    logger.setPrintToStandardOutput(false);
    ScopedInstall<FileLogger> installLogger(logger);
    defaults.setValue(QStringLiteral("fileLoggingEnabled"), true);
    {
        AppState state;
        state.start();
        EXPECT_TRUE(logger.isEnabled());
        logger.flush();
        // The file is open before the history load has ended, so its line lands in it.
        ASSERT_EQ(logger.logFiles().size(), 1);
        ASSERT_TRUE(test::waitUntil([&] { return audioHistory.cleanups == 1; }));
    }
    logger.flush();
    QFile file(logger.logFiles().value(0));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.startsWith(QString(80, QLatin1Char('=')) + QStringLiteral("\n=== PARLEN LOG FILE ===")));
    EXPECT_TRUE(text.contains(QStringLiteral("] [AppState] Loaded 0 history records (async)\n")));
}

TEST_F(AppStateTest, SelectingByIndexTakesAnyPresetInRange)
{
    AppState state;
    QList<Preset> nine;
    for (int i = 1; i <= 9; ++i)
        nine << preset(QStringLiteral("Preset %1").arg(i).toUtf8().constData());
    nine.last().isEnabled = false;
    state.setPresets(nine);
    state.selectPresetByIndex(9, true);
    EXPECT_FALSE(state.selectedPreset().has_value());
    state.selectPresetByIndex(8, true); // disabled, selected all the same
    ASSERT_TRUE(state.selectedPreset().has_value());
    EXPECT_EQ(state.selectedPreset()->id, nine.last().id);
    EXPECT_EQ(notices.shown, QStringList { "Preset 9" });
}

TEST_F(AppStateTest, RetiredModelsMoveToTheirSuccessorsAtStartUpOnce)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> stored;
        const char* rewriteModel;      // "textProcessingModel" after start-up
        const char* transcriptionModel; // the configured file-transcription model after it
        int moves;                     // log lines
    };
    const Case cases[] = {
        { { { "textProcessingModel", "claude-3-5-haiku-20241022" } }, "claude-haiku-4-5", "gpt-transcribe", 1 },
        { { { "textProcessingModel", "gpt-4o-mini" } }, "gpt-6-luna", "gpt-transcribe", 1 },
        { { { "textProcessingModel", "gpt-4o" } }, "gpt-6.1-sol", "gpt-transcribe", 1 },
        // A retired id in a model setting gives way to its default, and the model in use follows.
        { { { "textProcessingModel", "gpt-4o-mini" }, { "openAICheaperModel", " gpt-4o-mini " } }, "gpt-6-luna", "gpt-transcribe", 2 },
        // A model chosen in the setting is the successor.
        { { { "textProcessingModel", "gpt-4o-mini" }, { "openAICheaperModel", "gpt-7-mini" } }, "gpt-7-mini", "gpt-transcribe", 1 },
        { { { "openAITranscriptionModel", "gpt-4o-mini-transcribe" } }, "gpt-6-luna", "gpt-transcribe", 1 },
        // Current and unknown ids stay.
        { { { "textProcessingModel", "claude-sonnet-4-6" }, { "openAITranscriptionModel", "my-transcriber" } }, "claude-sonnet-4-6",
          "my-transcriber", 0 },
    };
    for (const Case& c : cases) {
        MemoryDefaults fresh;
        ScopedInstall<SettingsStore> install(fresh);
        for (const auto& [key, value] : c.stored)
            fresh.setValue(QString::fromLatin1(key), QString::fromLatin1(value));
        test::LogCapture logs;
        for (int start = 0; start < 2; ++start) {
            AppState state;
            state.start();
            EXPECT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("history records")); }));
            EXPECT_EQ(state.textProcessingModelId(), QString::fromLatin1(c.rewriteModel)) << c.rewriteModel;
            EXPECT_EQ(cloud_models::configured(cloud_models::openAITranscription), QString::fromLatin1(c.transcriptionModel));
        }
        // Logged when the id moves, not again at the next start.
        EXPECT_EQ(logs.messages().filter(QStringLiteral("has been retired by its service")).size(), c.moves) << c.rewriteModel;
    }
}

TEST_F(AppStateTest, RetiredStreamingModelsMoveToTheCurrentDefault)
{
    struct Case {
        const char* key;
        const char* stored;
        const char* configured; // after start-up
    };
    const Case cases[] = {
        { "openAIRealtimeTranscriptionModel", "gpt-4o-transcribe", "gpt-live-transcribe" },
        { "openAIRealtimeTranscriptionModel", " gpt-4o-mini-transcribe", "gpt-live-transcribe" },
        { "openAIRealtimeTranscriptionModel", "gpt-live-transcribe-2027-01-15", "gpt-live-transcribe-2027-01-15" },
        { "sonioxModel", "stt-rt-v5", "stt-rt-v6" },
        { "sonioxModel", "stt-rt-v7", "stt-rt-v7" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        MemoryDefaults fresh;
        ScopedInstall<SettingsStore> install(fresh);
        fresh.setValue(QString::fromLatin1(c.key), QString::fromLatin1(c.stored));
        test::LogCapture logs;
        AppState state;
        state.start();
        EXPECT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("history records")); }));
        const cloud_models::ModelSetting& setting = QLatin1String(c.key) == QLatin1String("sonioxModel")
            ? cloud_models::sonioxRealtime
            : cloud_models::openAIRealtimeTranscription;
        EXPECT_EQ(cloud_models::configured(setting), QString::fromLatin1(c.configured));
        const bool moved = QString::fromLatin1(c.stored).trimmed() != QLatin1String(c.configured);
        EXPECT_EQ(logs.contains(QStringLiteral("[AppState] The model \"%1\" in \"%2\" has been retired by its service")
                                    .arg(QString::fromLatin1(c.stored), QString::fromLatin1(c.key))),
                  moved);
    }
}
