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
    // Shift+Insert, where the primary selection is pasted.
    if (pastesPrimarySelection(target))
        return KeyModifier::shift;
    return target.terminalFamily() == TerminalFamily::clipboardPaste ? KeyModifier::control | KeyModifier::shift
                                                                     : KeyModifier::control;
}

SyntheticKey KeyInjector::pasteKey(const TargetWindow& target)
{
    return pastesPrimarySelection(target) ? SyntheticKey::insert : SyntheticKey::v;
}

bool KeyInjector::pastesPrimarySelection(const TargetWindow& target)
{
    return pastesEitherSelection(target) || target.terminalFamily() == TerminalFamily::xterm;
}

bool KeyInjector::pastesEitherSelection(const TargetWindow& target)
{
    return !target.isProgramKnown() || target.pastesWithoutControlV();
}

} // namespace parlen
