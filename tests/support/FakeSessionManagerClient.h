#pragma once
// A session manager client whose session the test ends.

#include "platform/SessionManagerClient.h"

namespace parlen::test {

class FakeSessionManagerClient : public SessionManagerClient {
public:
    bool isConnected() const override { return connected; }
    // The manager asks the program to end (a logout).
    void endTheSession() { emit endRequested(); }

    bool connected = true;
};

} // namespace parlen::test
