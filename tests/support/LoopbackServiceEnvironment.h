#pragma once
// What a test of a client of the outside services sets up around it: settings
// and keyring in memory, a quiet shell, a virtual clock and the app state, all
// installed for the test's lifetime, plus a loopback HTTP server and a capture
// of the log. A fixture derives from it beside ::testing::Test and calls
//
//   ASSERT_NO_FATAL_FAILURE(serveOpenAIFromLoopback());
//
// in its SetUp to send the OpenAI requests to `server`.

#include "core/store/AppState.h"
#include "base/Clock.h"
#include "base/Registry.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "platform/HttpTransfer.h"

#include "support/FakeHttpServer.h"
#include "support/LogCapture.h"
#include "support/QuietShell.h"

#include <gtest/gtest.h>

namespace parlen::test {

class LoopbackServiceEnvironment {
protected:
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    MemorySecretStore secrets;
    ScopedInstall<SecretStore> installSecrets { secrets };
    QuietShell shell;
    ScopedInstall<AppShell> installShell { shell };
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    AppState state;
    ScopedInstall<AppState> installState { state };
    FakeHttpServer server;
    LogCapture logs;

    // Fails when the server is not listening; otherwise makes it the OpenAI host.
    void serveOpenAIFromLoopback()
    {
        ASSERT_TRUE(server.isListening());
        defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey), server.baseUrl().toString());
    }
};

} // namespace parlen::test
