#pragma once
// Automatic preset switching by application and website. Making the service
// (its first `shared()`) loads its rules and starts following the frontmost
// window. The preset-rules subsystem implements it and registers it; until
// then nothing switches.

#include "base/Registry.h"

namespace parlen {

class NullAppContextService;

class AppContextService {
public:
    using DefaultImplementation = NullAppContextService;
    virtual ~AppContextService() = default;
    static AppContextService& shared() { return Registry<AppContextService>::get(); }
};

class NullAppContextService : public AppContextService { };

} // namespace parlen
