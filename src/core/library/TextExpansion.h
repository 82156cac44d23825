#pragma once
// A spoken trigger phrase and the text it expands to. The text may hold
// placeholders for the current date and time (Czech names of months and days)
// and for the clipboard, filled in at the moment of use.

#include "core/sync/CloudRecord.h"
#include "base/Json.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <QUuid>

#include <optional>

namespace parlen {

struct TextExpansion {
    QUuid id = QUuid::createUuid();
    QString triggerPhrase;
    QString expandedText;
    bool isEnabled = true;
    QString note;
    bool isDefault = false;
    // Which default the expansion was made from: "date", "time", "datetime" or
    // "clipboard"; absent on the user's own expansions.
    std::optional<QString> defaultKey;
    std::optional<QDateTime> modifiedAt;

    static inline const QString recordType = QStringLiteral("TextExpansion");

    TextExpansion() = default;
    // A missing `modifiedAt` becomes the current time.
    TextExpansion(QUuid id, QString triggerPhrase, QString expandedText, bool isEnabled = true, QString note = {},
                  bool isDefault = false, std::optional<QString> defaultKey = std::nullopt,
                  std::optional<QDateTime> modifiedAt = std::nullopt);

    bool operator==(const TextExpansion&) const = default;

    // `expandedText` with every placeholder filled in: the date and time
    // placeholders first ({datum}, {date}, {čas}, {time}, {datetime}, {rok},
    // {měsíc}, {den}, … in any letter case), all with the same instant, then
    // {clipboard}, {schránka} and {schranka} with the clipboard's text. The
    // clipboard is read only when the text holds one of those placeholders.
    QString expandPlaceholders() const;
    // The same with the instant and the clipboard's text given (any thread);
    // `clipboard` is called only when the text holds a clipboard placeholder.
    QString expandPlaceholders(const QDateTime& localNow, const std::function<QString()>& clipboard) const;

    // True when `text` holds one of the three clipboard placeholders, in any letter case.
    static bool containsClipboardPlaceholder(const QString& text);

    // ---- JSON form ----
    QJsonObject toJson(json::DateFormat dates = json::DateFormat::SecondsSince2001) const;
    // Fails (with the reason in `error`) on a missing or mistyped "id",
    // "triggerPhrase" or "expandedText", or a mistyped optional value.
    static std::optional<TextExpansion> fromJson(const QJsonValue& value,
                                                 json::DateFormat dates = json::DateFormat::SecondsSince2001,
                                                 QString* error = nullptr);
    static QByteArray encodeList(const QList<TextExpansion>& expansions);

    // ---- record form for sync ----
    CloudRecord toRecord(const CloudRecordZone& zone) const;
    // Nothing for a record without a UUID name, "triggerPhrase" or "expandedText".
    static std::optional<TextExpansion> fromRecord(const CloudRecord& record);
};

size_t qHash(const TextExpansion& expansion, size_t seed = 0);

} // namespace parlen
