#pragma once
// The X11 key injector for tests on a real X server (with-xvfb.sh), with a
// moment of the test's own right before the paste keys and a count of the
// chords it sent.

#include "platform/X11KeyInjector.h"

#include <functional>
#include <optional>

namespace parlen::test {

class KeysWithAMomentBefore : public X11KeyInjector {
public:
    // The paste's last look at the modifier keys: the program handles
    // nothing between it and the paste keys.
    std::optional<bool> modifiersHeld() override
    {
        std::optional<bool> held = X11KeyInjector::modifiersHeld();
        if (!held.value_or(false) && justBeforeTheKeys) {
            const std::function<void()> moment = std::move(justBeforeTheKeys);
            justBeforeTheKeys = nullptr;
            moment();
            held = X11KeyInjector::modifiersHeld();
        }
        return held;
    }
    // Runs once, right before the next paste keys.
    std::function<void()> justBeforeTheKeys;
    int chords = 0;

protected:
    bool sendChord(SyntheticKey key, KeyModifiers modifiers) override
    {
        ++chords;
        return X11KeyInjector::sendChord(key, modifiers);
    }
};

} // namespace parlen::test
