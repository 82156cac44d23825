// The history file: the sealed box around it, and the JSON list of records
// inside. What is read must write and read back the same.
#include "FuzzSupport.h"

#include "core/history/HistoryJson.h"
#include "platform/Crypto.h"

#include <cstdlib>

using namespace parlen;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    DictationRecord record;
    record.date = QDateTime(QDate(2025, 3, 1), QTime(12, 0, 1, 250), Qt::UTC);
    record.originalText = QStringLiteral("Dobrý den, \"píšu\" 👍🏽\n");
    record.processedText = QStringLiteral("Dobrý den.");
    record.presetName = QStringLiteral("E-mail");
    record.durationSeconds = 4.125;
    record.wordCount = 3;
    record.characterCount = 17;
    record.audioFileName = QStringLiteral("dictation.m4a");
    record.modifiedAt = record.date;
    fuzz::writeSeeds({ { "records.json", history_json::encode({ record, DictationRecord() }) }, { "empty.json", "[]" } });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    static const QByteArray key(32, '\x5a');
    crypto::openAesGcm(key, input);

    const auto decoded = history_json::decode(input, QStringLiteral("[Fuzz]"));
    if (decoded) {
        const auto again = history_json::decode(history_json::encode(decoded->records), QStringLiteral("[Fuzz]"));
        if (!again || again->skipped != 0 || again->records != decoded->records)
            std::abort();
    }
    return 0;
}
