#pragma once
// Synthetic keys through the XTest extension on the program's own X connection.

#include "base/Clock.h"
#include "platform/KeyInjector.h"

#include <QSet>

namespace parlen {

class X11KeyInjector : public KeyInjector {
public:
    bool isAvailable() override;
    std::optional<bool> modifiersHeld() override;
    bool typeText(const QString& text) override;

    // How long characters typed on scratch keys keep their keys.
    static constexpr Milliseconds scratchKeyLifetime { 2000 };

protected:
    bool sendChord(SyntheticKey key, KeyModifiers modifiers) override;

private:
    // Keycodes given characters the layout lacks, emptied by `m_clearScratch`.
    QSet<quint8> m_scratchKeys;
    ScopedTimer m_clearScratch;
};

} // namespace parlen
