// The decoding loop driven by scripted logits: segments and timestamps,
// window seeking, temperature fallback, silence, limits, cancellation and
// the options.
#include "platform/whisper/Decoding.h"

#include "TestModel.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

using namespace parlen::whisper;
using whisper_test::Ids;

namespace {

const Ids ids;
const int kHello = 100, kWorld = 101, kAgain = 102, kLa = 103, kSpace = 220;

int ts(double seconds)
{
    return ids.timestamp(seconds);
}

Vocabulary vocabulary()
{
    auto tokens = whisper_test::testTokens(51865);
    tokens[kHello] = " Hello";
    tokens[kWorld] = " world";
    tokens[kAgain] = " again";
    tokens[kLa] = " la";
    return Vocabulary(51865, std::move(tokens));
}

// What the scripted model is asked for: the logits after the start of
// transcript, or after the prompt and `sampled` tokens of an attempt
// (attempt -1: the first token, shared by all attempts).
struct Step {
    int window = 0;
    int attempt = 0;
    bool startOfTranscript = false;
    std::vector<int> sampled;
};
using Logits = std::map<int, float>; // everything else: 0 for text and specials, -30 for timestamps
using Script = std::function<Logits(const Step&)>;

class ScriptedSource : public LogitsSource {
public:
    explicit ScriptedSource(Script script, int textContext = 448) : m_script(std::move(script)), m_textContext(textContext) { }
    // An English-only model: 51864 tokens, and the prompt is the start of transcript alone.
    static ScriptedSource englishOnly(Script script)
    {
        ScriptedSource source(std::move(script));
        source.m_size = 51864;
        source.m_englishOnly = true;
        return source;
    }

    int vocabularySize() const override { return m_size; }
    int textContextSize() const override { return m_textContext; }

    bool encode(const float* mel, int, const std::atomic<bool>* cancel) override
    {
        windowStarts.push_back(mel[0]);
        ++m_window;
        attempts.push_back(0);
        m_context.clear();
        if (onEncode)
            onEncode(m_window);
        return !(cancel && *cancel);
    }

    bool decode(const int* tokens, int count, int past, float* logits) override
    {
        ++decodeCalls;
        if (past > int(m_context.size()))
            return false;
        m_context.resize(std::size_t(past));
        m_context.insert(m_context.end(), tokens, tokens + count);
        Step step;
        step.window = m_window;
        if (past == 0) {
            step.startOfTranscript = true;
            if (m_englishOnly) {
                prompts.push_back(m_context);
                m_promptLength = 1;
                m_attempt = -1;
            }
        } else {
            if (past == 1 && !m_englishOnly) {
                prompts.push_back(m_context);
                m_promptLength = int(m_context.size());
                m_attempt = -1;
            } else if (past == m_promptLength) {
                ++m_attempt;
                attempts.back() = m_attempt + 1;
            }
            step.attempt = m_attempt;
            step.sampled.assign(m_context.begin() + m_promptLength, m_context.end());
        }
        for (int t = 0; t < m_size; ++t)
            logits[t] = t >= m_size - 1501 ? -30.0f : 0.0f;
        for (const auto& [token, value] : m_script(step))
            logits[token] = value;
        if (onDecode)
            onDecode(decodeCalls);
        return true;
    }

    std::vector<float> windowStarts;     // first mel value of each encoded window
    std::vector<std::vector<int>> prompts; // one per window
    std::vector<int> attempts;           // attempts seen per window (at least 1 once decoding started)
    int decodeCalls = 0;
    std::function<void(int)> onDecode; // with the number of decoder calls so far
    std::function<void(int)> onEncode; // with the window's index

private:
    Script m_script;
    int m_textContext;
    int m_size = 51865;
    bool m_englishOnly = false;
    int m_window = -1;
    int m_attempt = -1;
    int m_promptLength = 0;
    std::vector<int> m_context;
};

// A model sure of each next token of `sequence`, then of the end of text.
Logits follow(const std::vector<int>& sequence, const Step& step, float confidence = 30.0f, int eot = ids.eot())
{
    if (step.startOfTranscript)
        return {};
    const std::size_t i = step.sampled.size();
    return { { i < sequence.size() ? sequence[i] : eot, confidence } };
}

// A spectrogram whose first row holds each frame's index.
LogMel spectrogram(int contentFrames)
{
    LogMel mel;
    mel.nMels = 80;
    mel.contentFrames = contentFrames;
    mel.nFrames = contentFrames + kWindowFrames;
    mel.data.assign(std::size_t(80) * std::size_t(mel.nFrames), 0.0f);
    for (int t = 0; t < mel.nFrames; ++t)
        mel.data[std::size_t(t)] = float(t);
    return mel;
}

DecodeOptions czech()
{
    DecodeOptions options;
    options.language = "cs";
    return options;
}

struct Run {
    Expected<Transcript> result;
    ScriptedSource source;
};

Run run(Script script, int contentFrames, const DecodeOptions& options = czech(), int textContext = 448,
        std::function<void(ScriptedSource&, std::atomic<bool>&)> setUp = {})
{
    Run r { Error {}, ScriptedSource(std::move(script), textContext) };
    std::atomic<bool> cancel { false };
    if (setUp)
        setUp(r.source, cancel);
    r.result = decodeWindows(r.source, vocabulary(), spectrogram(contentFrames), options, &cancel);
    return r;
}

struct Expect {
    std::string text;
    double start, end;
};

void expectSegments(const Transcript& t, const std::vector<Expect>& expected)
{
    ASSERT_EQ(t.segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t.segments[i].text, expected[i].text);
        EXPECT_NEAR(t.segments[i].start, expected[i].start, 1e-9);
        EXPECT_NEAR(t.segments[i].end, expected[i].end, 1e-9);
    }
}

} // namespace

TEST(WhisperDecoding, SplitsAWindowIntoTimestampedSegments)
{
    auto r = run([](const Step& s) { return follow({ ts(0), kHello, kWorld, ts(1.2), ts(1.2), kAgain, ts(2.5) }, s); }, 1000);
    ASSERT_TRUE(r.result) << r.result.error().message;
    ASSERT_NO_FATAL_FAILURE(expectSegments(r.result.value(), { { " Hello world", 0.0, 1.2 }, { " again", 1.2, 2.5 } }));
    EXPECT_EQ(r.result->language, "cs");
    ASSERT_EQ(r.source.prompts.size(), 1u);
    EXPECT_EQ(r.source.prompts[0], (std::vector<int> { ids.sot(), ids.language(24), ids.transcribe() }));
    EXPECT_EQ(r.source.attempts, std::vector<int> { 1 });
    EXPECT_FLOAT_EQ(r.result->segments[0].temperature, 0.0f);
}

TEST(WhisperDecoding, NextWindowStartsAtTheLastCompleteSegment)
{
    // 40 s of audio. The first window ends in the middle of " world"; the
    // second starts at 10 s, where the last complete segment ended.
    auto r = run(
        [](const Step& s) {
            if (s.window == 0)
                return follow({ ts(0), kHello, ts(10), ts(10), kWorld }, s);
            return follow({ ts(0), kWorld, ts(5) }, s);
        },
        4000);
    ASSERT_TRUE(r.result) << r.result.error().message;
    ASSERT_NO_FATAL_FAILURE(expectSegments(r.result.value(), { { " Hello", 0.0, 10.0 }, { " world", 10.0, 15.0 } }));
    EXPECT_EQ(r.source.windowStarts, (std::vector<float> { 0.0f, 1000.0f }));
}

TEST(WhisperDecoding, WindowsAdvanceByThirtySecondsWithoutATimestampPair)
{
    // 65 s: windows at 0, 30 and 60 s; the last covers 5 s.
    auto r = run([](const Step& s) { return follow({ ts(0), s.window == 2 ? kAgain : kHello }, s); }, 6500);
    ASSERT_TRUE(r.result) << r.result.error().message;
    ASSERT_NO_FATAL_FAILURE(expectSegments(r.result.value(), { { " Hello", 0.0, 30.0 }, { " Hello", 30.0, 60.0 }, { " again", 60.0, 65.0 } }));
    EXPECT_EQ(r.source.windowStarts, (std::vector<float> { 0.0f, 3000.0f, 6000.0f }));
}

TEST(WhisperDecoding, FallsBackToHigherTemperatures)
{
    const std::vector<int> repetitive = [] {
        std::vector<int> v = { ts(0) };
        v.insert(v.end(), 40, kLa);
        return v;
    }();
    const std::vector<int> good = { ts(0), kHello, kWorld, ts(1) };
    // A token that wins by `margin` over every other text token: unlikely
    // overall, though at temperatures up to 1 with top-5 sampling a margin of
    // 9 still decides.
    auto weak = [](const std::vector<int>& sequence, const Step& s, std::set<std::size_t> weakAt, float margin) {
        auto logits = follow(sequence, s);
        if (weakAt.count(s.sampled.size()))
            logits.begin()->second = margin;
        return logits;
    };
    std::string la;
    for (int i = 0; i < 40; ++i)
        la += " la";
    std::vector<int> longer = { ts(0), kHello };
    for (int i = 0; i < 10; ++i)
        longer.push_back(1000 + i);
    longer.push_back(ts(2));

    struct Case {
        std::string what;
        Script script;
        float temperature;
        int attempts;
        std::string text;
    };
    const std::vector<Case> cases = {
        { "repeats itself", [&](const Step& s) { return follow(s.attempt <= 0 ? repetitive : good, s); }, 0.2f, 2,
          " Hello world" },
        { "unlikely tokens", [&](const Step& s) { return s.attempt <= 0 ? weak(good, s, { 1, 2 }, 1.0f) : follow(good, s); },
          0.2f, 2, " Hello world" },
        { "unlikely first text token",
          [&](const Step& s) { return s.attempt <= 1 ? weak(longer, s, { 1 }, 9.0f) : follow(good, s); }, 0.4f, 3,
          " Hello world" },
        { "every temperature fails", [&](const Step& s) { return follow(repetitive, s); }, 1.0f, 6, la },
        { "silence is not decoded again",
          [&](const Step& s) { return s.startOfTranscript ? Logits { { ids.noSpeech(), 30.0f } } : follow(repetitive, s); },
          0.0f, 1, la },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = run(c.script, 500);
        ASSERT_TRUE(r.result) << r.result.error().message;
        ASSERT_EQ(r.result->segments.size(), 1u);
        const Segment& segment = r.result->segments[0];
        EXPECT_NEAR(segment.temperature, c.temperature, 1e-6);
        EXPECT_EQ(r.source.attempts, std::vector<int> { c.attempts });
        EXPECT_EQ(segment.text, c.text);
        EXPECT_EQ(segment.compressionRatio > 2.4f, c.text == la);
    }
}

TEST(WhisperDecoding, DropsSilentWindowsOnlyWhenTheTextIsUnlikely)
{
    struct Case {
        std::string what;
        bool noSpeech;
        bool confident;
        bool kept;
    };
    const Case cases[] = {
        { "silent and unlikely", true, false, false },
        { "silent but confident", true, true, true },
        { "speech, unlikely", false, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = run(
            [&](const Step& s) {
                if (s.startOfTranscript)
                    return c.noSpeech && s.window == 0 ? Logits { { ids.noSpeech(), 30.0f } } : Logits {};
                auto logits = follow({ ts(0), kHello, ts(1) }, s);
                if (!c.confident && s.window == 0 && s.attempt <= 0 && s.sampled.size() == 1)
                    logits.begin()->second = 1.0f;
                return logits;
            },
            4000);
        ASSERT_TRUE(r.result) << r.result.error().message;
        // The second window (30 s on) always holds speech.
        const auto& segments = r.result->segments;
        ASSERT_EQ(segments.size(), c.kept ? 2u : 1u);
        EXPECT_NEAR(segments.back().start, 30.0, 1e-9);
        if (c.kept) {
            EXPECT_NEAR(segments.front().noSpeechProb, c.noSpeech ? 1.0 : 0.0, 1e-3);
        }
        EXPECT_EQ(r.source.windowStarts, (std::vector<float> { 0.0f, 3000.0f }));
    }
}

TEST(WhisperDecoding, LimitsTheTokensOfAWindow)
{
    struct Case {
        int sampleLength;
        int textContext;
        std::size_t words;
    };
    const Case cases[] = { { 10, 448, 9 }, { 224, 448, 223 }, { 224, 8, 4 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sampleLength);
        DecodeOptions options = czech();
        options.sampleLength = c.sampleLength;
        options.compressionRatioThreshold.reset();
        auto r = run(
            [](const Step& s) {
                if (s.startOfTranscript)
                    return Logits {};
                return Logits { { s.sampled.empty() ? ts(0) : 1000 + int(s.sampled.size()), 30.0f } };
            },
            500, options, c.textContext);
        ASSERT_TRUE(r.result) << r.result.error().message;
        ASSERT_EQ(r.result->segments.size(), 1u);
        std::string expected;
        for (std::size_t i = 1; i <= c.words; ++i)
            expected += " w" + std::to_string(1000 + i);
        EXPECT_EQ(r.result->segments[0].text, expected);
    }
}

TEST(WhisperDecoding, StopsWhenCancelled)
{
    auto script = [](const Step& s) { return follow({ ts(0), kHello, kWorld, kAgain, ts(3) }, s); };

    // Raised during the decoding of the first window: no further decoder step.
    auto during = run(script, 4000, czech(), 448, [](ScriptedSource& source, std::atomic<bool>& cancel) {
        source.onDecode = [&cancel](int calls) {
            if (calls == 4)
                cancel = true;
        };
    });
    ASSERT_FALSE(during.result);
    EXPECT_EQ(during.result.error().code, ErrorCode::Cancelled);
    EXPECT_EQ(during.source.decodeCalls, 4);

    // Raised while the second window is encoded.
    auto between = run(script, 4000, czech(), 448, [](ScriptedSource& source, std::atomic<bool>& cancel) {
        source.onEncode = [&cancel](int window) {
            if (window == 1)
                cancel = true;
        };
    });
    ASSERT_FALSE(between.result);
    EXPECT_EQ(between.result.error().code, ErrorCode::Cancelled);
    EXPECT_EQ(between.source.windowStarts.size(), 2u);

    auto before = run(script, 4000, czech(), 448, [](ScriptedSource&, std::atomic<bool>& cancel) { cancel = true; });
    ASSERT_FALSE(before.result);
    EXPECT_EQ(before.result.error().code, ErrorCode::Cancelled);
    EXPECT_TRUE(before.source.windowStarts.empty());
}

TEST(WhisperDecoding, KeepsTimestampsInOrderAndNeverSamplesSpecialTokens)
{
    auto r = run(
        [](const Step& s) -> Logits {
            switch (s.sampled.size()) {
            case 0: // text is not allowed first: the best timestamp wins
                return { { kHello, 30 }, { ts(0.4), 20 }, { ts(0.2), 10 } };
            case 1: // special tokens are never sampled, and a lone first timestamp is followed by text
                return { { ids.sot(), 30 }, { ids.language(24), 29 }, { ts(0.6), 28 }, { kHello, 20 } };
            case 2: // timestamps never go back
                return { { ts(0.2), 30 }, { kWorld, 20 } };
            case 3:
                return { { ids.transcribe(), 30 }, { ids.noTimestamps(), 29 }, { ts(1.0), 20 } };
            case 4: // after a closing timestamp: another timestamp or the end, no text
                return { { kAgain, 30 }, { ids.eot(), 10 } };
            default:
                return { { ids.eot(), 30 } };
            }
        },
        500);
    ASSERT_TRUE(r.result) << r.result.error().message;
    ASSERT_NO_FATAL_FAILURE(expectSegments(r.result.value(), { { " Hello world", 0.4, 1.0 } }));
}

TEST(WhisperDecoding, TakesATimestampWhenAllTimestampsOutweighTheBestWord)
{
    // " world" alone beats every single timestamp, but not all of them together.
    auto r = run(
        [](const Step& s) -> Logits {
            if (s.startOfTranscript)
                return {};
            switch (s.sampled.size()) {
            case 0:
                return { { ts(0), 30 } };
            case 1:
                return { { kHello, 30 } };
            case 2: {
                Logits logits = { { kWorld, 5 } };
                for (int t = ts(0.02); t <= ts(30); ++t)
                    logits[t] = 3;
                logits[ts(1.0)] = 3.5;
                return logits;
            }
            default:
                return { { ids.eot(), 30 } };
            }
        },
        500);
    ASSERT_TRUE(r.result) << r.result.error().message;
    ASSERT_NO_FATAL_FAILURE(expectSegments(r.result.value(), { { " Hello", 0.0, 1.0 } }));
}

TEST(WhisperDecoding, ReportsTheAverageLogProbabilityOfTheTokensAndTheEnd)
{
    DecodeOptions options = czech();
    options.logProbThreshold.reset();
    options.firstTokenLogProbThreshold.reset();
    // " Hello" and the end each win by 1 over the 50257 text tokens (50256 others
    // and the end of text, or " Hello"); the first timestamp is certain.
    auto r = run(
        [](const Step& s) -> Logits {
            if (s.startOfTranscript)
                return {};
            switch (s.sampled.size()) {
            case 0:
                return { { ts(0), 30 } };
            case 1:
                return { { kHello, 1 } };
            default:
                return { { ids.eot(), 1 } };
            }
        },
        100, options);
    ASSERT_TRUE(r.result) << r.result.error().message;
    ASSERT_EQ(r.result->segments.size(), 1u);
    const double each = 1.0 - std::log(std::exp(1.0) + 50257.0);
    EXPECT_NEAR(r.result->segments[0].averageLogProb, 2 * each / 3, 1e-5);
}

TEST(WhisperDecoding, WithoutTimestampsGivesOneSegmentPerWindow)
{
    DecodeOptions options = czech();
    options.withoutTimestamps = true;
    auto r = run([](const Step& s) -> Logits {
        if (s.startOfTranscript)
            return {};
        switch (s.sampled.size()) {
        case 0:
            return { { ts(0), 30 }, { kHello, 20 } };
        case 1:
            return { { ts(1), 30 }, { kWorld, 20 } };
        default:
            return { { ids.eot(), 30 } };
        }
    }, 450, options);
    ASSERT_TRUE(r.result) << r.result.error().message;
    ASSERT_NO_FATAL_FAILURE(expectSegments(r.result.value(), { { " Hello world", 0.0, 4.5 } }));
    EXPECT_EQ(r.source.prompts[0],
              (std::vector<int> { ids.sot(), ids.language(24), ids.transcribe(), ids.noTimestamps() }));
}

TEST(WhisperDecoding, DetectsTheLanguageWhenAsked)
{
    for (const std::string language : { "", "auto" }) {
        DecodeOptions options = czech();
        options.language = language;
        auto r = run(
            [](const Step& s) {
                if (s.startOfTranscript)
                    return Logits { { ids.language(39), 15 }, { ids.language(0), 14 } };
                return follow({ ts(0), kHello, ts(1) }, s);
            },
            4000, options);
        ASSERT_TRUE(r.result) << r.result.error().message;
        EXPECT_EQ(r.result->language, "sk");
        ASSERT_EQ(r.source.prompts.size(), 2u);
        EXPECT_EQ(r.source.prompts[1][1], ids.language(39));
    }
}

TEST(WhisperDecoding, EnglishOnlyModelsTakeNoLanguageOrTask)
{
    const Ids english { 51864 };
    auto tokens = whisper_test::testTokens(51864);
    tokens[kHello] = " Hello";
    const Vocabulary vocabulary(51864, std::move(tokens));
    // After the start of transcript the model is asked for the first token at once.
    auto script = [&](const Step& s) -> Logits {
        if (s.startOfTranscript)
            return { { english.timestamp(0), 30 } };
        return follow({ english.timestamp(0), kHello, english.timestamp(1) }, s, 30.0f, english.eot());
    };
    for (const std::string language : { "en", "", "auto" }) {
        SCOPED_TRACE(language);
        auto source = ScriptedSource::englishOnly(script);
        DecodeOptions options = czech();
        options.language = language;
        const auto result = decodeWindows(source, vocabulary, spectrogram(500), options);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->language, "en");
        ASSERT_NO_FATAL_FAILURE(expectSegments(result.value(), { { " Hello", 0.0, 1.0 } }));
        EXPECT_EQ(source.prompts, std::vector<std::vector<int>> { { english.sot() } });
    }
    auto source = ScriptedSource::englishOnly(script);
    const auto czechOnEnglish = decodeWindows(source, vocabulary, spectrogram(500), czech());
    ASSERT_FALSE(czechOnEnglish);
    EXPECT_EQ(czechOnEnglish.error().code, ErrorCode::InvalidOptions);
}

TEST(WhisperDecoding, RefusesOptionsItCannotHonour)
{
    struct Case {
        std::string what;
        std::function<void(DecodeOptions&)> change;
    };
    const std::vector<Case> cases = {
        { "unknown language", [](DecodeOptions& o) { o.language = "xx"; } },
        { "negative temperature", [](DecodeOptions& o) { o.temperature = -0.5f; } },
        { "no tokens", [](DecodeOptions& o) { o.sampleLength = 0; } },
        { "suppressed token outside the vocabulary", [](DecodeOptions& o) { o.suppressTokens = { 60000 }; } },
        { "initial timestamp", [](DecodeOptions& o) { o.maxInitialTimestamp = -1.0f; } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecodeOptions options = czech();
        c.change(options);
        auto r = run([](const Step& s) { return follow({ ts(0) }, s); }, 100, options);
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error().code, ErrorCode::InvalidOptions);
        EXPECT_TRUE(r.source.windowStarts.empty());
    }
}

TEST(WhisperDecoding, AppliesTheSuppressionOptions)
{
    struct Case {
        std::string what;
        std::function<void(DecodeOptions&)> change;
        Logits first; // what the model wants first
        std::string text; // empty: no segment
    };
    const std::vector<Case> cases = {
        { "blank allowed", [](DecodeOptions&) {}, { { kSpace, 30 }, { kHello, 20 } }, "" },
        { "blank suppressed", [](DecodeOptions& o) { o.suppressBlank = true; }, { { kSpace, 30 }, { kHello, 20 } },
          " Hello" },
        { "ending at once allowed", [](DecodeOptions&) {}, { { ids.eot(), 30 }, { kHello, 20 } }, "" },
        { "ending at once suppressed", [](DecodeOptions& o) { o.suppressBlank = true; },
          { { ids.eot(), 30 }, { kHello, 20 } }, " Hello" },
        { "listed token", [](DecodeOptions& o) { o.suppressTokens = { kHello }; }, { { kHello, 30 }, { kWorld, 20 } },
          " world" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecodeOptions options = czech();
        options.withoutTimestamps = true;
        c.change(options);
        auto r = run(
            [&](const Step& s) -> Logits {
                if (s.startOfTranscript)
                    return {};
                return s.sampled.empty() ? c.first : Logits { { ids.eot(), 30 } };
            },
            100, options);
        ASSERT_TRUE(r.result) << r.result.error().message;
        if (c.text.empty()) {
            EXPECT_TRUE(r.result->segments.empty());
        } else {
            ASSERT_EQ(r.result->segments.size(), 1u);
            EXPECT_EQ(r.result->segments[0].text, c.text);
        }
    }
}

TEST(WhisperDecoding, LimitsTheFirstTimestamp)
{
    for (const std::optional<float> limit : { std::optional<float>(), std::optional<float>(1.0f) }) {
        SCOPED_TRACE(limit.value_or(-1));
        DecodeOptions options = czech();
        options.maxInitialTimestamp = limit;
        auto r = run(
            [](const Step& s) -> Logits {
                if (s.startOfTranscript)
                    return {};
                switch (s.sampled.size()) {
                case 0:
                    return { { ts(5), 30 }, { ts(1.2), 26 }, { ts(0.5), 24 } };
                case 1:
                    return { { kHello, 30 } };
                case 2:
                    return { { ts(6), 30 } };
                default:
                    return { { ids.eot(), 30 } };
                }
            },
            1000, options);
        ASSERT_TRUE(r.result) << r.result.error().message;
        ASSERT_NO_FATAL_FAILURE(expectSegments(r.result.value(), { { " Hello", limit ? 0.5 : 5.0, 6.0 } }));
    }
}

TEST(WhisperDecoding, SamplesAmongTheTopKAboveTemperatureZero)
{
    DecodeOptions options = czech();
    options.withoutTimestamps = true;
    options.temperature = 1.0f;
    options.temperatureFallbackCount = 0;
    options.compressionRatioThreshold.reset();
    options.logProbThreshold.reset();
    options.firstTokenLogProbThreshold.reset();
    options.sampleLength = 200;
    options.seed = 7;
    auto r = run(
        [](const Step& s) -> Logits {
            if (s.startOfTranscript)
                return {};
            Logits logits;
            for (int i = 0; i < 7; ++i)
                logits[2000 + i] = 20.0f - 0.1f * float(i);
            return logits;
        },
        100, options);
    ASSERT_TRUE(r.result) << r.result.error().message;
    ASSERT_EQ(r.result->segments.size(), 1u);
    std::set<std::string> words;
    std::string text = r.result->segments[0].text;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t next = text.find(' ', at + 1);
        words.insert(text.substr(at, next - at));
        at = next == std::string::npos ? text.size() : next;
    }
    EXPECT_GE(words.size(), 3u);
    for (const auto& word : words)
        EXPECT_TRUE(word >= " w2000" && word <= " w2004") << word;
}

TEST(WhisperDecoding, CompressionRatioMeasuresRepetition)
{
    std::string repeated;
    for (int i = 0; i < 40; ++i)
        repeated += " la";
    EXPECT_GT(compressionRatio(repeated), 5.0f);
    EXPECT_LT(compressionRatio(" Dobrý den, toto je zkouška diktování."), 1.5f);
    EXPECT_EQ(compressionRatio(""), 0.0f);
}
