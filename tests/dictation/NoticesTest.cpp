// The five transient status notices.
#include "DictationTestSupport.h"

#include "support/InterfaceLanguage.h"

using namespace parlen;
using namespace parlen::test;

namespace {

enum class Notice { preset, offline, online, model, offlineModel };

void show(DictationManager& engine, Notice notice, const QString& name = QStringLiteral("Name"))
{
    switch (notice) {
    case Notice::preset:
        engine.showPresetChanged(name);
        break;
    case Notice::offline:
        engine.showOfflineIndicator();
        break;
    case Notice::online:
        engine.showOnlineIndicator();
        break;
    case Notice::model:
        engine.showModelChanged(name);
        break;
    case Notice::offlineModel:
        engine.showOfflineModelChanged(name);
        break;
    }
}

DictationState noticeState(Notice notice)
{
    switch (notice) {
    case Notice::preset:
        return DictationState::showingPresetChanged;
    case Notice::offline:
        return DictationState::showingOffline;
    case Notice::online:
        return DictationState::showingOnline;
    case Notice::model:
        return DictationState::showingModelChanged;
    case Notice::offlineModel:
        return DictationState::showingOfflineModelChanged;
    }
    return DictationState::idle;
}

} // namespace

TEST_F(DictationTest, EachNoticeIsShownOnlyFromItsStates)
{
    using N = Notice;
    const QList<DictationState> all = { S::idle, S::recording, S::processing, S::success, S::error, S::loading,
                                        S::commandWaiting, S::commandRecording, S::commandProcessing,
                                        S::showingOffline, S::showingOnline, S::showingPresetChanged,
                                        S::showingModelChanged, S::showingOfflineModelChanged };
    const QList<DictationState> modelFrom = { S::idle, S::success, S::error, S::showingOffline, S::showingOnline,
                                              S::showingPresetChanged, S::showingModelChanged,
                                              S::showingOfflineModelChanged };
    const std::map<Notice, QList<DictationState>> allowed = {
        { N::preset, { S::idle, S::success, S::error, S::showingOffline, S::showingOnline, S::showingPresetChanged,
                       S::showingModelChanged } },
        { N::offline, { S::idle, S::showingOffline, S::showingOnline } },
        { N::online, { S::idle, S::showingOffline, S::showingOnline } },
        { N::model, modelFrom },
        { N::offlineModel, modelFrom },
    };
    for (const auto& [notice, from] : allowed) {
        for (DictationState state : all) {
            SCOPED_TRACE(dictationStateRawValue(state).toStdString() + " -> "
                         + dictationStateRawValue(noticeState(notice)).toStdString());
            engine->setState(state);
            show(*engine, notice);
            EXPECT_EQ(engine->state(), from.contains(state) ? noticeState(notice) : state);
            engine->setState(S::idle);
        }
    }
}

TEST_F(DictationTest, NoticesEndOnTimeAndClearTheirNames)
{
    struct Case {
        Notice notice;
        double seconds;
    };
    for (const Case& c : { Case { Notice::preset, 2.0 }, Case { Notice::offline, 1.5 }, Case { Notice::online, 1.5 },
                           Case { Notice::model, 1.5 }, Case { Notice::offlineModel, 1.5 } }) {
        SCOPED_TRACE(int(c.notice));
        show(*engine, c.notice, QStringLiteral("Shown"));
        EXPECT_EQ(engine->state(), noticeState(c.notice));
        advance(c.seconds - 0.01);
        EXPECT_EQ(engine->state(), noticeState(c.notice));
        advance(0.02);
        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_TRUE(engine->presetChangedName().isEmpty());
        EXPECT_TRUE(engine->modelChangedName().isEmpty());
        EXPECT_TRUE(engine->offlineModelChangedName().isEmpty());
    }
    EXPECT_FALSE(logged(QStringLiteral("Watchdog")));
}

TEST_F(DictationTest, PresetNoticeOverTheErrorCardDismissesIt)
{
    engine->setState(S::error);
    engine->showPresetChanged(QStringLiteral("E-mail"));
    EXPECT_EQ(panel.dismissals, 1);
    EXPECT_EQ(engine->presetChangedName(), QStringLiteral("E-mail"));
    advance(2.01);
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_TRUE(engine->presetChangedName().isEmpty());
}

TEST_F(DictationTest, ALaterNoticeReplacesTheEarlierOnesTime)
{
    engine->showPresetChanged(QStringLiteral("E-mail"));
    advance(1.0);
    engine->showModelChanged(QStringLiteral("GPT"));
    EXPECT_EQ(engine->state(), S::showingModelChanged);
    advance(1.49);
    EXPECT_EQ(engine->state(), S::showingModelChanged) << "the preset notice's hide task was cancelled";
    advance(0.02);
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_EQ(engine->presetChangedName(), QStringLiteral("E-mail")) << "a cancelled hide keeps its name";
    EXPECT_TRUE(engine->modelChangedName().isEmpty());

    engine->showOfflineIndicator();
    advance(1.0);
    engine->showOnlineIndicator();
    advance(1.49);
    EXPECT_EQ(engine->state(), S::showingOnline);
    advance(0.02);
    EXPECT_EQ(engine->state(), S::idle);
}

TEST_F(DictationTest, OfflineAndOnlineNoticesClearThePreviewTexts)
{
    preview.setFrozenText(QStringLiteral("frozen"));
    preview.setProcessingStyleName(QStringLiteral("E-mail"));
    engine->showOfflineIndicator();
    EXPECT_TRUE(preview.frozenText().isEmpty());
    EXPECT_TRUE(preview.processingStyleName().isEmpty());
}

// Switching on what needs the on-device model without one shows the card
// that offers it, saying what it is for; the engine's state stays as it is.
TEST_F(DictationTest, TheModelIsOfferedForOfflineWorkAndForVoiceActivation)
{
    engine->offerOfflineModel();
    engine->offerVoiceActivationModel();
    ASSERT_EQ(panel.shown.size(), 2u);
    EXPECT_EQ(panel.shown[0].message, DictationErrorInfo::modelNotDownloaded().message);
    EXPECT_EQ(panel.shown[1].message, DictationErrorInfo::voiceActivationModelNotDownloaded().message);
    for (const DictationErrorInfo& card : panel.shown) {
        EXPECT_EQ(card.type, DictationErrorType::modelNotReady);
        ASSERT_EQ(card.recoveryActions.size(), 1);
        EXPECT_TRUE(card.recoveryActions[0].startsModelDownload);
    }
    EXPECT_EQ(engine->state(), S::idle);
}

// Voice activation that gave up listening is told on the same card, by what
// failed, in the interface language; its button starts listening again.
TEST_F(DictationTest, VoiceActivationThatStoppedListeningIsToldOnTheCard)
{
    for (const AppLanguage language : allAppLanguages) {
        SCOPED_TRACE(appLanguageCode(language).toStdString());
        test::ScopedInterfaceLanguage interfaceLanguage(language);
        panel.shown.clear();
        engine->tellVoiceActivationStopped(false);
        engine->tellVoiceActivationStopped(true);
        ASSERT_EQ(panel.shown.size(), 2u);
        EXPECT_EQ(panel.shown[0].message, L(LocalizedString::voiceActivationStoppedMicrophone));
        EXPECT_EQ(panel.shown[1].message, L(LocalizedString::voiceActivationStoppedModel));
        for (const DictationErrorInfo& card : panel.shown) {
            ASSERT_EQ(card.recoveryActions.size(), 1);
            EXPECT_EQ(card.recoveryActions[0].title, L(LocalizedString::errorTryAgain));
        }
    }
    const int before = voice.starts;
    panel.shown[0].recoveryActions[0].action();
    settle();
    EXPECT_EQ(voice.starts, before + 1);
    EXPECT_EQ(engine->state(), S::idle);
}
