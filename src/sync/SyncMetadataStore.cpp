#include "sync/SyncMetadataStore.h"

#include "base/Log.h"
#include "platform/SettingsStore.h"

namespace parlen {

namespace {

std::optional<QByteArray> storedBytes()
{
    const auto value = SettingsStore::shared().value(SyncMetadataStore::stateKey);
    if (!value || (value->typeId() != QMetaType::QByteArray && value->typeId() != QMetaType::QString))
        return std::nullopt;
    return value->typeId() == QMetaType::QByteArray ? value->toByteArray() : value->toString().toUtf8();
}

} // namespace

std::optional<SyncEngineState> SyncMetadataStore::load() const
{
    const auto data = storedBytes();
    if (!data) {
        log(QStringLiteral("[SyncMetadata] No saved sync engine state"));
        return std::nullopt;
    }
    QString error;
    auto state = SyncEngineState::fromJson(*data, &error);
    if (!state) {
        log(QStringLiteral("[SyncMetadata] Failed to load sync engine state: ") + error);
        return std::nullopt;
    }
    log(QStringLiteral("[SyncMetadata] Loaded sync engine state"));
    return state;
}

void SyncMetadataStore::save(const QByteArray& serialization) const
{
    if (serialization.isEmpty()) {
        log(QStringLiteral("[SyncMetadata] Failed to save sync engine state: the state is empty"));
        return;
    }
    SettingsStore::shared().setValue(stateKey, serialization);
    log(QStringLiteral("[SyncMetadata] Saved sync engine state (%1 bytes)").arg(serialization.size()));
}

void SyncMetadataStore::reset() const
{
    SettingsStore::shared().remove(stateKey);
    log(QStringLiteral("[SyncMetadata] Reset all sync metadata"));
}

bool SyncMetadataStore::hasSavedState() const
{
    return storedBytes().has_value();
}

} // namespace parlen
