// The Models page and its offline card against the store, the keyring and
// the model services' fakes.

#include "ui/settings/ApiSettingsTab.h"
#include "ui/settings/OfflineModelSection.h"
#include "transcription/GgmlLocalWhisperService.h"

#include "core/services/DictationControl.h"
#include "core/system/KeychainManager.h"
#include "processing/LocalModel.h"
#include "processing/ModelDownloadService.h"
#include "processing/TextProcessor.h"
#include "ui/settings/SettingsWidgets.h"

#include "SettingsTestEnvironment.h"
#include "support/PromptingKeyring.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QTest>

using namespace parlen;
using Size = WhisperModelSize;

namespace {

struct Engine : test::FakeLocalWhisperService {
    using LocalWhisperService::setDownloadProgress;
    using LocalWhisperService::setErrorMessage;
    QList<Size> deleted;
    QList<Size> activated;
    int cancels = 0;
    int refreshes = 0;
    void refreshDownloadedModels() override { ++refreshes; }
    void cancelDownload() override { ++cancels; }
    void deleteModel(WhisperModelSize size) override { deleted.append(size); }
    void activateModel(WhisperModelSize size) override
    {
        activated.append(size);
        setActiveModel(size);
    }
};

struct Notices : NullDictationControl {
    QStringList shown;
    void showOfflineIndicator() override { shown.append(QStringLiteral("offline")); }
    void showOnlineIndicator() override { shown.append(QStringLiteral("online")); }
};

class ApiSettingsTabTest : public ::testing::Test {
protected:
    test::SettingsTestEnvironment environment;
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    KeychainManager keychain;
    ScopedInstall<KeychainManager> installKeychain { keychain };
    Engine engine;
    ScopedInstall<LocalWhisperService> installEngine { engine };
    Notices notices;
    ScopedInstall<DictationControl> installNotices { notices };
    QTemporaryDir data;
    QByteArray savedDataHome = qgetenv("XDG_DATA_HOME");
    ModelDownloadService downloads;
    ScopedInstall<ModelDownloadService> installDownloads { downloads };

    ApiSettingsTabTest() { qputenv("XDG_DATA_HOME", data.path().toUtf8()); }
    ~ApiSettingsTabTest() override { qputenv("XDG_DATA_HOME", savedDataHome); }

    QString storedKey(const QString& account) { return keychain.load(account).value_or(QStringLiteral("<none>")); }
};

void choose(QComboBox* picker, const QString& value)
{
    const int index = picker->findData(value);
    ASSERT_GE(index, 0) << value.toStdString();
    picker->setCurrentIndex(index);
    emit picker->activated(index);
}

QString selected(const QComboBox* picker)
{
    return picker->currentIndex() < 0 ? QStringLiteral("<none>") : picker->currentData().toString();
}

} // namespace

TEST_F(ApiSettingsTabTest, TheModePickerShowsTheStoredModeAndPicksTheKeyField)
{
    struct Case {
        QString stored;
        QString shown;
        QString storedAfterwards;
        QString speechKey; // the key row of the speech group
    };
    const Case cases[] {
        { "", "soniox", "soniox", "sonioxKey" },
        { "standard", "<none>", "standard", "openaiSpeechKey" },
        { "telepathy", "soniox", "telepathy", "sonioxKey" },
        { "openaiRealtime", "openaiRealtime", "openaiRealtime", "openaiSpeechKey" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        environment.store.setTranscriptionMode(c.stored);
        ApiSettingsTab page;
        EXPECT_EQ(selected(page.modePicker()), c.shown);
        EXPECT_EQ(environment.store.transcriptionMode(), c.storedAfterwards);
        EXPECT_EQ(page.transcriptionKeyRow()->objectName(), c.speechKey);
    }
}

TEST_F(ApiSettingsTabTest, RealtimeWithOpenAIRewritingSharesTheKey)
{
    environment.store.setTranscriptionMode(QStringLiteral("soniox"));
    environment.store.setTextProcessingService(QStringLiteral("openai"));
    ApiSettingsTab page;
    page.show();
    EXPECT_EQ(page.rewritingKeyRow()->objectName(), QStringLiteral("openaiRewriteKey"));
    EXPECT_FALSE(page.sharedKeyNote()->isVisible());
    EXPECT_TRUE(page.sonioxModelField()->isVisible());
    EXPECT_FALSE(page.realtimeModelField()->isVisible());

    choose(page.modePicker(), QStringLiteral("openaiRealtime"));
    EXPECT_EQ(environment.store.transcriptionMode(), QStringLiteral("openaiRealtime"));
    EXPECT_EQ(page.transcriptionKeyRow()->objectName(), QStringLiteral("openaiSpeechKey"));
    EXPECT_EQ(page.rewritingKeyRow(), nullptr);
    EXPECT_TRUE(page.sharedKeyNote()->isVisible());
    EXPECT_TRUE(page.realtimeModelField()->isVisible());
    EXPECT_FALSE(page.sonioxModelField()->isVisible());

    choose(page.servicePicker(), QStringLiteral("claude"));
    EXPECT_FALSE(page.sharedKeyNote()->isVisible());
    EXPECT_EQ(page.rewritingKeyRow()->objectName(), QStringLiteral("anthropicKey"));
}

TEST_F(ApiSettingsTabTest, AServiceChangeResetsTheModel)
{
    // The ids on offer are settings; one is changed here to show that the picker follows them.
    environment.defaults.setValue(QStringLiteral("anthropicAccurateModel"), QStringLiteral("claude-next"));
    const QString gptCheaper = textProcessingModelRawValue(TextProcessingModel::gpt4oMini);
    const QString gptAccurate = textProcessingModelRawValue(TextProcessingModel::gpt4o);
    const QString claudeCheaper = textProcessingModelRawValue(TextProcessingModel::claudeHaiku);
    ASSERT_EQ(textProcessingModelRawValue(TextProcessingModel::claudeSonnet), QStringLiteral("claude-next"));

    environment.store.setTextProcessingService(QStringLiteral("openai"));
    environment.store.setTextProcessingModelId(gptAccurate);
    ApiSettingsTab page;
    EXPECT_EQ(selected(page.modelPicker()), gptAccurate);
    choose(page.servicePicker(), QStringLiteral("claude"));
    EXPECT_EQ(environment.store.textProcessingService(), QStringLiteral("claude"));
    EXPECT_EQ(environment.store.textProcessingModelId(), claudeCheaper);
    EXPECT_EQ(page.modelPicker()->count(), 2);
    choose(page.modelPicker(), QStringLiteral("claude-next"));
    EXPECT_EQ(environment.store.textProcessingModelId(), QStringLiteral("claude-next"));
    choose(page.servicePicker(), QStringLiteral("openai"));
    EXPECT_EQ(environment.store.textProcessingModelId(), gptCheaper);

    // A stored model of the other service shows no model; an unknown id with OpenAI shows the cheaper model.
    environment.store.setTextProcessingService(QStringLiteral("claude"));
    environment.store.setTextProcessingModelId(gptAccurate);
    EXPECT_EQ(selected(page.modelPicker()), QStringLiteral("<none>"));
    environment.store.setTextProcessingService(QStringLiteral("openai"));
    environment.store.setTextProcessingModelId(QStringLiteral("gpt-9"));
    EXPECT_EQ(selected(page.modelPicker()), gptCheaper);
    EXPECT_EQ(environment.store.textProcessingModelId(), QStringLiteral("gpt-9"));
}

TEST_F(ApiSettingsTabTest, KeysAreReadOnOpeningAndWrittenAfterTyping)
{
    keychain.save(KeychainManager::sonioxAccount, QStringLiteral("sx-1"));
    keychain.save(KeychainManager::openAIAccount, QStringLiteral("sk-1"));
    environment.store.setTranscriptionMode(QStringLiteral("openaiRealtime"));
    environment.store.setTextProcessingService(QStringLiteral("claude"));
    const int writesBefore = environment.keyring.writes;
    {
        ApiSettingsTab page;
        ASSERT_TRUE(test::waitUntil([&] { return !page.readingKeys(); }));
        EXPECT_EQ(page.transcriptionKeyRow()->key(), QStringLiteral("sk-1"));
        EXPECT_EQ(page.transcriptionKeyRow()->field()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(environment.keyring.writes, writesBefore); // opening writes nothing

        QTest::keyClicks(page.transcriptionKeyRow()->field(), QStringLiteral("23"));
        EXPECT_EQ(storedKey(KeychainManager::openAIAccount), QStringLiteral("sk-1")); // not yet
        clock.advance(DebouncedSave::delay);
        EXPECT_EQ(storedKey(KeychainManager::openAIAccount), QStringLiteral("sk-123"));
        EXPECT_EQ(environment.keyring.writes, writesBefore + 1); // one write for the burst

        // Emptied: the key is removed, not stored empty.
        page.transcriptionKeyRow()->field()->selectAll();
        QTest::keyClick(page.transcriptionKeyRow()->field(), Qt::Key_Backspace);
        clock.advance(DebouncedSave::delay);
        EXPECT_FALSE(environment.keyring.contains(KeychainManager::serviceName, KeychainManager::openAIAccount));

        QTest::keyClicks(page.rewritingKeyRow()->field(), QStringLiteral("ant"));
    }
    // Written when the page goes away (on a worker: the quit waits for it).
    ASSERT_TRUE(KeychainManager::waitForHandedWrites(std::chrono::milliseconds(test::eventWaitLimitMs)));
    EXPECT_EQ(storedKey(KeychainManager::anthropicAccount), QStringLiteral("ant"));
    EXPECT_EQ(storedKey(KeychainManager::sonioxAccount), QStringLiteral("sx-1"));
}

TEST_F(ApiSettingsTabTest, BothOpenAIFieldsEditTheOneKey)
{
    environment.store.setTranscriptionMode(QStringLiteral("standard"));
    environment.store.setTextProcessingService(QStringLiteral("openai"));
    ApiSettingsTab page;
    ASSERT_TRUE(test::waitUntil([&] { return !page.readingKeys(); }));
    ASSERT_EQ(page.rewritingKeyRow()->objectName(), QStringLiteral("openaiRewriteKey"));
    QTest::keyClicks(page.transcriptionKeyRow()->field(), QStringLiteral("sk-x"));
    EXPECT_EQ(page.rewritingKeyRow()->key(), QStringLiteral("sk-x"));
    page.rewritingKeyRow()->showButton()->click();
    EXPECT_TRUE(page.transcriptionKeyRow()->showKey());
}

TEST_F(ApiSettingsTabTest, TheStreamingServicesModelsAndAddressAreSettings)
{
    environment.store.setTranscriptionMode(QStringLiteral("soniox"));
    ApiSettingsTab page;
    page.show();
    EXPECT_EQ(page.sonioxModelField()->placeholderText(), QStringLiteral("stt-rt-v6"));
    QTest::keyClicks(page.sonioxModelField(), QStringLiteral("stt-rt-v7"));
    EXPECT_EQ(environment.defaults.string(QStringLiteral("sonioxModel")), QStringLiteral("stt-rt-v7"));
    page.sonioxModelField()->selectAll();
    QTest::keyClick(page.sonioxModelField(), Qt::Key_Backspace);
    EXPECT_FALSE(environment.defaults.contains(QStringLiteral("sonioxModel"))); // back to the default

    EXPECT_FALSE(page.sonioxAddressError()->isVisible());
    QTest::keyClicks(page.sonioxAddressField(), QStringLiteral("http://example.com"));
    EXPECT_TRUE(page.sonioxAddressError()->isVisible());
    page.sonioxAddressField()->clear();
    QTest::keyClicks(page.sonioxAddressField(), QStringLiteral("wss://eu.example.com"));
    EXPECT_FALSE(page.sonioxAddressError()->isVisible());
    EXPECT_EQ(environment.defaults.string(QStringLiteral("sonioxBaseURL")), QStringLiteral("wss://eu.example.com"));

    choose(page.modePicker(), QStringLiteral("openaiRealtime"));
    QTest::keyClicks(page.realtimeModelField(), QStringLiteral("gpt-4o-transcribe"));
    EXPECT_EQ(environment.defaults.string(QStringLiteral("openAIRealtimeTranscriptionModel")), QStringLiteral("gpt-4o-transcribe"));
}

// ---- the offline card ----

TEST_F(ApiSettingsTabTest, DownloadPercentIsCutTowardsZero)
{
    EXPECT_EQ(downloadPercentText(0.426), QStringLiteral("42%"));
    EXPECT_EQ(downloadPercentText(0.999), QStringLiteral("99%"));
    EXPECT_EQ(downloadPercentText(0.0), QStringLiteral("0%"));
    EXPECT_EQ(downloadPercentText(1.0), QStringLiteral("100%"));
}

TEST_F(ApiSettingsTabTest, TheOfflineSwitchStoresAndFlashesAndTheModelsAreAlwaysListed)
{
    OfflineModelSection card;
    card.show();
    EXPECT_EQ(engine.refreshes, 1);
    // A new user finds the models without switching offline work on first.
    EXPECT_TRUE(card.modelArea()->isVisible());
    EXPECT_TRUE(card.modelRow(Size::small)->downloadButton()->isVisible());
    card.offlineSwitch()->click();
    EXPECT_TRUE(environment.store.offlineModeEnabled());
    EXPECT_EQ(notices.shown, QStringList { QStringLiteral("offline") });
    EXPECT_TRUE(card.modelArea()->isVisible());
    card.offlineSwitch()->click();
    EXPECT_FALSE(environment.store.offlineModeEnabled());
    EXPECT_EQ(notices.shown.last(), QStringLiteral("online"));
    EXPECT_TRUE(card.modelArea()->isVisible());

    // Switched elsewhere (the shortcut) while the card is shown.
    environment.store.setOfflineModeEnabled(true);
    EXPECT_TRUE(card.offlineSwitch()->isChecked());
}

TEST_F(ApiSettingsTabTest, ModelSizesAreTheFilesOwnInTheInterfaceLanguagesDigits)
{
    // The figures the download checks the files against, not estimates.
    EXPECT_EQ(fileSizeText(487601967, QLocale(QStringLiteral("en"))), QStringLiteral("488 MB"));
    EXPECT_EQ(fileSizeText(1533763059, QLocale(QStringLiteral("en"))), QStringLiteral("1.53 GB"));
    EXPECT_EQ(fileSizeText(1533763059, QLocale(QStringLiteral("cs"))), QStringLiteral("1,53 GB"));
    EXPECT_EQ(fileSizeText(574041195, QLocale(QStringLiteral("cs"))), QStringLiteral("574 MB"));
    for (Size::Value size : Size::allCases)
        EXPECT_EQ(whisperModelSizeText(size),
                  fileSizeText(GgmlLocalWhisperService::modelFile(size).bytes,
                               QLocale(appLanguageCode(LocalizationManager::shared().currentLanguage()))));
}

TEST_F(ApiSettingsTabTest, WithoutANetworkTheCardStaysOfflineAndClaimsNothingElse)
{
    environment.network.setSatisfied(false);
    ASSERT_TRUE(test::waitUntil([&] { return environment.store.isAutoOffline(); }, 2000));
    OfflineModelSection card;
    card.show();
    EXPECT_TRUE(card.offlineSwitch()->isChecked());
    EXPECT_TRUE(card.modelArea()->isVisible());
    environment.store.setOfflineModeEnabled(true);
    card.offlineSwitch()->click();
    EXPECT_FALSE(environment.store.offlineModeEnabled());
    EXPECT_FALSE(notices.shown.contains(QStringLiteral("online")));
    EXPECT_TRUE(card.offlineSwitch()->isChecked());
}

TEST_F(ApiSettingsTabTest, SpeechModelRowsShowTheirStateAndActions)
{
    environment.store.setOfflineModeEnabled(true);
    OfflineModelSection card;
    card.show();
    int badges = 0;
    for (Size::Value size : Size::allCases) {
        WhisperModelRow* row = card.modelRow(size);
        badges += row->recommendationBadge()->isVisible();
        EXPECT_EQ(row->recommendationBadge()->isVisible(), Size(size) == Size::recommendedForThisMachine());
        EXPECT_EQ(row->currentAction(), row->downloadButton());
        EXPECT_TRUE(row->downloadButton()->isEnabled());
    }
    EXPECT_EQ(badges, 1);

    card.modelRow(Size::small)->downloadButton()->click();
    EXPECT_EQ(engine.downloads, QList<Size> { Size::small });

    engine.setDownloadingModel(Size::medium);
    engine.setDownloadProgress(0.426);
    WhisperModelRow* medium = card.modelRow(Size::medium);
    EXPECT_NE(medium->currentAction(), medium->downloadButton());
    EXPECT_EQ(medium->percentLabel()->text(), QStringLiteral("42%"));
    EXPECT_EQ(medium->progressBar()->value(), 426);
    EXPECT_FALSE(card.modelRow(Size::small)->downloadButton()->isEnabled());
    EXPECT_FALSE(card.modelRow(Size::largev3turbo)->downloadButton()->isEnabled());
    medium->cancelButton()->click();
    EXPECT_EQ(engine.cancels, 1);

    engine.setDownloadingModel(std::nullopt);
    engine.setDownloadedModels({ Size::small, Size::medium });
    engine.setActiveModel(Size::small);
    EXPECT_EQ(medium->currentAction(), medium->deleteButton());
    EXPECT_TRUE(card.modelRow(Size::small)->isActive());

    // A click anywhere on a downloaded row that is not active makes it active.
    QTest::mouseClick(medium, Qt::LeftButton, {}, QPoint(20, medium->height() / 2));
    EXPECT_EQ(engine.activated, QList<Size> { Size::medium });
    EXPECT_TRUE(medium->isActive());
    QTest::mouseClick(medium, Qt::LeftButton, {}, QPoint(20, medium->height() / 2));
    QTest::mouseClick(card.modelRow(Size::largev3turbo), Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_EQ(engine.activated.size(), 1);

    // The model in use cannot be deleted while it transcribes.
    engine.setIsStreaming(true);
    EXPECT_FALSE(medium->deleteButton()->isEnabled());
    engine.setIsStreaming(false);
    medium->deleteButton()->click();
    EXPECT_EQ(engine.deleted, QList<Size> { Size::medium });

    EXPECT_FALSE(card.errorLabel()->isVisible());
    engine.setErrorMessage(QStringLiteral("The download failed: no network"));
    EXPECT_TRUE(card.errorLabel()->isVisible());
    EXPECT_EQ(card.errorLabel()->text(), QStringLiteral("The download failed: no network"));
    EXPECT_EQ(card.errorLabel()->textFormat(), Qt::PlainText);
}

TEST_F(ApiSettingsTabTest, TheLocalModelRowGoesByTheFileOnDisk)
{
    environment.store.setOfflineModeEnabled(true);
    OfflineModelSection card;
    card.show();
    LocalModelRow* row = card.localModelRow();
    EXPECT_EQ(row->currentAction(), row->downloadButton());

    const QString path = localModelPath(LocalModelType::qwen25_7b);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("GGUF");
    file.close();
    downloads.refreshStates();
    EXPECT_EQ(row->currentAction(), row->deleteButton());
    row->deleteButton()->click();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(row->currentAction(), row->downloadButton());
}

TEST_F(ApiSettingsTabTest, TheRunningDownloadStaysInViewOnASmallScreen)
{
    // About what a 1280×720 screen leaves the page beside the sidebar.
    const QSize pageSize(680, 560);
    for (const bool startedBeforeOpening : { true, false }) {
        SCOPED_TRACE(startedBeforeOpening ? "opened for a running download" : "a download starts while it is open");
        engine.setDownloadingModel(std::nullopt);
        if (startedBeforeOpening)
            engine.setDownloadingModel(Size::medium);
        ApiSettingsTab tab;
        test::showActive(tab, pageSize);
        VirtualClock::settle();
        if (!startedBeforeOpening) {
            engine.setDownloadingModel(Size::medium);
            VirtualClock::settle();
        }
        engine.setDownloadProgress(0.3);
        auto* area = tab.findChild<QScrollArea*>();
        ASSERT_TRUE(area);
        const WhisperModelRow* row = tab.offlineSection()->modelRow(Size::medium);
        ASSERT_EQ(row->currentAction(), row->progressBar()->parentWidget());
        const QRect shown(row->mapTo(area->viewport(), QPoint(0, 0)), row->size());
        EXPECT_TRUE(area->viewport()->rect().contains(shown))
            << "the row at " << shown.y() << " in a view of " << area->viewport()->height();
    }
}

// A key the keyring would not give is shown as locked, not as missing, and the
// page waits for the keyring without holding up its window.
TEST_F(ApiSettingsTabTest, AKeyTheKeyringWouldNotGiveShowsAsLockedNotAsMissing)
{
    environment.store.setTranscriptionMode(QStringLiteral("openaiRealtime"));
    environment.store.setTextProcessingService(QStringLiteral("claude"));
    struct Case {
        const char* name;
        bool unlock;
        QString openAI; // the key shown in the speech group
        bool openAILocked;
        bool anthropicLocked; // never stored: missing when the keyring answers
    };
    const Case cases[] = {
        { "the prompt cancelled", false, QString(), true, true },
        { "the keyring unlocked", true, QStringLiteral("sk-1"), false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PromptingKeyring keyring;
        ASSERT_TRUE(keyring.write(KeychainManager::serviceName, KeychainManager::openAIAccount, "sk-1").status
                    == SecretStatus::ok);
        ScopedInstall<SecretStore> installKeyring(keyring);
        {
            ApiSettingsTab page;
            page.show();
            ASSERT_TRUE(test::waitUntil([&] { return keyring.waiting() == 3; }));
            EXPECT_EQ(keyring.readsOnInterfaceThread(), 0) << "the page waits for the keyring on a worker";
            ApiKeyRow* speech = page.transcriptionKeyRow();
            ApiKeyRow* rewriting = page.rewritingKeyRow();
            ASSERT_TRUE(rewriting);
            EXPECT_TRUE(page.readingKeys());
            EXPECT_FALSE(speech->field()->isEnabled()) << "nothing is typed over a key not read yet";

            if (c.unlock)
                keyring.unlock();
            else
                keyring.cancel();
            ASSERT_TRUE(test::waitUntil([&] { return !page.readingKeys(); }));
            const QString locked = L(LocalizedString::apiKeyLocked);
            EXPECT_EQ(speech->key(), c.openAI);
            EXPECT_EQ(speech->field()->placeholderText(), c.openAILocked ? locked : QString());
            EXPECT_TRUE(speech->field()->isEnabled());
            EXPECT_EQ(rewriting->key(), QString());
            EXPECT_EQ(rewriting->field()->placeholderText(), c.anthropicLocked ? locked : QString());
            EXPECT_EQ(keyring.writes, 1) << "opening and reading write nothing";
        }
        // A locked key is still there: closing the page does not remove it.
        EXPECT_TRUE(keyring.contains(KeychainManager::serviceName, KeychainManager::openAIAccount));
    }
}
