#pragma once
// Synthetic keys through the XTest extension on the program's own X connection.

#include "platform/KeyInjector.h"

namespace parlen {

class X11KeyInjector : public KeyInjector {
public:
    bool isAvailable() override;

protected:
    bool sendChord(SyntheticKey key, KeyModifiers modifiers) override;
};

} // namespace parlen
