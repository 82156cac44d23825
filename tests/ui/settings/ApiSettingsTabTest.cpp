// The Models page against the store and the keyring.

#include "ui/settings/ApiSettingsTab.h"

#include "core/system/KeychainManager.h"
#include "ui/settings/SettingsWidgets.h"

#include "SettingsTestEnvironment.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QTest>

using namespace parlen;

namespace {

class ApiSettingsTabTest : public ::testing::Test {
protected:
    test::SettingsTestEnvironment environment;
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    KeychainManager keychain;
    ScopedInstall<KeychainManager> installKeychain { keychain };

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
    environment.store.setTextProcessingService(QStringLiteral("openai"));
    environment.store.setTextProcessingModelId(QStringLiteral("gpt-4o"));
    ApiSettingsTab page;
    EXPECT_EQ(selected(page.modelPicker()), QStringLiteral("gpt-4o"));
    choose(page.servicePicker(), QStringLiteral("claude"));
    EXPECT_EQ(environment.store.textProcessingService(), QStringLiteral("claude"));
    EXPECT_EQ(environment.store.textProcessingModelId(), QStringLiteral("claude-3-5-haiku-20241022"));
    EXPECT_EQ(page.modelPicker()->count(), 2);
    choose(page.modelPicker(), QStringLiteral("claude-sonnet-4-6"));
    EXPECT_EQ(environment.store.textProcessingModelId(), QStringLiteral("claude-sonnet-4-6"));
    choose(page.servicePicker(), QStringLiteral("openai"));
    EXPECT_EQ(environment.store.textProcessingModelId(), QStringLiteral("gpt-4o-mini"));

    // A stored model of the other service shows no model; an unknown id with OpenAI shows 4o mini.
    environment.store.setTextProcessingService(QStringLiteral("claude"));
    environment.store.setTextProcessingModelId(QStringLiteral("gpt-4o"));
    EXPECT_EQ(selected(page.modelPicker()), QStringLiteral("<none>"));
    environment.store.setTextProcessingService(QStringLiteral("openai"));
    environment.store.setTextProcessingModelId(QStringLiteral("gpt-9"));
    EXPECT_EQ(selected(page.modelPicker()), QStringLiteral("gpt-4o-mini"));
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
    // Written when the page goes away.
    EXPECT_EQ(storedKey(KeychainManager::anthropicAccount), QStringLiteral("ant"));
    EXPECT_EQ(storedKey(KeychainManager::sonioxAccount), QStringLiteral("sx-1"));
}

TEST_F(ApiSettingsTabTest, BothOpenAIFieldsEditTheOneKey)
{
    environment.store.setTranscriptionMode(QStringLiteral("standard"));
    environment.store.setTextProcessingService(QStringLiteral("openai"));
    ApiSettingsTab page;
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

