#include "transcription/OpenAIRealtimeTranscript.h"

#include <gtest/gtest.h>

#include <functional>

using namespace parlen;

namespace {

struct Case {
    const char* name;
    std::function<void(OpenAIRealtimeTranscript&)> events;
    QString display;
    QString accumulated;
    QString final;
};

} // namespace

TEST(OpenAIRealtimeTranscript, AssemblesSegmentsFromTheEvents)
{
    const Case cases[] = {
        { "speech start and deltas",
          [](auto& t) { t.speechStarted(); t.appendDelta(u"Hel"_qs); t.appendDelta(u"lo"_qs); },
          u"...Hello"_qs, u""_qs, u"Hello"_qs },
        { "earlier accepted text",
          [](auto& t) { t.accept(u"a"_qs, u"Dobrý den."_qs); t.speechStarted(); t.appendDelta(u"Hel"_qs); t.appendDelta(u"lo"_qs); },
          u"Dobrý den. ...Hello"_qs, u"Dobrý den."_qs, u"Dobrý den. Hello"_qs },
        { "the completed transcript replaces the segment",
          [](auto& t) { t.speechStarted(); t.appendDelta(u"Helo"_qs); t.accept(u"a"_qs, u"Hello."_qs); },
          u"Hello."_qs, u"Hello."_qs, u"Hello."_qs },
        { "a placeholder alone never reaches the final text",
          [](auto& t) { t.accept(u"a"_qs, u"Ahoj"_qs); t.speechStarted(); },
          u"Ahoj ..."_qs, u"Ahoj"_qs, u"Ahoj"_qs },
        { "deltas without a speech start (no turn detection)",
          [](auto& t) { t.appendDelta(u"Jedna "_qs); t.appendDelta(u"dva"_qs); },
          u"Jedna dva"_qs, u""_qs, u"Jedna dva"_qs },
        { "a dropped segment",
          [](auto& t) { t.accept(u"a"_qs, u"Ahoj"_qs); t.speechStarted(); t.appendDelta(u"Titulky"_qs); t.dropCurrentSegment(); },
          u"Ahoj"_qs, u"Ahoj"_qs, u"Ahoj"_qs },
        { "transcripts arriving out of order keep the order of the audio",
          [](auto& t) {
              t.committed(u"a"_qs, QString());
              t.committed(u"b"_qs, u"a"_qs);
              t.accept(u"b"_qs, u"druhá"_qs);
              t.accept(u"a"_qs, u"první"_qs);
          },
          u"první druhá"_qs, u"první druhá"_qs, u"první druhá"_qs },
        { "a turn that never completes leaves no gap",
          [](auto& t) {
              t.committed(u"a"_qs, QString());
              t.committed(u"b"_qs, u"a"_qs);
              t.accept(u"b"_qs, u"dvě"_qs);
          },
          u"dvě"_qs, u"dvě"_qs, u"dvě"_qs },
        { "white space around the segment is trimmed from the final text",
          [](auto& t) { t.appendDelta(u"  hi  "_qs); },
          u"  hi  "_qs, u""_qs, u"hi"_qs },
    };
    for (const Case& c : cases) {
        OpenAIRealtimeTranscript transcript;
        c.events(transcript);
        EXPECT_EQ(transcript.displayText(), c.display) << c.name;
        EXPECT_EQ(transcript.accumulatedText(), c.accumulated) << c.name;
        EXPECT_EQ(transcript.finalText(), c.final) << c.name;
    }
}

TEST(OpenAIRealtimeTranscript, ClearEmptiesEverything)
{
    OpenAIRealtimeTranscript transcript;
    transcript.accept(u"a"_qs, u"Ahoj"_qs);
    transcript.speechStarted();
    transcript.clear();
    EXPECT_EQ(transcript.displayText(), QString());
    EXPECT_EQ(transcript.finalText(), QString());
}
