#pragma once
// Synthetic keys through the XTest extension on the program's own X connection.

#include "base/Clock.h"
#include "platform/KeyInjector.h"

#include <QSet>

#include <memory>

namespace parlen {

class X11KeyInjector : public KeyInjector {
public:
    bool isAvailable() override;
    std::optional<bool> modifiersHeld() override;
    QCoro::Task<TypedText> typeText(QString text) override;

    // How long characters typed on scratch keys keep their keys.
    static constexpr Milliseconds scratchKeyLifetime { 2000 };
    // Between two batches of characters on scratch keys (more characters
    // outside the layout than there are free keycodes): time for the programs
    // to handle the keys of one batch before the keys change.
    static constexpr Milliseconds scratchBatchPause { 250 };

protected:
    bool sendChord(SyntheticKey key, KeyModifiers modifiers) override;

private:
    // Keycodes given characters the layout lacks, emptied by `m_clearScratch`.
    QSet<quint8> m_scratchKeys;
    ScopedTimer m_clearScratch;
    // Expires with the injector: typing that waits between batches stops then.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace parlen
