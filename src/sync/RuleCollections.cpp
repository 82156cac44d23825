// The preset rules of the automatic-preset service as synced lists: the
// application rules, then the website rules. A merged or deleted rule is
// written at once (the rule lists are not debounced) and never queued again.
#include "sync/SyncedCollection.h"

#include "processing/AppContextService.h"

namespace parlen {

SyncedCollections makeRuleCollections()
{
    SyncedCollections collections;

    collections.push_back(std::make_unique<ListCollection<AppPresetRule>>(ListCollection<AppPresetRule>::Access {
        .recordType = AppPresetRule::recordType,
        .items = [] () -> const QList<AppPresetRule>& { return AppContextService::shared().rules(); },
        .setItems = [](QList<AppPresetRule> rules) { AppContextService::shared().setRules(std::move(rules)); },
        .save = [] { AppContextService::shared().saveAppRules(false); },
        .toRecord = plainRecord<AppPresetRule>,
        .fromRecord = AppPresetRule::fromRecord,
        .uploads = [](const AppPresetRule&) { return true; },
        .placeNew = {},
        .keepDeviceFields = {},
        .addedLine = [](const AppPresetRule& r) { return QStringLiteral("[CloudSync] Added app rule from cloud: ") + r.appName; },
        .updatedLine = [](const AppPresetRule& r) {
            return QStringLiteral("[CloudSync] Updated app rule: ") + r.appName + QStringLiteral(" (cloud wins)");
        },
        .deletedLine = QStringLiteral("[CloudSync] Deleted app rule from cloud: "),
    }));

    collections.push_back(std::make_unique<ListCollection<WebPresetRule>>(ListCollection<WebPresetRule>::Access {
        .recordType = WebPresetRule::recordType,
        .items = [] () -> const QList<WebPresetRule>& { return AppContextService::shared().webRules(); },
        .setItems = [](QList<WebPresetRule> rules) { AppContextService::shared().setWebRules(std::move(rules)); },
        .save = [] { AppContextService::shared().saveWebRules(false); },
        .toRecord = plainRecord<WebPresetRule>,
        .fromRecord = WebPresetRule::fromRecord,
        .uploads = [](const WebPresetRule&) { return true; },
        .placeNew = {},
        .keepDeviceFields = {},
        .addedLine = [](const WebPresetRule& r) { return QStringLiteral("[CloudSync] Added web rule from cloud: ") + r.displayName; },
        .updatedLine = [](const WebPresetRule& r) {
            return QStringLiteral("[CloudSync] Updated web rule: ") + r.displayName + QStringLiteral(" (cloud wins)");
        },
        .deletedLine = QStringLiteral("[CloudSync] Deleted web rule from cloud: "),
    }));

    return collections;
}

SyncedCollections makeSyncedCollections()
{
    SyncedCollections collections = makeStoreCollections();
    for (auto& collection : makeRuleCollections())
        collections.push_back(std::move(collection));
    return collections;
}

} // namespace parlen
