// Messages from the two streaming speech services, and a stream of them into
// the realtime transcript: read or refused, whatever a server sends.
#include "FuzzSupport.h"

#include "transcription/OpenAIRealtimeProtocol.h"
#include "transcription/OpenAIRealtimeTranscript.h"
#include "transcription/soniox/SonioxProtocol.h"

using namespace parlen;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    fuzz::writeSeeds({
        { "openai-completed.json", R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"item_1","transcript":"Dobrý den."})" },
        { "openai-committed.json", R"({"type":"input_audio_buffer.committed","item_id":"item_2","previous_item_id":"item_1"})" },
        { "openai-error.json", R"({"type":"error","error":{"message":"x","event_id":"e1"}})" },
        { "soniox-tokens.json", R"({"tokens":[{"text":"Ahoj","is_final":true,"translation_status":"original"},{"text":"<fin>","is_final":true}],"final_audio_proc_ms":100})" },
        { "soniox-error.json", R"({"error_code":400,"error_message":"bad model"})" },
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    soniox::parseServerMessage(input);

    // The input as one event, then as lines of events into one transcript.
    OpenAIRealtimeTranscript transcript;
    for (const QByteArray& line : input.split('\n')) {
        const auto event = openai_realtime::parseServerEvent(line);
        if (!event)
            continue;
        if (event->type == QLatin1String("input_audio_buffer.committed"))
            transcript.committed(event->itemId, event->previousItemId);
        else if (event->delta)
            transcript.appendDelta(*event->delta);
        else if (event->transcript)
            transcript.accept(event->itemId, *event->transcript);
        else
            transcript.speechStarted();
    }
    transcript.finalText();
    return 0;
}
