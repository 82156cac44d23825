#include "transcription/SpeculativeCorrections.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace parlen;

namespace {

DictionaryEntry word(const char* text, bool enabled = true)
{
    DictionaryEntry e;
    e.word = QString::fromUtf8(text);
    e.isEnabled = enabled;
    return e;
}

TextExpansion trigger(const char* phrase, bool enabled = true)
{
    TextExpansion e;
    e.triggerPhrase = QString::fromUtf8(phrase);
    e.isEnabled = enabled;
    return e;
}

using Map = QHash<QString, QString>;

TEST(SpeculativeCorrections, BuildsTheMapFromEnabledWordsAndTriggers)
{
    struct Case {
        QList<DictionaryEntry> dictionary;
        QList<TextExpansion> expansions;
        Map expected;
    };
    const Case cases[] = {
        { { word("Žilina") }, {}, { { u"zilina"_qs, u"Žilina"_qs }, { u"žilina"_qs, u"Žilina"_qs } } },
        { { word("čaj") }, {}, { { u"caj"_qs, u"čaj"_qs } } },
        { { word("kolo") }, {}, {} },
        { { word("Nová Ves") }, {}, { { u"nova ves"_qs, u"Nová Ves"_qs }, { u"nová ves"_qs, u"Nová Ves"_qs } } },
        { { word("Zurich"), word("Zürich") }, {}, { { u"zurich"_qs, u"Zürich"_qs }, { u"zürich"_qs, u"Zürich"_qs } } },
        { {}, { trigger("pozdrav  Petře") }, { { u"petre"_qs, u"Petře"_qs } } },
        { { word("Petre") }, { trigger("pozdrav Petře") }, { { u"petre"_qs, u"Petre"_qs } } },
        { { word("Žilina", false) }, { trigger("Petře", false) }, {} },
    };
    for (const Case& c : cases) {
        SpeculativeCorrections corrections(QStringLiteral("[SonioxService]"));
        corrections.load(c.dictionary, c.expansions);
        EXPECT_EQ(corrections.map(), c.expected);
    }
}

TEST(SpeculativeCorrections, AppliesWholeWordsKeepingPunctuation)
{
    SpeculativeCorrections corrections(QStringLiteral("[SonioxService]"));
    corrections.load({ word("Žilina"), word("čaj"), word("Nová Ves") }, {});
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        { "V zilina, prosím.", "V Žilina, prosím." },
        { "Caj a ZILINA", "čaj a Žilina" },
        { "(zilina)", "(Žilina)" },
        { "«zilina»!", "«Žilina»!" },
        { "nova ves", "nova ves" },
        { "bez\toprav  tady", "bez\toprav  tady" },
        { "zilina\tcaj  x", "Žilina čaj  x" },
        { "zilinská", "zilinská" },
        { "", "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(corrections.apply(QString::fromUtf8(c.input)).toStdString(), c.expected) << c.input;
}

TEST(SpeculativeCorrections, LogsWithTheOwnersTag)
{
    test::LogCapture logs;
    SpeculativeCorrections corrections(QStringLiteral("[OpenAIRealtimeTranscription]"));
    corrections.load({ word("Žilina") }, {});
    corrections.apply(QStringLiteral("zilina zilina"));
    corrections.apply(QStringLiteral("nic"));
    EXPECT_EQ(logs.messages(), (QStringList { QStringLiteral("[OpenAIRealtimeTranscription] 🔧 Loaded 2 speculative corrections"),
                                              QStringLiteral("[OpenAIRealtimeTranscription] 🔧 Applied 2 speculative correction(s)") }));
    logs.clear();
    SpeculativeCorrections empty(QStringLiteral("[SonioxService]"));
    empty.load({ word("kolo") }, {});
    EXPECT_EQ(empty.apply(QStringLiteral("kolo")), QStringLiteral("kolo"));
    EXPECT_TRUE(logs.messages().isEmpty());
}

} // namespace
