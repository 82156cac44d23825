#include "core/library/PresetRules.h"

#include "base/Clock.h"
#include "core/sync/EditClock.h"

#include <QHashFunctions>
#include <QJsonDocument>

namespace parlen {

namespace {

// The two rule types differ only in the names of their two texts.
template <typename Rule>
struct RuleKeys;

template <>
struct RuleKeys<AppPresetRule> {
    static QString target() { return QStringLiteral("appBundleId"); }
    static QString name() { return QStringLiteral("appName"); }
    static QString& targetOf(AppPresetRule& rule) { return rule.appDesktopId; }
    static const QString& targetOf(const AppPresetRule& rule) { return rule.appDesktopId; }
    static QString& nameOf(AppPresetRule& rule) { return rule.appName; }
    static const QString& nameOf(const AppPresetRule& rule) { return rule.appName; }
};

template <>
struct RuleKeys<WebPresetRule> {
    static QString target() { return QStringLiteral("urlPattern"); }
    static QString name() { return QStringLiteral("displayName"); }
    static QString& targetOf(WebPresetRule& rule) { return rule.urlPattern; }
    static const QString& targetOf(const WebPresetRule& rule) { return rule.urlPattern; }
    static QString& nameOf(WebPresetRule& rule) { return rule.displayName; }
    static const QString& nameOf(const WebPresetRule& rule) { return rule.displayName; }
};

std::optional<QDateTime> stampedNow(std::optional<QDateTime> modifiedAt)
{
    return modifiedAt ? std::move(modifiedAt) : std::optional<QDateTime>(editTime());
}

template <typename Rule>
QJsonObject ruleToJson(const Rule& rule, json::DateFormat dates)
{
    using Keys = RuleKeys<Rule>;
    json::ObjectWriter writer(dates);
    writer.set(QStringLiteral("id"), rule.id)
        .set(Keys::target(), Keys::targetOf(rule))
        .set(Keys::name(), Keys::nameOf(rule))
        .set(QStringLiteral("presetId"), rule.presetId)
        .set(QStringLiteral("isEnabled"), rule.isEnabled)
        .set(QStringLiteral("modifiedAt"), rule.modifiedAt);
    return writer.object();
}

template <typename Rule>
std::optional<Rule> ruleFromJson(const QJsonValue& value, json::DateFormat dates, QString* error)
{
    using Keys = RuleKeys<Rule>;
    if (!value.isObject()) {
        if (error)
            *error = QStringLiteral("not an object");
        return std::nullopt;
    }
    json::ObjectReader reader(value.toObject(), dates);
    Rule rule;
    rule.id = reader.uuid(QStringLiteral("id"));
    Keys::targetOf(rule) = reader.string(Keys::target());
    Keys::nameOf(rule) = reader.string(Keys::name());
    rule.presetId = reader.uuid(QStringLiteral("presetId"));
    rule.isEnabled = reader.boolean(QStringLiteral("isEnabled"));
    rule.modifiedAt = reader.optDate(QStringLiteral("modifiedAt"));
    if (!reader.ok()) {
        if (error)
            *error = reader.error();
        return std::nullopt;
    }
    return rule;
}

template <typename Rule>
QJsonArray rulesToJsonArray(const QList<Rule>& rules, json::DateFormat dates)
{
    QJsonArray array;
    for (const Rule& rule : rules)
        array.append(ruleToJson(rule, dates));
    return array;
}

template <typename Rule>
CloudRecord ruleToRecord(const Rule& rule, const CloudRecordZone& zone)
{
    using Keys = RuleKeys<Rule>;
    CloudRecord record(Rule::recordType, json::uuidString(rule.id), zone);
    record.setString(Keys::target(), Keys::targetOf(rule));
    record.setString(Keys::name(), Keys::nameOf(rule));
    record.setString(QStringLiteral("presetId"), json::uuidString(rule.presetId));
    record.setInt64(QStringLiteral("isEnabled"), rule.isEnabled ? 1 : 0);
    record.setDate(QStringLiteral("modifiedAt"), rule.modifiedAt.value_or(Clock::shared().now()));
    return record;
}

template <typename Rule>
std::optional<Rule> ruleFromRecord(const CloudRecord& record)
{
    using Keys = RuleKeys<Rule>;
    const std::optional<QUuid> id = json::parseUuid(record.recordName());
    const std::optional<QString> target = record.string(Keys::target());
    const std::optional<QString> name = record.string(Keys::name());
    const std::optional<QString> presetText = record.string(QStringLiteral("presetId"));
    const std::optional<QUuid> presetId = presetText ? json::parseUuid(*presetText) : std::nullopt;
    if (!id || !target || !name || !presetId)
        return std::nullopt;
    const std::optional<qint64> enabled = record.int64(QStringLiteral("isEnabled"));
    return Rule(*id, *target, *name, *presetId, !enabled || *enabled == 1, record.date(QStringLiteral("modifiedAt")));
}

template <typename Rule>
size_t ruleHash(const Rule& rule, size_t seed)
{
    using Keys = RuleKeys<Rule>;
    QtPrivate::QHashCombine combine;
    seed = combine(seed, rule.id);
    seed = combine(seed, Keys::targetOf(rule));
    seed = combine(seed, Keys::nameOf(rule));
    seed = combine(seed, rule.presetId);
    seed = combine(seed, rule.isEnabled);
    seed = combine(seed, rule.modifiedAt.has_value());
    if (rule.modifiedAt)
        seed = combine(seed, rule.modifiedAt->toMSecsSinceEpoch());
    return seed;
}

} // namespace

// ---- application rules ----

AppPresetRule::AppPresetRule(QUuid id, QString appDesktopId, QString appName, QUuid presetId, bool isEnabled,
                             std::optional<QDateTime> modifiedAt)
    : id(id), appDesktopId(std::move(appDesktopId)), appName(std::move(appName)), presetId(presetId),
      isEnabled(isEnabled), modifiedAt(stampedNow(std::move(modifiedAt)))
{
}

AppPresetRule AppPresetRule::make(QString appDesktopId, QString appName, QUuid presetId, bool isEnabled)
{
    return AppPresetRule(QUuid::createUuid(), std::move(appDesktopId), std::move(appName), presetId, isEnabled);
}

QJsonObject AppPresetRule::toJson(json::DateFormat dates) const
{
    return ruleToJson(*this, dates);
}

std::optional<AppPresetRule> AppPresetRule::fromJson(const QJsonValue& value, json::DateFormat dates, QString* error)
{
    return ruleFromJson<AppPresetRule>(value, dates, error);
}

QJsonArray AppPresetRule::toJsonArray(const QList<AppPresetRule>& rules, json::DateFormat dates)
{
    return rulesToJsonArray(rules, dates);
}

QByteArray AppPresetRule::encodeList(const QList<AppPresetRule>& rules)
{
    return QJsonDocument(toJsonArray(rules)).toJson(QJsonDocument::Compact);
}

CloudRecord AppPresetRule::toRecord(const CloudRecordZone& zone) const
{
    return ruleToRecord(*this, zone);
}

std::optional<AppPresetRule> AppPresetRule::fromRecord(const CloudRecord& record)
{
    return ruleFromRecord<AppPresetRule>(record);
}

// ---- website rules ----

WebPresetRule::WebPresetRule(QUuid id, QString urlPattern, QString displayName, QUuid presetId, bool isEnabled,
                             std::optional<QDateTime> modifiedAt)
    : id(id), urlPattern(std::move(urlPattern)), displayName(std::move(displayName)), presetId(presetId),
      isEnabled(isEnabled), modifiedAt(stampedNow(std::move(modifiedAt)))
{
}

WebPresetRule WebPresetRule::make(QString urlPattern, QString displayName, QUuid presetId, bool isEnabled)
{
    return WebPresetRule(QUuid::createUuid(), std::move(urlPattern), std::move(displayName), presetId, isEnabled);
}

bool WebPresetRule::matches(const QString& url) const
{
    return patternMatches(urlPattern, url);
}

bool WebPresetRule::patternMatches(const QString& pattern, const QString& url)
{
    if (pattern.isEmpty())
        return false;
    const QString address = url.toLower();
    // The pieces between the asterisks must appear in order without
    // overlapping; the pattern may begin and end anywhere in the address, so
    // taking each piece at its first place after the previous one decides
    // it. No regular expression is built from the user's text.
    const QStringList pieces = pattern.toLower().split(QLatin1Char('*'));
    qsizetype from = 0;
    for (const QString& piece : pieces) {
        if (piece.isEmpty())
            continue;
        const qsizetype at = address.indexOf(piece, from);
        if (at < 0)
            return false;
        from = at + piece.size();
    }
    return true;
}

QJsonObject WebPresetRule::toJson(json::DateFormat dates) const
{
    return ruleToJson(*this, dates);
}

std::optional<WebPresetRule> WebPresetRule::fromJson(const QJsonValue& value, json::DateFormat dates, QString* error)
{
    return ruleFromJson<WebPresetRule>(value, dates, error);
}

QJsonArray WebPresetRule::toJsonArray(const QList<WebPresetRule>& rules, json::DateFormat dates)
{
    return rulesToJsonArray(rules, dates);
}

QByteArray WebPresetRule::encodeList(const QList<WebPresetRule>& rules)
{
    return QJsonDocument(toJsonArray(rules)).toJson(QJsonDocument::Compact);
}

CloudRecord WebPresetRule::toRecord(const CloudRecordZone& zone) const
{
    return ruleToRecord(*this, zone);
}

std::optional<WebPresetRule> WebPresetRule::fromRecord(const CloudRecord& record)
{
    return ruleFromRecord<WebPresetRule>(record);
}

size_t qHash(const AppPresetRule& rule, size_t seed)
{
    return ruleHash(rule, seed);
}

size_t qHash(const WebPresetRule& rule, size_t seed)
{
    return ruleHash(rule, seed);
}

} // namespace parlen
