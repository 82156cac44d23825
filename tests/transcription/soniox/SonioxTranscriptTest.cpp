#include "transcription/soniox/SonioxTranscript.h"

#include "core/text/TextUnits.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace parlen;

namespace {

SonioxToken token(const QString& text, bool isFinal, SonioxTranslationStatus status = SonioxTranslationStatus::none)
{
    return SonioxToken { text, isFinal, isFinal ? 1.0 : 0.7, status };
}

TEST(SonioxTranscript, FinalTokensStayAndNonFinalOnesAreReplaced)
{
    SonioxTranscript transcript;
    transcript.apply({ token(u" Dob"_qs, true), token(u"rý"_qs, true), token(u" den"_qs, false) });
    EXPECT_EQ(transcript.currentText(false), u"Dobrý den"_qs);
    transcript.apply({ token(u" dne"_qs, false) });
    EXPECT_EQ(transcript.currentText(false), u"Dobrý dne"_qs);
    // An empty message clears the guesses.
    transcript.apply({});
    EXPECT_EQ(transcript.currentText(false), u"Dobrý"_qs);
    EXPECT_EQ(transcript.tokenCount(), 2);
}

TEST(SonioxTranscript, MarkersStayInTheTokensButNotInTheText)
{
    SonioxTranscript transcript;
    transcript.apply({ token(u"Ahoj"_qs, true), token(u"<end>"_qs, true), token(u"<fin>"_qs, true) });
    EXPECT_EQ(transcript.currentText(false), u"Ahoj"_qs);
    EXPECT_EQ(transcript.allTokens().size(), 3);
}

TEST(SonioxTranscript, TranslationModeShowsTheTranslationByTheServiceStatusNotByTheLetters)
{
    SonioxTranscript transcript;
    transcript.apply({
        token(u" Děkuji"_qs, true, SonioxTranslationStatus::original),
        token(u" Thank you"_qs, true, SonioxTranslationStatus::translation),
        token(u" Žilina"_qs, true, SonioxTranslationStatus::translation), // a name the translation keeps
        token(u" OK"_qs, true, SonioxTranslationStatus::none),
    });
    EXPECT_EQ(transcript.currentText(true), u"Thank you Žilina OK"_qs);
    // Without translation every token counts: Czech and Slovak letters are ordinary text.
    EXPECT_EQ(transcript.currentText(false), u"Děkuji Thank you Žilina OK"_qs);
}

TEST(SonioxTranscript, JoinFixesRepairWholeWordsOnly)
{
    struct Case {
        const char16_t* input;
        const char16_t* expected;
    };
    const Case cases[] = {
        { u"teď ka to", u"teďka to" },
        { u"Je to ně co.", u"Je to něco." },
        { u"teď kom", u"teďkom" },
        { u"teraz ka", u"terazka" },
        { u"nie čo", u"niečo" },
        // Not inside longer words.
        { u"teď kam", u"teď kam" },
        { u"jedně co", u"jedně co" },
        { u"ně coby", u"ně coby" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(SonioxTranscript::applyJoinFixes(QString::fromUtf16(c.input)), QString::fromUtf16(c.expected));
}

TEST(SonioxTranscript, TextBuiltAsTokensComeIsTheRepairedWholeText)
{
    // Long enough that most of it is repaired once and kept; split words
    // everywhere, also across the tokens and at the end of what is kept.
    const QStringList words { u" teď"_qs, u" ka"_qs, u" ně"_qs, u" co"_qs, u"."_qs, u" teď"_qs, u" kom"_qs, u","_qs,
                              u" jedně"_qs, u" co"_qs, u"by"_qs, u" nie"_qs, u" čo"_qs, u"\n"_qs, u" "_qs, u" é"_qs, u"\u0301"_qs };
    SonioxTranscript transcript;
    quint32 seed = 7;
    for (int i = 0; i < 3000; ++i) {
        seed = seed * 1103515245u + 12345u;
        const QString& word = words[int((seed >> 16) % quint32(words.size()))];
        const bool guess = (seed >> 8) % 4 == 0;
        transcript.apply({ token(word, true), token(u" ně"_qs, guess) });
        if (i % 97 == 0 || i > 2990)
            ASSERT_EQ(transcript.repairedText(false), SonioxTranscript::applyJoinFixes(transcript.currentText(false))) << i;
    }
    transcript.apply({ token(u" co"_qs, false) });
    EXPECT_EQ(transcript.repairedText(false), SonioxTranscript::applyJoinFixes(transcript.currentText(false)));
}

TEST(SonioxTranscript, AHeldTranscriptTakesNothingMore)
{
    SonioxTranscript transcript;
    transcript.apply({ token(u"Ahoj"_qs, true), token(u" sv"_qs, false) });
    transcript.hold();
    transcript.apply({ token(u" světe"_qs, true) });
    transcript.apply({});
    EXPECT_EQ(transcript.currentText(false), u"Ahoj sv"_qs);
    EXPECT_EQ(transcript.tokenCount(), 2);
    transcript.clear();
    transcript.apply({ token(u"Znovu"_qs, true) });
    EXPECT_EQ(transcript.currentText(false), u"Znovu"_qs);
}

TEST(SonioxTranscript, NonLatinTokensAreDropped)
{
    using Verdict = SonioxTranscript::ScriptCheck::Verdict;
    struct Case {
        const char16_t* text;
        Verdict verdict;
    };
    const Case cases[] = {
        { u"при", Verdict::nonLatin },
        { u"abпр", Verdict::keep }, // a share of exactly one half
        { u"aпр", Verdict::mostlyNonLatin },
        { u"12,5 %", Verdict::keep },
        { u"你好", Verdict::nonLatin },
        { u"Việt", Verdict::keep },
        { u"  ", Verdict::keep },
        { u"<unk>", Verdict::keep },
        { u"", Verdict::keep },
        { u" žluťoučký", Verdict::keep },
    };
    for (const Case& c : cases)
        EXPECT_EQ(SonioxTranscript::checkScript(QString::fromUtf16(c.text)).verdict, c.verdict) << QString::fromUtf16(c.text).toStdString();

    test::LogCapture logs;
    SonioxTranscript transcript;
    transcript.apply({ token(u"Ahoj"_qs, true), token(u" при"_qs, true), token(u" aпр"_qs, false) });
    EXPECT_EQ(transcript.currentText(false), u"Ahoj"_qs);
    EXPECT_TRUE(logs.contains(u"[SonioxService] 🚫 Filtering out non-Latin token (4 chars)"_qs));
    EXPECT_TRUE(logs.contains(u"[SonioxService] 🚫 Filtering out mostly non-Latin token (4 chars, latin: 1, non-latin: 2)"_qs));
}

TEST(SonioxTranscript, CapCountsCharactersAsTheUserSeesThem)
{
    bool reached = false;
    const QString exactly = QString(SonioxTranscript::characterCap, u'a');
    EXPECT_EQ(SonioxTranscript::capped(exactly, &reached), exactly);
    EXPECT_TRUE(reached);

    EXPECT_EQ(SonioxTranscript::capped(QString(9999, u'a'), &reached).size(), 9999);
    EXPECT_FALSE(reached);

    // Combining marks and emoji are one character each; the cut never splits them.
    QString decorated;
    for (int i = 0; i < 10500; ++i)
        decorated += (i % 2) ? u"e\u0301"_qs : u"👍"_qs;
    const QString cut = SonioxTranscript::capped(decorated, &reached);
    EXPECT_TRUE(reached);
    EXPECT_EQ(text::characterCount(cut), SonioxTranscript::characterCap);
    EXPECT_TRUE(decorated.startsWith(cut));
}

} // namespace
