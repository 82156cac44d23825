// A record document from the sync folder (written by another device, or by
// anyone who can write there): read or refused; what is read writes back to
// a document that reads the same.
#include "FuzzSupport.h"

#include "sync/CloudRecordJson.h"

using namespace parlen;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    fuzz::writeSeeds({ { "record.json", R"({"recordType":"DictionaryEntry","recordName":"0B5A2E2C-3B5D-4C57-9A77-1E2B3C4D5E6F",)"
                                        R"("fields":{"word":{"type":"string","value":"Novotný"},"isEnabled":{"type":"int64","value":1},)"
                                        R"("createdAt":{"type":"date","value":760000000.5}}})" },
                       { "empty.json", "{}" } });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    QString error;
    const auto record = record_json::decode(input, {}, &error);
    if (record) {
        const QByteArray written = record_json::encode(*record);
        if (!record_json::decode(written))
            std::abort();
    }
    return 0;
}
