// A backup file chosen for import: read or refused; what is read writes back
// to a file that reads again.
#include "FuzzSupport.h"

#include "sync/backup/BackupDocument.h"

using namespace parlen;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    FullBackupData document;
    auto encoded = backup::encode(document);
    fuzz::writeSeeds({ { "empty.parlen", encoded ? encoded.value() : QByteArray("{}") },
                       { "minimal.json", R"({"version":"1.0","presets":[],"dictionary":[],"textExpansions":[]})" } });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto decoded = backup::decode(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (decoded) {
        const auto encoded = backup::encode(decoded.value());
        if (!encoded || !backup::decode(encoded.value()))
            std::abort();
    }
    return 0;
}
