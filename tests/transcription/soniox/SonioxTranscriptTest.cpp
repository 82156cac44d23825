#include "transcription/soniox/SonioxTranscript.h"

#include "core/text/TextUnits.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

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

// The repairs as five regular expression passes over the whole text, one per
// split word: what the repairs gave before they became one pass.
QString joinFixesByPasses(const QString& text)
{
    static const auto fixes = [] {
        QList<std::pair<QRegularExpression, QString>> compiled;
        const std::pair<const char16_t*, const char16_t*> pairs[] = {
            { u"teď ka", u"teďka" },     { u"ně co", u"něco" },   { u"teď kom", u"teďkom" },
            { u"teraz ka", u"terazka" }, { u"nie čo", u"niečo" },
        };
        for (const auto& [split, joined] : pairs) {
            const QString pattern = QStringLiteral("(?<![\\p{L}\\p{M}\\p{N}])%1(?![\\p{L}\\p{M}\\p{N}])")
                                        .arg(QRegularExpression::escape(QString::fromUtf16(split)));
            compiled.append(
                { QRegularExpression(pattern, QRegularExpression::UseUnicodePropertiesOption), QString::fromUtf16(joined) });
        }
        return compiled;
    }();
    QString result = text;
    for (const auto& [pattern, joined] : fixes)
        result.replace(pattern, joined);
    return result;
}

// The one pass gives what the five passes gave: on the texts people dictate,
// on every neighbour a split word can have, and on long random texts of them.
TEST(SonioxTranscript, JoinFixesInOnePassGiveWhatTheFivePassesGave)
{
    // Separated by "|".
    QStringList texts = QString::fromUtf16(u"| |ně|ně | co|ně co|teď ka|teď kom|teraz ka|nie čo|Teď ka to|TEĎ KA|"
                                           u"teď  ka|teď\u00A0ka|teď\tka|teď\nka|Jedu teď ka do Brna a ně co si koupím.|"
                                           u"Potřebuju ně co, teď kom a nie čo.|teraz ka teraz ka ně co ně co|"
                                           u"ně ně co co|teď teď ka ka|ně co ně co ně co|Máš ně co? Teď ka ne. teď ka!|"
                                           u"„ně co“ (teď ka) [nie čo] {teraz ka}|"
                                           u"jedně co teď kam ně coby nie čoby xteď ka teď kax|"
                                           u"ně co1 1ně co ně co_ _ně co|ne\u030C co ně\u0301 co ně co\u0301|"
                                           u"𝐀ně co ně co𝐀 😀ně co ně co😀|ně co\U0001D400 \U0001D400ně co|"
                                           u"ně co\u200D \u200Dně co|Dobrý den,\nně co\nteď ka\n")
                            .split(u'|');
    // Every split word between every kind of neighbour.
    const QStringList splits { u"teď ka"_qs, u"ně co"_qs, u"teď kom"_qs, u"teraz ka"_qs, u"nie čo"_qs };
    const QStringList neighbours = QString::fromUtf16(u"| |a|7|\u0301|,|-|\n|😀|𝐀|ž|\u00A0|_|'").split(u'|');
    for (const QString& split : splits)
        for (const QString& before : neighbours)
            for (const QString& after : neighbours)
                texts << before + split + after;
    // Long texts of words, halves and neighbours in random order.
    QStringList pieces = splits + neighbours;
    for (const QString& split : splits)
        pieces << split.section(u' ', 0, 0) << split.section(u' ', 1);
    pieces << u"teďka"_qs << u"něco"_qs << u"kam"_qs << u"coby"_qs << u"jedně"_qs << u"Dobrý"_qs;
    quint32 seed = 11;
    for (int n = 0; n < 300; ++n) {
        QString text;
        for (int i = 0; i < 60; ++i) {
            seed = seed * 1103515245u + 12345u;
            text += pieces[int((seed >> 16) % quint32(pieces.size()))];
            if ((seed >> 8) % 3 == 0)
                text += u' ';
        }
        texts << text;
    }
    int repaired = 0;
    for (const QString& text : std::as_const(texts)) {
        const QString expected = joinFixesByPasses(text);
        EXPECT_EQ(SonioxTranscript::applyJoinFixes(text), expected) << text.toStdString();
        repaired += expected != text;
    }
    EXPECT_GT(repaired, 300) << "the texts hold repairs to make";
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
        if (i % 97 == 0 || i > 2990) {
            ASSERT_EQ(transcript.repairedText(false), SonioxTranscript::applyJoinFixes(transcript.currentText(false))) << i;
        }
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
