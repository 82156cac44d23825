// A WebDAV server's PROPFIND answer (the sync folder listings): any bytes are
// read as a listing or refused, never cut short.
#include "FuzzSupport.h"

#include "platform/WebDavCloudDatabase.h"

using namespace parlen;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    fuzz::writeSeeds({ { "listing.xml", R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:lp1="DAV:">
<D:response><D:href>/dav/ParlenData/Preset/</D:href><D:propstat><D:prop><lp1:resourcetype><D:collection/></lp1:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
<D:response><D:href>/dav/ParlenData/Preset/A%2DB.json</D:href><D:propstat><D:prop><lp1:getetag>"1-2"</lp1:getetag><lp1:resourcetype/></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
<D:response><D:href>/dav/ParlenData/Preset/gone.json</D:href><D:status>HTTP/1.1 404 Not Found</D:status></D:response>
</D:multistatus>)" },
                       { "empty.xml", R"(<D:multistatus xmlns:D="DAV:"/>)" } });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto members = WebDavCloudDatabase::parseMultistatus(input, QStringLiteral("/dav/ParlenData/Preset/"), 1000);
    if (members && members->size() > 1000)
        std::abort();
    if (members) {
        for (const auto& member : *members) {
            if (member.name.isEmpty() || member.name.contains(QLatin1Char('/')))
                std::abort();
        }
    }
    return 0;
}
