#include "core/text/CodePoints.h"

#include <gtest/gtest.h>

using namespace parlen;

namespace {

QString fromUcs4(std::u32string_view text)
{
    return QString::fromUcs4(text.data(), text.size());
}

std::string printable(const QString& text)
{
    std::string out;
    for (const text::CodePoint& point : text::codePoints(text))
        out += point.value < 0x80
            ? std::string(1, char(point.value))
            : QStringLiteral("<U+%1>").arg(uint(point.value), 4, 16, QLatin1Char('0')).toUpper().toStdString();
    return out;
}

// Every default ignorable code point (and the interlinear annotation
// characters) inside a word is taken out, whether emoji are kept or not: the
// first, the last and one inside of each of the property's ranges. (The
// joiner and non-joiner, which spell words between letters, are below.)
TEST(CodePoints, EveryInvisibleCharacterIsTakenOutOfAWord)
{
    const std::u32string invisible = {
        0x00AD,  0x034F,  0x061C,  0x115F,  0x1160,  0x17B4,  0x17B5,  0x180B,  0x180E,  0x180F,  0x200B,  0x200E,  0x200F,
        0x202A,  0x202C,  0x202E,  0x2060,  0x2061,  0x2064,  0x2065,  0x2066,  0x2069,  0x206A,  0x206F,  0x3164,  0xFE00,
        0xFE0E,  0xFE0F,  0xFEFF,  0xFFA0,  0xFFF0,  0xFFF8,  0xFFF9,  0xFFFA,  0xFFFB,  0x1BCA0, 0x1BCA3, 0x1D173, 0x1D17A,
        0xE0000, 0xE0001, 0xE0020, 0xE0041, 0xE0067, 0xE007E, 0xE007F, 0xE0080, 0xE0100, 0xE01EF, 0xE0FFF,
    };
    for (const char32_t c : invisible) {
        const QString word = QStringLiteral("Dvo") + fromUcs4(std::u32string(1, c)) + QString::fromUtf8("řák");
        EXPECT_TRUE(text::isInvisibleFormatCharacter(c)) << printable(word);
        EXPECT_EQ(text::withoutInvisibleFormatCharacters(word), QString::fromUtf8("Dvořák")) << printable(word);
        EXPECT_EQ(text::withoutInvisibleFormatCharacters(word, true), QString::fromUtf8("Dvořák")) << printable(word);
    }
    // Their neighbours show something and stay.
    for (const char32_t c : { 0x00AC, 0x00AE, 0x034E, 0x0350, 0x180A, 0x2010, 0x2070, 0x20E3, 0x3165, 0xFE10, 0xFFFC, 0xFFFD,
                              0x1D172, 0x1D17B, 0xDFFFF, 0xE1000 }) {
        EXPECT_FALSE(text::isInvisibleFormatCharacter(c)) << std::hex << uint(c);
        const QString word = QStringLiteral("a") + fromUcs4(std::u32string(1, c));
        EXPECT_EQ(text::withoutInvisibleFormatCharacters(word), word) << printable(word);
    }
}

// What is part of an emoji stays in an expansion's text: the joiner between
// two emoji, the presentation selector after one or in a keycap, and the tags
// of a subdivision flag. Anywhere else they go, and with them every tag
// character that could carry hidden text.
TEST(CodePoints, EmojiSequencesKeepTheirJoinersSelectorsAndFlagTags)
{
    const std::u32string england = { 0x1F3F4, 0xE0067, 0xE0062, 0xE0065, 0xE006E, 0xE0067, 0xE007F };
    struct Case {
        std::u32string text;
        std::u32string withEmoji;
        std::u32string plain;
    };
    const Case cases[] = {
        { U"👩\u200D💻", U"👩\u200D💻", U"👩💻" },
        { U"🧑🏽\u200D🚀", U"🧑🏽\u200D🚀", U"🧑🏽🚀" },
        { U"❤\uFE0F", U"❤\uFE0F", U"❤" },
        { U"❤\uFE0F\u200D🔥", U"❤\uFE0F\u200D🔥", U"❤🔥" },
        { U"🏳\uFE0F\u200D🌈", U"🏳\uFE0F\u200D🌈", U"🏳🌈" },
        { U"☎\uFE0E", U"☎\uFE0E", U"☎" },
        { U"#\uFE0F\u20E3 1\uFE0F\u20E3", U"#\uFE0F\u20E3 1\uFE0F\u20E3", U"#\u20E3 1\u20E3" },
        { england + U"!", england + U"!", U"🏴!" },
        { england + england, england + england, U"🏴🏴" },
        // Not part of an emoji.
        { U"Jan\u200D Novák", U"Jan Novák", U"Jan Novák" },
        { U"a\u200D💻 💻\u200D, \u200D💻", U"a💻 💻, 💻", U"a💻 💻, 💻" },
        { U"a\uFE0F 1\uFE0F ❤\uFE0F\uFE0F", U"a 1 ❤\uFE0F", U"a 1 ❤" },
        // Judged by what stays: a word joiner inside is no part of the emoji.
        { U"👩\u2060\u200D💻", U"👩\u200D💻", U"👩💻" },
        // Tags only after a black flag, only letters and digits, three to seven of them, then the cancel tag.
        { U"A\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", U"A", U"A" },
        { U"🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067", U"🏴", U"🏴" },
        { U"🏴\U000E0047\U000E0042\U000E0045\U000E004E\U000E0047\U000E007F", U"🏴", U"🏴" },
        { U"🏴\U000E0067\U000E0062\U000E007F", U"🏴", U"🏴" },
        { U"🏴\U000E0075\U000E0073\U000E0063\U000E0061\U000E007F", U"🏴\U000E0075\U000E0073\U000E0063\U000E0061\U000E007F",
          U"🏴" },
        { U"🏴\U000E0061\U000E0062\U000E0063\U000E0064\U000E0065\U000E0066\U000E0067\U000E0068\U000E007F", U"🏴", U"🏴" },
        { U"🏴\U000E0020\U000E0068\U000E0069\U000E0064\U000E007F", U"🏴", U"🏴" },
        { U"Ahoj\U000E0001\U000E0069\U000E0067\U000E006E\U000E006F\U000E0072\U000E0065", U"Ahoj", U"Ahoj" },
    };
    for (const Case& c : cases) {
        const QString text = fromUcs4(c.text);
        EXPECT_EQ(printable(text::withoutInvisibleFormatCharacters(text, true)), printable(fromUcs4(c.withEmoji)))
            << printable(text);
        EXPECT_EQ(printable(text::withoutInvisibleFormatCharacters(text)), printable(fromUcs4(c.plain))) << printable(text);
    }
}

// A joiner or non-joiner between letters and marks (a virama among them) is
// part of a word's spelling, as is one after a virama at a word's end (a
// Malayalam chillu): it stays, whether emoji are kept or not. One that joins
// nothing goes, and the other invisible characters go around it.
TEST(CodePoints, JoinersInsideAWordAreSpelling)
{
    struct Case {
        std::u32string text;
        std::u32string cleaned;
    };
    const Case cases[] = {
        // Persian: "I want", "books", "I don't know".
        { U"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645", U"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645" },
        { U"\u06A9\u062A\u0627\u0628\u200C\u0647\u0627", U"\u06A9\u062A\u0627\u0628\u200C\u0647\u0627" },
        { U"\u0646\u0645\u06CC\u200C\u062F\u0627\u0646\u0645", U"\u0646\u0645\u06CC\u200C\u062F\u0627\u0646\u0645" },
        // Sinhala "Sri", Malayalam "he" (a chillu at the word's end, also before a space and a full stop).
        { U"\u0DC1\u0DCA\u200D\u0DBB\u0DD3", U"\u0DC1\u0DCA\u200D\u0DBB\u0DD3" },
        { U"\u0D05\u0D35\u0D28\u0D4D\u200D", U"\u0D05\u0D35\u0D28\u0D4D\u200D" },
        { U"\u0D05\u0D35\u0D28\u0D4D\u200D \u0D05\u0D35\u0D28\u0D4D\u200D.",
          U"\u0D05\u0D35\u0D28\u0D4D\u200D \u0D05\u0D35\u0D28\u0D4D\u200D." },
        // Marathi "other's", Hindi "ksha", Bengali "RAB", German without a ligature.
        { U"\u0926\u0941\u0938\u0930\u094D\u200D\u092F\u093E", U"\u0926\u0941\u0938\u0930\u094D\u200D\u092F\u093E" },
        { U"\u0915\u094D\u200D\u0937", U"\u0915\u094D\u200D\u0937" },
        { U"\u09B0\u200D\u09CD\u09AF\u09BE\u09AC", U"\u09B0\u200D\u09CD\u09AF\u09BE\u09AC" },
        { U"Auf\u200Clage", U"Auf\u200Clage" },
        // The other invisible characters of a word still go.
        { U"\u200F\u06A9\u062A\u0627\u0628\u200C\u0647\u0627\u200E\u00AD", U"\u06A9\u062A\u0627\u0628\u200C\u0647\u0627" },
        // At a word's edge.
        { U"\u200C\u06A9\u062A\u0627\u0628", U"\u06A9\u062A\u0627\u0628" },
        { U"\u06A9\u062A\u0627\u0628\u200C", U"\u06A9\u062A\u0627\u0628" },
        { U"\u200Dslovo\u200D", U"slovo" },
        // Beside a space or a punctuation mark.
        { U"\u06A9\u062A\u0627\u0628 \u200C\u0647\u0627", U"\u06A9\u062A\u0627\u0628 \u0647\u0627" },
        { U"\u06A9\u062A\u0627\u0628\u200C \u0647\u0627", U"\u06A9\u062A\u0627\u0628 \u0647\u0627" },
        { U"ano\u200D, ne.\u200Cano", U"ano, ne.ano" },
        // Doubled, or beside another invisible character.
        { U"\u0645\u06CC\u200C\u200C\u062E", U"\u0645\u06CC\u062E" },
        { U"\u0915\u094D\u200D\u200D\u0937", U"\u0915\u094D\u0937" },
        { U"\u0D28\u0D4D\u200D\u200D", U"\u0D28\u0D4D" },
        { U"Auf\u2060\u200Clage Auf\u200C\uFE0Flage", U"Auflage Auflage" },
        // Beside a digit, a symbol or an emoji.
        { U"a\u200D1 1\u200Ca \u0915\u094D\u200D1 a\u200D\u2122", U"a1 1a \u0915\u094D1 a\u2122" },
    };
    for (const Case& c : cases) {
        const QString text = fromUcs4(c.text);
        EXPECT_EQ(printable(text::withoutInvisibleFormatCharacters(text)), printable(fromUcs4(c.cleaned))) << printable(text);
        EXPECT_EQ(printable(text::withoutInvisibleFormatCharacters(text, true)), printable(fromUcs4(c.cleaned)))
            << printable(text);
    }
}

} // namespace
