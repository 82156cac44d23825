// The rule lists: loading, saving with sync queueing, editing, and the
// default rules made when nothing is stored.
#include "processing/AppContextService.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/store/AppState.h"
#include "core/store/StoredList.h"
#include "core/sync/CloudSyncEngine.h"
#include "core/sync/EditClock.h"

#include <algorithm>

namespace parlen {

namespace {

const QString tag = QStringLiteral("[AppContextService]");

struct DefaultRule {
    const char* target; // application id or address pattern
    const char* name;
    LocalizedString preset;
};

// Chat programs write with the formatting preset, mail programs with the
// e-mail preset.
const QList<DefaultRule>& defaultAppRuleTable()
{
    using S = LocalizedString;
    static const QList<DefaultRule> table {
        { "org.telegram.desktop", "Telegram", S::presetFormattingName },
        { "signal-desktop", "Signal", S::presetFormattingName },
        { "com.github.eneshecan.WhatsAppForLinux", "WhatsApp", S::presetFormattingName },
        { "thunderbird", "Thunderbird", S::presetEmailName },
        { "org.mozilla.Thunderbird", "Thunderbird", S::presetEmailName },
        { "org.gnome.Evolution", "Evolution", S::presetEmailName },
    };
    return table;
}

// Chat assistants get the plain transcription (the assistant does the
// rewriting), web mail the e-mail preset, web chat the formatting preset.
const QList<DefaultRule>& defaultWebRuleTable()
{
    using S = LocalizedString;
    static const QList<DefaultRule> table {
        { "chatgpt.com", "ChatGPT", S::presetTranscriptionName },
        { "claude.ai", "Claude", S::presetTranscriptionName },
        { "gemini.google.com", "Gemini", S::presetTranscriptionName },
        { "copilot.microsoft.com", "Microsoft Copilot", S::presetTranscriptionName },
        { "mail.google.com", "Gmail", S::presetEmailName },
        { "messenger.com", "Messenger", S::presetFormattingName },
    };
    return table;
}

// The first preset with the interface-language name of `key`.
std::optional<QUuid> presetNamed(LocalizedString key)
{
    const QString name = LocalizationManager::shared().text(key);
    for (const Preset& preset : AppState::shared().presets()) {
        if (preset.name == name)
            return preset.id;
    }
    return std::nullopt;
}

template <typename Rule>
QList<QUuid> idsOf(const QList<Rule>& rules)
{
    QList<QUuid> ids;
    ids.reserve(rules.size());
    for (const Rule& rule : rules)
        ids << rule.id;
    return ids;
}

// Removes the rules `replaces` picks; returns the ids of those that are not `rule` itself.
template <typename Rule, typename Predicate>
QList<QUuid> removeReplaced(QList<Rule>& rules, const Rule& rule, Predicate replaces)
{
    QList<QUuid> removed;
    rules.removeIf([&](const Rule& existing) {
        if (!replaces(existing))
            return false;
        if (existing.id != rule.id && !removed.contains(existing.id))
            removed << existing.id;
        return true;
    });
    return removed;
}

// An edit: the rule's stamp is kept when it is later than the copy it replaces, else it is stamped after that copy.
template <typename Rule>
bool replaceById(QList<Rule>& rules, const Rule& rule)
{
    for (Rule& existing : rules) {
        if (existing.id == rule.id) {
            const std::optional<QDateTime> held = existing.modifiedAt;
            existing = rule;
            existing.modifiedAt = EditClock::shared().laterThan(rule.modifiedAt, held);
            return true;
        }
    }
    return false;
}

QString targetOf(const AppPresetRule& rule)
{
    return rule.appDesktopId; // application ids are compared exactly
}

QString targetOf(const WebPresetRule& rule)
{
    return rule.urlPattern.toLower();
}

QString nameOf(const AppPresetRule& rule)
{
    return rule.appName;
}

QString nameOf(const WebPresetRule& rule)
{
    return rule.displayName;
}

// Whether `rule` is one of the default rules (its target and name are a row
// of `table`), whichever device made it.
template <typename Rule>
bool isDefaultRule(const Rule& rule, const QList<DefaultRule>& table)
{
    return std::any_of(table.begin(), table.end(), [&](const DefaultRule& row) {
        return targetOf(rule).compare(QString::fromUtf8(row.target), Qt::CaseInsensitive) == 0
            && nameOf(rule) == QString::fromUtf8(row.name);
    });
}

// Each device makes the default rules with ids of its own, so two devices
// meeting through sync bring every default twice. A rule is dropped from the
// list only when another one stays that does the same: the same target,
// preset and switch; or, for a default rule, the same default (the one whose
// preset exists here is kept, else the first). Nothing is deleted from the
// cloud: each device keeps its own copy.
template <typename Rule>
QList<Rule> withoutDuplicates(QList<Rule> rules, const QList<DefaultRule>& table)
{
    const QList<Preset>& presets = AppState::shared().presets();
    const auto presetExists = [&](const QUuid& id) {
        return std::any_of(presets.begin(), presets.end(), [&](const Preset& preset) { return preset.id == id; });
    };
    QList<Rule> kept;
    for (const Rule& rule : rules) {
        const auto same = std::find_if(kept.begin(), kept.end(), [&](const Rule& other) {
            if (targetOf(other) != targetOf(rule))
                return false;
            if (other.presetId == rule.presetId && other.isEnabled == rule.isEnabled)
                return true;
            return isDefaultRule(other, table) && isDefaultRule(rule, table) && nameOf(other) == nameOf(rule);
        });
        if (same == kept.end()) {
            kept.append(rule);
            continue;
        }
        // Of one default twice, the copy that points at a preset of this device stays.
        if (!presetExists(same->presetId) && presetExists(rule.presetId))
            *same = rule;
        log(tag + QStringLiteral(" Shown once: a second rule for ") + nameOf(rule));
    }
    return kept;
}

template <typename Rule>
std::optional<QList<Rule>> readRules(const QString& key, const QString& what)
{
    const storedLists::StoredList<Rule> stored = storedLists::readList<Rule>(
        key, what,
        [](const QJsonValue& element, QString* error) {
            return Rule::fromJson(element, json::DateFormat::SecondsSince2001, error);
        },
        tag);
    if (!stored.stored || !stored.readable)
        return std::nullopt;
    return stored.items;
}

} // namespace

// ---- loading and saving ----

void AppContextService::loadAppRules()
{
    if (auto rules = readRules<AppPresetRule>(appRulesKey, QStringLiteral("application rule"))) {
        setRules(std::move(*rules));
        return;
    }
    defaultAppRules();
}

void AppContextService::loadWebRules()
{
    if (auto rules = readRules<WebPresetRule>(webRulesKey, QStringLiteral("website rule"))) {
        setWebRules(std::move(*rules));
        return;
    }
    defaultWebRules();
}

void AppContextService::saveAppRules(bool syncToCloud)
{
    storedLists::writeList(appRulesKey, AppPresetRule::encodeList(m_rules));
    if (syncToCloud)
        CloudSyncEngine::shared().queueSaves(idsOf(m_rules), AppPresetRule::recordType);
}

void AppContextService::saveWebRules(bool syncToCloud)
{
    storedLists::writeList(webRulesKey, WebPresetRule::encodeList(m_webRules));
    if (syncToCloud)
        CloudSyncEngine::shared().queueSaves(idsOf(m_webRules), WebPresetRule::recordType);
}

void AppContextService::setRules(QList<AppPresetRule> rules)
{
    m_rules = withoutDuplicates(std::move(rules), defaultAppRuleTable());
    emit rulesChanged();
}

void AppContextService::setWebRules(QList<WebPresetRule> rules)
{
    m_webRules = withoutDuplicates(std::move(rules), defaultWebRuleTable());
    emit webRulesChanged();
}

// ---- editing ----

void AppContextService::addAppRule(const AppPresetRule& rule)
{
    const AppPresetRule added = rule; // `rule` may be an element of the list
    const QList<QUuid> replaced
        = removeReplaced(m_rules, added, [&](const AppPresetRule& r) { return r.appDesktopId == added.appDesktopId; });
    m_rules.append(added);
    emit rulesChanged();
    // The replaced rules go from the other devices too, so they cannot come back.
    if (!replaced.isEmpty())
        CloudSyncEngine::shared().queueDeletions(replaced, AppPresetRule::recordType);
    saveAppRules(true);
}

void AppContextService::addWebRule(const WebPresetRule& rule)
{
    const WebPresetRule added = rule;
    const QString pattern = added.urlPattern.toLower();
    const QList<QUuid> replaced
        = removeReplaced(m_webRules, added, [&](const WebPresetRule& r) { return r.urlPattern.toLower() == pattern; });
    m_webRules.append(added);
    emit webRulesChanged();
    if (!replaced.isEmpty())
        CloudSyncEngine::shared().queueDeletions(replaced, WebPresetRule::recordType);
    saveWebRules(true);
}

void AppContextService::updateAppRule(const AppPresetRule& rule)
{
    if (!replaceById(m_rules, AppPresetRule(rule)))
        return;
    emit rulesChanged();
    saveAppRules(true);
}

void AppContextService::updateWebRule(const WebPresetRule& rule)
{
    if (!replaceById(m_webRules, WebPresetRule(rule)))
        return;
    emit webRulesChanged();
    saveWebRules(true);
}

void AppContextService::deleteAppRule(const AppPresetRule& rule)
{
    const QUuid id = rule.id;
    if (m_rules.removeIf([&](const AppPresetRule& r) { return r.id == id; }) > 0)
        emit rulesChanged();
    CloudSyncEngine::shared().queueDeletions({ id }, AppPresetRule::recordType);
    saveAppRules(false);
}

void AppContextService::deleteWebRule(const WebPresetRule& rule)
{
    const QUuid id = rule.id;
    if (m_webRules.removeIf([&](const WebPresetRule& r) { return r.id == id; }) > 0)
        emit webRulesChanged();
    CloudSyncEngine::shared().queueDeletions({ id }, WebPresetRule::recordType);
    saveWebRules(false);
}

// ---- defaults ----

void AppContextService::defaultAppRules()
{
    QList<AppPresetRule> rules = m_rules;
    for (const DefaultRule& row : defaultAppRuleTable()) {
        if (const auto presetId = presetNamed(row.preset))
            rules << AppPresetRule::make(QString::fromUtf8(row.target), QString::fromUtf8(row.name), *presetId);
    }
    setRules(std::move(rules));
    saveAppRules(true);
}

void AppContextService::defaultWebRules()
{
    QList<WebPresetRule> rules = m_webRules;
    for (const DefaultRule& row : defaultWebRuleTable()) {
        if (const auto presetId = presetNamed(row.preset))
            rules << WebPresetRule::make(QString::fromUtf8(row.target), QString::fromUtf8(row.name), *presetId);
    }
    setWebRules(std::move(rules));
    saveWebRules(true);
}

} // namespace parlen
