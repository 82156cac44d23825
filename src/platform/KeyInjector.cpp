#include "platform/KeyInjector.h"

namespace parlen {

bool KeyInjector::tap(SyntheticKey key, KeyModifiers modifiers)
{
    if (key == SyntheticKey::c && modifiers.testFlag(KeyModifier::control)) {
        const TargetWindow focused = Workspace::shared().activeWindow();
        if (!focused.isValid() || focused.isTerminal())
            return false;
    }
    return sendChord(key, modifiers);
}

KeyModifiers KeyInjector::pasteModifiers(const TargetWindow& target)
{
    if (target.isTerminal())
        return KeyModifier::control | KeyModifier::shift;
    return KeyModifier::control;
}

} // namespace parlen
