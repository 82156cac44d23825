#pragma once
// Keeps the sync engine's state across launches in the settings store, as the
// JSON bytes of `SyncEngineState` under "cloudkit_sync_engine_state". A value
// that does not read back is left in place (the next save replaces it) and
// the engine starts as a new device.

#include "sync/SyncEngine.h"

namespace parlen {

class SyncMetadataStore {
public:
    static inline const QString stateKey = QStringLiteral("cloudkit_sync_engine_state");

    std::optional<SyncEngineState> load() const;
    void save(const QByteArray& serialization) const;
    void reset() const;
    // True when a state is stored, readable or not.
    bool hasSavedState() const;
};

} // namespace parlen
