// The live preview: its rules as tables (merge, frozen text, placement, what
// the card shows) and the controller on fake services under the virtual clock.
#include "ui/feedback/LivePreview.h"

#include "core/localization/LocalizationManager.h"
#include "transcription/SonioxService.h"
#include "ui/feedback/FeedbackGlyph.h"
#include "ui/feedback/FeedbackTestSupport.h"
#include "support/AccessibleNames.h"
#include "support/LogCapture.h"

#include <QLabel>

namespace parlen {
namespace {

LiveTextSource source(bool streaming, bool finalizing, const char* text)
{
    return { streaming, finalizing, QString::fromUtf8(text) };
}

TEST(LivePreviewRules, MergesTheServicesLiveTexts)
{
    using M = RealtimePreviewMode;
    const struct {
        const char* name;
        LiveTextSources sources;
        M mode;
        const char* expected;
    } cases[] = {
        { "active on-device first", { source(true, false, "local"), source(true, false, "openai"), source(true, false, "soniox") }, M::dictation, "local" },
        { "active OpenAI before Soniox", { source(false, false, ""), source(true, false, "openai"), source(true, false, "soniox") }, M::dictation, "openai" },
        { "finalizing counts as active", { source(false, false, ""), source(false, false, "old"), source(false, true, "soniox") }, M::dictation, "soniox" },
        { "active service without text is passed", { source(true, false, ""), source(false, false, ""), source(true, false, "soniox") }, M::dictation, "soniox" },
        { "stale on-device text in dictation", { source(false, false, "local"), source(false, false, "openai"), source(false, false, "") }, M::dictation, "local" },
        { "stale on-device text not in command mode", { source(false, false, "local"), source(false, false, "openai"), source(false, false, "") }, M::command, "openai" },
        { "stale on-device text not while processing", { source(false, false, "local"), source(false, false, ""), source(false, false, "soniox") }, M::processing, "soniox" },
        { "nothing anywhere", {}, M::dictation, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(mergedLiveText(c.sources, c.mode), QString::fromUtf8(c.expected)) << c.name;
}

TEST(LivePreviewRules, FreezesTheTextForProcessing)
{
    const LiveTextSources idleOpenAI { source(true, false, "local"), source(false, false, ""), source(false, false, "soniox") };
    const LiveTextSources streamingOpenAI { {}, source(true, false, ""), source(false, false, "soniox") };
    const LiveTextSources openAIText { {}, source(false, false, "openai"), source(false, false, "soniox") };
    EXPECT_EQ(frozenPreviewText(QStringLiteral("given"), true, openAIText), QStringLiteral("given"));
    EXPECT_EQ(frozenPreviewText(QString(), false, idleOpenAI), QStringLiteral("soniox")) << "never the on-device text";
    EXPECT_EQ(frozenPreviewText(QString(), true, openAIText), QString()) << "offline: nothing";
    EXPECT_EQ(frozenPreviewText(QString(), false, streamingOpenAI), QString()) << "a streaming OpenAI service wins, even empty";
    EXPECT_EQ(frozenPreviewText(QString(), false, openAIText), QStringLiteral("openai"));
}

TEST(LivePreviewRules, PlacesTheCardAboveThePointerInsideTheScreen)
{
    // The card (400 × 140) sits inside a 40-pixel margin: window = card − 40.
    const ScreenArea full { QRect(0, 0, 1920, 1080), QRect(0, 32, 1920, 1008) }; // a top panel of 32
    const ScreenArea narrow { QRect(0, 0, 300, 800), QRect(0, 0, 300, 800) };
    const ScreenArea second { QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 980) }; // a dock of 44 below
    const struct {
        const char* name;
        QPoint pointer;
        std::optional<ScreenArea> screen;
        QPoint cardTopLeft;
    } cases[] = {
        { "centred 30 above", QPoint(960, 600), full, QPoint(760, 430) },
        { "left edge: 10 inside", QPoint(50, 600), full, QPoint(10, 430) },
        { "right edge: 10 inside", QPoint(1900, 600), full, QPoint(1510, 430) },
        { "both edges: the right wins", QPoint(150, 600), narrow, QPoint(-110, 430) },
        { "near the top: below the pointer", QPoint(960, 100), full, QPoint(760, 130) },
        { "over the dock: 10 above the edge", QPoint(2500, 1020), second, QPoint(2300, 830) },
        { "second screen, centred", QPoint(2560, 500), second, QPoint(2360, 330) },
        { "no screen: unclamped", QPoint(5, 5), std::nullopt, QPoint(-195, -165) },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(previewWindowPosition(c.pointer, c.screen) + QPoint(previewWindowPadding, previewWindowPadding), c.cardTopLeft)
            << c.name;
    }
}

TEST(LivePreviewRules, CountsWhatWasSaid)
{
    EXPECT_EQ(previewCharacterCount(QStringLiteral("...")), 0);
    EXPECT_EQ(previewCharacterCount(QStringLiteral("abcd ...")), 4);
    EXPECT_EQ(previewCharacterCount(QStringLiteral("\t čaj... ")), 3);
    EXPECT_EQ(previewCharacterCount(QStringLiteral("👍🏽 ok")), 4) << "characters, not code units";
}

TEST(LivePreviewRules, TheCardFollowsModeTextAndOfflineHint)
{
    LocalizationManager::shared().setCurrentLanguage(AppLanguage::english);
    using M = RealtimePreviewMode;
    using T = PreviewTone;
    PreviewInputs in;

    in.liveText = QStringLiteral("abcd ...");
    PreviewLook look = previewLookFor(in);
    EXPECT_EQ(look.icon, PreviewIcon::recordingDot);
    EXPECT_EQ(look.title, L(LocalizedString::realtimeRecording));
    EXPECT_EQ(look.text, QStringLiteral("abcd ..."));
    EXPECT_EQ(look.textTone, T::label);
    EXPECT_EQ(look.counter, QStringLiteral("4/10000"));
    EXPECT_EQ(look.counterTone, T::secondary);
    EXPECT_EQ(look.backgroundOpacity, 0.98);
    EXPECT_EQ(look.accessibleName, QStringLiteral("Live transcription preview"));
    EXPECT_EQ(look.accessibleValue, QStringLiteral("abcd ..."));

    for (const QString& placeholder : { QStringLiteral("..."), QString() }) {
        in.liveText = placeholder;
        look = previewLookFor(in);
        EXPECT_EQ(look.text, QStringLiteral("..."));
        EXPECT_EQ(look.textTone, T::secondary);
        EXPECT_EQ(look.counter, QStringLiteral("0/10000"));
    }
    EXPECT_EQ(look.accessibleValue, QStringLiteral("Empty"));

    in.liveText = QString(10000, QLatin1Char('a'));
    EXPECT_EQ(previewLookFor(in).counterTone, T::red);
    in.liveText = QString(9999, QLatin1Char('a'));
    EXPECT_EQ(previewLookFor(in).counterTone, T::secondary);

    in.mode = M::command;
    look = previewLookFor(in);
    EXPECT_EQ(look.icon, PreviewIcon::wand);
    EXPECT_EQ(look.title, L(LocalizedString::realtimeCommand));
    EXPECT_EQ(look.titleTone, T::accent);

    // Recording offline with no realtime service: the hint, no counter, no scrolling.
    in.mode = M::dictation;
    in.liveText = QStringLiteral("old text");
    in.offline = in.listening = true;
    look = previewLookFor(in);
    EXPECT_TRUE(look.isHint);
    EXPECT_EQ(look.text, L(LocalizedString::overlayOfflineNoRealtime));
    EXPECT_FALSE(look.counter);
    EXPECT_FALSE(look.followsEnd);
    EXPECT_EQ(look.accessibleValue, QStringLiteral("Empty"));
    in.streaming = true;
    EXPECT_FALSE(previewLookFor(in).isHint) << "a realtime service streams after all";

    // Processing.
    in = PreviewInputs();
    in.mode = M::processing;
    in.frozenText = QStringLiteral("Dobrý den");
    in.styleName = QString::fromLatin1(commandModeStyleName);
    look = previewLookFor(in);
    EXPECT_EQ(look.icon, PreviewIcon::hourglass);
    EXPECT_EQ(look.title, L(LocalizedString::realtimeExecutingCommand));
    EXPECT_EQ(look.titleTone, T::accent);
    EXPECT_EQ(look.text, QStringLiteral("Dobrý den"));
    EXPECT_EQ(look.textOpacity, 0.7);
    EXPECT_FALSE(look.counter);
    EXPECT_EQ(look.backgroundOpacity, 0.95);
    EXPECT_EQ(look.accessibleName, QStringLiteral("Processing transcription"));
    in.styleName = QStringLiteral("E-mail");
    look = previewLookFor(in);
    EXPECT_EQ(look.title, L(LocalizedString::realtimeProcessingStyle).arg(QStringLiteral("E-mail")));
    EXPECT_TRUE(look.title.contains(QStringLiteral("E-mail")));
    EXPECT_EQ(look.titleTone, T::secondary);
    EXPECT_EQ(look.textOpacity, 0.5);
    in.styleName.clear();
    look = previewLookFor(in);
    EXPECT_EQ(look.title, L(LocalizedString::realtimeProcessing));
    EXPECT_EQ(look.text, QStringLiteral("...")) << "no style: the dots, whatever was frozen";
}

// The services as the tests set them; Soniox's text comes from a real
// (null) client so that its change signal drives the controller.
class LivePreviewControllerTest : public ::testing::Test {
protected:
    void SetUp() override { LocalizationManager::shared().setCurrentLanguage(AppLanguage::czech); }

    LivePreviewSources sources()
    {
        LivePreviewSources s;
        s.read = [this] {
            LiveTextSources all = services;
            all.soniox.partialText = soniox.partialText();
            return all;
        };
        s.offline = [this] { return offline; };
        s.listening = [this] { return listening; };
        s.subscribe = [this](QObject* context, std::function<void()> changed) {
            return QList<QMetaObject::Connection> { QObject::connect(&soniox, &SonioxService::partialTextChanged, context,
                                                                     changed, Qt::QueuedConnection) };
        };
        return s;
    }

    test::FeedbackEnvironment env;
    test::LogCapture logs;
    NullSonioxService soniox;
    LiveTextSources services;
    bool offline = false;
    bool listening = true;
};

TEST_F(LivePreviewControllerTest, ShowsFollowsAndHides)
{
    LiveRealtimePreviewController preview(sources());
    int published = 0;
    QObject::connect(&preview, &LiveRealtimePreviewController::liveTextChanged, [&] { ++published; });

    env.desktop.pointerState.position = QPoint(960, 600);
    preview.show(RealtimePreviewMode::dictation);
    ASSERT_TRUE(preview.isShown());
    EXPECT_TRUE(logs.contains(QStringLiteral("[RealtimePreview] Showing preview window (mode: dictation)")));
    EXPECT_EQ(preview.window()->size(), QSize(480, 220));
    EXPECT_EQ(preview.window()->pos(), QPoint(720, 390));
    EXPECT_TRUE(preview.window()->windowFlags().testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(preview.window()->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));

    // A second show changes nothing and says nothing.
    logs.clear();
    preview.show(RealtimePreviewMode::command);
    EXPECT_EQ(preview.currentMode(), RealtimePreviewMode::dictation);
    EXPECT_FALSE(logs.contains(QStringLiteral("Showing preview window")));

    // The live text arrives through the service's change signal.
    services.soniox.isStreaming = true;
    soniox.setPartialText(QStringLiteral("Dobrý den, jak"));
    env.advance(0);
    EXPECT_EQ(preview.liveText(), QStringLiteral("Dobrý den, jak"));
    EXPECT_EQ(preview.view()->textView()->text(), QStringLiteral("Dobrý den, jak"));
    EXPECT_EQ(preview.view()->counterLabel()->text(), QStringLiteral("14/10000"));
    const int before = published;
    preview.updateLiveText();
    EXPECT_EQ(published, before + 1) << "every recompute publishes, also an unchanged text";

    // A service that starts streaming is noticed within a frame.
    services.openAI = source(true, false, "OpenAI text");
    env.advance(20);
    EXPECT_EQ(preview.liveText(), QStringLiteral("OpenAI text"));

    // The window follows the pointer, but not during a drag.
    env.desktop.pointerState.position = QPoint(400, 700);
    env.advance(20);
    EXPECT_EQ(preview.window()->pos(), QPoint(160, 490));
    env.desktop.pointerState = { QPoint(900, 700), true };
    env.advance(50);
    EXPECT_EQ(preview.window()->pos(), QPoint(160, 490));

    preview.switchToProcessing(std::nullopt, QStringLiteral("E-mail"));
    EXPECT_EQ(preview.currentMode(), RealtimePreviewMode::processing);
    EXPECT_EQ(preview.frozenText(), QStringLiteral("OpenAI text"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[RealtimePreview] Switched to processing mode, style: 'E-mail', frozen text: 11 chars")));
    EXPECT_TRUE(preview.view()->counterLabel()->isHidden());

    QPointer<FloatingWindow> window = preview.window();
    preview.hide();
    EXPECT_FALSE(preview.isShown());
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(preview.liveText(), QString());
    EXPECT_EQ(preview.frozenText(), QString());
    EXPECT_EQ(preview.processingStyleName(), QString());
    EXPECT_EQ(preview.currentMode(), RealtimePreviewMode::processing) << "the mode stays until the next show";
    EXPECT_TRUE(logs.contains(QStringLiteral("[RealtimePreview] Hiding preview window")));

    // Hidden: nothing follows any more, and processing is refused.
    soniox.setPartialText(QStringLiteral("later"));
    env.advance(50);
    EXPECT_EQ(preview.liveText(), QString());
    preview.switchToProcessing(QStringLiteral("x"), QStringLiteral("y"));
    EXPECT_EQ(preview.frozenText(), QString());
    preview.hide(); // again: harmless

    preview.show(RealtimePreviewMode::command);
    EXPECT_EQ(preview.currentMode(), RealtimePreviewMode::command);
    preview.hide();
}

TEST_F(LivePreviewControllerTest, WithoutACompositorTheWindowIsTheCardAloneInItsPlace)
{
    // No room for a shadow that nothing would show: the card sits where it
    // sits with a compositor, and follows the pointer the same way.
    env.desktop.compositor = false;
    env.desktop.pointerState.position = QPoint(960, 600);
    LiveRealtimePreviewController preview(sources());
    preview.show(RealtimePreviewMode::dictation);
    EXPECT_EQ(preview.window()->geometry(), QRect(760, 430, 400, 140));
    EXPECT_EQ(preview.window()->cardRect(), QRect(0, 0, 400, 140));
    env.desktop.pointerState.position = QPoint(400, 700);
    env.advance(20);
    EXPECT_EQ(preview.window()->pos(), QPoint(200, 530));
    preview.hide();
}

TEST_F(LivePreviewControllerTest, OfflineRecordingShowsTheHintAndFreezesNothing)
{
    LiveRealtimePreviewController preview(sources());
    offline = true;
    soniox.setPartialText(QStringLiteral("stale"));
    preview.show(RealtimePreviewMode::dictation);
    env.advance(0);
    EXPECT_EQ(preview.view()->textView()->text(), L(LocalizedString::overlayOfflineNoRealtime));
    EXPECT_TRUE(preview.view()->counterLabel()->isHidden());
    EXPECT_EQ(preview.view()->accessibleDescription(), L(LocalizedString::previewEmptyAccessibleValue));
    EXPECT_EQ(preview.view()->window()->accessibleName(), QStringLiteral("Živý náhled přepisu")) << "in the interface language";
    EXPECT_EQ(test::englishAccessibleTexts(*preview.view()->window()), QStringList());
    preview.switchToProcessing(QString(), QString());
    EXPECT_EQ(preview.frozenText(), QString());
    preview.switchToProcessing(QStringLiteral("Přepis ze souboru"), QStringLiteral("Formální"));
    EXPECT_EQ(preview.frozenText(), QStringLiteral("Přepis ze souboru"));
    EXPECT_EQ(preview.view()->titleLabel()->text(), L(LocalizedString::realtimeProcessingStyle).arg(QStringLiteral("Formální")));
    preview.hide();
}

TEST_F(LivePreviewControllerTest, TheIconPulsesUnlessMotionIsReduced)
{
    LiveRealtimePreviewController preview(sources());
    preview.show(RealtimePreviewMode::dictation);
    env.advance(250);
    EXPECT_GT(preview.view()->glyph()->scale, 1.0);
    preview.hide();

    env.desktop.reduceMotion = true;
    preview.show(RealtimePreviewMode::dictation);
    env.advance(250);
    EXPECT_EQ(preview.view()->glyph()->scale, 1.0);
    EXPECT_EQ(preview.view()->glyph()->opacity, 1.0);
    preview.hide();
}

TEST_F(LivePreviewControllerTest, ALongTextShowsItsEnd)
{
    LiveRealtimePreviewController preview(sources());
    preview.show(RealtimePreviewMode::dictation);
    QString text;
    for (int i = 0; text.size() < 10000; ++i)
        text += QStringLiteral("slovo%1 ").arg(i);
    text += QStringLiteral("KONEC");
    services.soniox.isStreaming = true;
    soniox.setPartialText(text);
    env.advance(0);
    EXPECT_EQ(preview.view()->counterLabel()->text(), QStringLiteral("%1/10000").arg(text.size()));
    EXPECT_EQ(preview.view()->counterLabel()->palette().color(QPalette::WindowText), FeedbackColors::current().red);
    // The last word is drawn at the bottom of the text block.
    TailTextView* view = preview.view()->textView();
    view->resize(376, 80);
    QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    view->setColor(Qt::black);
    view->render(&image);
    int lowestInk = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(image.pixel(x, y)) < 128)
                lowestInk = y;
        }
    }
    EXPECT_GT(lowestInk, image.height() - 25) << "the end of the text is in view";
    preview.hide();
}

} // namespace
} // namespace parlen
