#pragma once
// Rules that pick a preset for the context the user works in: an application
// rule names an application by its id (on this system the desktop-file id,
// "org.gnome.Evolution"), a website rule names a pattern tested against the
// address of the browser's active tab.
//
// Both are values identified by `id`; equality covers every field. Their JSON
// form is kept in the settings and in backups, their record form is synced.

#include "core/sync/CloudRecord.h"
#include "base/Json.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace parlen {

struct AppPresetRule {
    QUuid id;
    QString appDesktopId; // compared exactly, letter case included
    QString appName;     // shown in the editors and in the switching log
    QUuid presetId;
    bool isEnabled = true;
    std::optional<QDateTime> modifiedAt;

    static inline const QString recordType = QStringLiteral("AppPresetRule");

    AppPresetRule() = default;
    // A rule made by the program: a missing `modifiedAt` becomes now.
    AppPresetRule(QUuid id, QString appDesktopId, QString appName, QUuid presetId, bool isEnabled = true,
                  std::optional<QDateTime> modifiedAt = std::nullopt);
    // A new rule with a new random id.
    static AppPresetRule make(QString appDesktopId, QString appName, QUuid presetId, bool isEnabled = true);

    bool operator==(const AppPresetRule&) const = default;

    // ---- JSON form ----
    // Keys "id", "appBundleId", "appName", "presetId", "isEnabled" and, when
    // the rule has one, "modifiedAt".
    QJsonObject toJson(json::DateFormat dates = json::DateFormat::SecondsSince2001) const;
    // Strict: every key but "modifiedAt" is required with its type; other
    // keys are ignored. Nothing (and the reason in `error`) otherwise.
    static std::optional<AppPresetRule> fromJson(const QJsonValue& value,
                                                 json::DateFormat dates = json::DateFormat::SecondsSince2001,
                                                 QString* error = nullptr);
    static QJsonArray toJsonArray(const QList<AppPresetRule>& rules,
                                  json::DateFormat dates = json::DateFormat::SecondsSince2001);
    // A compact JSON array of the rules, as stored in the settings.
    static QByteArray encodeList(const QList<AppPresetRule>& rules);

    // ---- record form for sync ----
    // "appBundleId", "appName", "presetId" (upper-case UUID text), "isEnabled"
    // (1 or 0), "modifiedAt" (now when the rule has none).
    CloudRecord toRecord(const CloudRecordZone& zone) const;
    // Nothing for a record whose name is not a UUID or whose "appBundleId",
    // "appName" or "presetId" is missing or mistyped. A missing or mistyped
    // "isEnabled" reads as enabled, any integer but 1 as disabled; a missing
    // "modifiedAt" becomes now.
    static std::optional<AppPresetRule> fromRecord(const CloudRecord& record);
};

struct WebPresetRule {
    QUuid id;
    QString urlPattern;  // see `matches`
    QString displayName; // name of the site, shown in the editors and in the switching log
    QUuid presetId;
    bool isEnabled = true;
    std::optional<QDateTime> modifiedAt;

    static inline const QString recordType = QStringLiteral("WebPresetRule");

    WebPresetRule() = default;
    WebPresetRule(QUuid id, QString urlPattern, QString displayName, QUuid presetId, bool isEnabled = true,
                  std::optional<QDateTime> modifiedAt = std::nullopt);
    static WebPresetRule make(QString urlPattern, QString displayName, QUuid presetId, bool isEnabled = true);

    bool operator==(const WebPresetRule&) const = default;

    // Whether `url` is an address this rule is for. Letter case is ignored.
    // A pattern without "*" matches every address that contains it; in a
    // pattern with "*", each "*" stands for any run of characters (none
    // included) and the pattern may match anywhere in the address. Every
    // other character stands for itself: "youtube.com/watch?v=" means the
    // question mark. An empty pattern matches nothing.
    bool matches(const QString& url) const;
    static bool patternMatches(const QString& pattern, const QString& url);

    // ---- JSON form ----
    // Keys "id", "urlPattern", "displayName", "presetId", "isEnabled" and,
    // when the rule has one, "modifiedAt".
    QJsonObject toJson(json::DateFormat dates = json::DateFormat::SecondsSince2001) const;
    static std::optional<WebPresetRule> fromJson(const QJsonValue& value,
                                                 json::DateFormat dates = json::DateFormat::SecondsSince2001,
                                                 QString* error = nullptr);
    static QJsonArray toJsonArray(const QList<WebPresetRule>& rules,
                                  json::DateFormat dates = json::DateFormat::SecondsSince2001);
    static QByteArray encodeList(const QList<WebPresetRule>& rules);

    // ---- record form for sync ----
    // "urlPattern", "displayName", "presetId", "isEnabled", "modifiedAt", read
    // and written as for application rules.
    CloudRecord toRecord(const CloudRecordZone& zone) const;
    static std::optional<WebPresetRule> fromRecord(const CloudRecord& record);
};

size_t qHash(const AppPresetRule& rule, size_t seed = 0);
size_t qHash(const WebPresetRule& rule, size_t seed = 0);

} // namespace parlen
