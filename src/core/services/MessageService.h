#pragma once
// The message feed service. The store only makes sure it exists after start-up.

#include "base/Registry.h"

namespace parlen {

class NullMessageService;

class MessageService {
public:
    using DefaultImplementation = NullMessageService;
    virtual ~MessageService() = default;
    static MessageService& shared() { return Registry<MessageService>::get(); }
    static bool exists() { return Registry<MessageService>::exists(); }
};

class NullMessageService : public MessageService { };

} // namespace parlen
