// The interface string tables (resources/strings/*.json), as the localization
// reads a table file.
#include "FuzzSupport.h"

#include "core/localization/LocalizationManager.h"

#include <QFile>

using namespace parlen;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    QFile czech(QStringLiteral(":/strings/cs.json"));
    fuzz::writeSeeds({ { "cs.json", czech.open(QIODevice::ReadOnly) ? czech.readAll() : QByteArray("{\"ok\": \"OK\"}") },
                       { "small.json", "{\"ok\": \"OK\", \"bad\": 1}" } });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QString error;
    LocalizationManager::parseTable(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)), &error);
    return 0;
}
