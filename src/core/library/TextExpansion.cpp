#include "core/library/TextExpansion.h"

#include "base/Clock.h"
#include "platform/Clipboard.h"
#include "core/sync/EditClock.h"

#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

#include <array>

namespace parlen {

namespace {

enum class Fill { longDate, date, time, dateTime, year, month, weekday };

struct Placeholder {
    const char16_t* text;
    Fill fill;
};

// In the order they are replaced.
constexpr std::array<Placeholder, 16> dateTimePlaceholders = { {
    { u"{datum}", Fill::longDate },
    { u"{dátum}", Fill::longDate },
    { u"{date}", Fill::date },
    { u"{čas}", Fill::time },
    { u"{cas}", Fill::time },
    { u"{time}", Fill::time },
    { u"{datetime}", Fill::dateTime },
    { u"{rok}", Fill::year },
    { u"{year}", Fill::year },
    { u"{měsíc}", Fill::month },
    { u"{mesic}", Fill::month },
    { u"{mesiac}", Fill::month },
    { u"{month}", Fill::month },
    { u"{den}", Fill::weekday },
    { u"{deň}", Fill::weekday },
    { u"{day}", Fill::weekday },
} };

constexpr std::array<const char16_t*, 3> clipboardPlaceholders = { u"{clipboard}", u"{schránka}", u"{schranka}" };

QString formatted(Fill fill, const QDateTime& localNow)
{
    static const QLocale czech(QLocale::Czech, QLocale::Czechia);
    const QLocale current;
    switch (fill) {
    case Fill::longDate:
        // "MMMM" is the month's format (genitive) form: "1. března 2025".
        return czech.toString(localNow.date(), QStringLiteral("d. MMMM yyyy"));
    case Fill::date:
        return current.toString(localNow, QStringLiteral("dd.MM.yyyy"));
    case Fill::time:
        return current.toString(localNow, QStringLiteral("HH:mm"));
    case Fill::dateTime:
        return current.toString(localNow, QStringLiteral("dd.MM.yyyy HH:mm"));
    case Fill::year:
        return current.toString(localNow, QStringLiteral("yyyy"));
    case Fill::month:
        // The stand-alone form: "březen".
        return czech.standaloneMonthName(localNow.date().month(), QLocale::LongFormat);
    case Fill::weekday:
        return czech.dayName(localNow.date().dayOfWeek(), QLocale::LongFormat);
    }
    return {};
}

} // namespace

TextExpansion::TextExpansion(QUuid id, QString triggerPhrase, QString expandedText, bool isEnabled, QString note,
                             bool isDefault, std::optional<QString> defaultKey, std::optional<QDateTime> modifiedAt)
    : id(id), triggerPhrase(std::move(triggerPhrase)), expandedText(std::move(expandedText)), isEnabled(isEnabled),
      note(std::move(note)), isDefault(isDefault), defaultKey(std::move(defaultKey)),
      modifiedAt(modifiedAt ? std::move(modifiedAt) : std::optional<QDateTime>(editTime()))
{
}

bool TextExpansion::containsClipboardPlaceholder(const QString& text)
{
    for (const char16_t* placeholder : clipboardPlaceholders) {
        if (text.contains(QString::fromUtf16(placeholder), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

QString TextExpansion::expandPlaceholders() const
{
    if (!expandedText.contains(QLatin1Char('{')))
        return expandedText;
    return expandPlaceholders(Clock::shared().now().toLocalTime(),
                              [] { return Clipboard::shared().text().value_or(QString()); });
}

QString TextExpansion::expandPlaceholders(const QDateTime& localNow, const std::function<QString()>& clipboardText) const
{
    QString result = expandedText;
    if (!result.contains(QLatin1Char('{')))
        return result;

    static const auto texts = [] {
        std::array<QString, dateTimePlaceholders.size()> t;
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = QString::fromUtf16(dateTimePlaceholders[i].text);
        return t;
    }();
    std::array<std::optional<QString>, 7> values;
    for (size_t i = 0; i < dateTimePlaceholders.size(); ++i) {
        const Placeholder& placeholder = dateTimePlaceholders[i];
        const QString& text = texts[i];
        if (!result.contains(text, Qt::CaseInsensitive))
            continue;
        std::optional<QString>& value = values[size_t(placeholder.fill)];
        if (!value)
            value = formatted(placeholder.fill, localNow);
        result.replace(text, *value, Qt::CaseInsensitive);
    }

    if (containsClipboardPlaceholder(result)) {
        const QString clipboard = clipboardText();
        for (const char16_t* placeholder : clipboardPlaceholders)
            result.replace(QString::fromUtf16(placeholder), clipboard, Qt::CaseInsensitive);
    }
    return result;
}

QJsonObject TextExpansion::toJson(json::DateFormat dates) const
{
    json::ObjectWriter writer(dates);
    writer.set(QStringLiteral("id"), id)
        .set(QStringLiteral("triggerPhrase"), triggerPhrase)
        .set(QStringLiteral("expandedText"), expandedText)
        .set(QStringLiteral("isEnabled"), isEnabled)
        .set(QStringLiteral("note"), note)
        .set(QStringLiteral("isDefault"), isDefault)
        .set(QStringLiteral("defaultKey"), defaultKey)
        .set(QStringLiteral("modifiedAt"), modifiedAt);
    return writer.object();
}

std::optional<TextExpansion> TextExpansion::fromJson(const QJsonValue& value, json::DateFormat dates, QString* error)
{
    if (!value.isObject()) {
        if (error)
            *error = QStringLiteral("not an object");
        return std::nullopt;
    }
    json::ObjectReader reader(value.toObject(), dates);
    TextExpansion expansion;
    expansion.id = reader.uuid(QStringLiteral("id"));
    expansion.triggerPhrase = reader.string(QStringLiteral("triggerPhrase"));
    expansion.expandedText = reader.string(QStringLiteral("expandedText"));
    expansion.isEnabled = reader.optBoolean(QStringLiteral("isEnabled")).value_or(true);
    expansion.note = reader.optString(QStringLiteral("note")).value_or(QString());
    expansion.isDefault = reader.optBoolean(QStringLiteral("isDefault")).value_or(false);
    expansion.defaultKey = reader.optString(QStringLiteral("defaultKey"));
    expansion.modifiedAt = reader.optDate(QStringLiteral("modifiedAt"));
    if (!reader.ok()) {
        if (error)
            *error = reader.error();
        return std::nullopt;
    }
    return expansion;
}

QByteArray TextExpansion::encodeList(const QList<TextExpansion>& expansions)
{
    QJsonArray array;
    for (const TextExpansion& expansion : expansions)
        array.append(expansion.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

CloudRecord TextExpansion::toRecord(const CloudRecordZone& zone) const
{
    CloudRecord record(recordType, json::uuidString(id), zone);
    record.setString(QStringLiteral("triggerPhrase"), triggerPhrase);
    record.setString(QStringLiteral("expandedText"), expandedText);
    record.setInt64(QStringLiteral("isEnabled"), isEnabled ? 1 : 0);
    record.setString(QStringLiteral("note"), note);
    record.setInt64(QStringLiteral("isDefault"), isDefault ? 1 : 0);
    if (defaultKey)
        record.setString(QStringLiteral("defaultKey"), *defaultKey);
    else
        record.remove(QStringLiteral("defaultKey"));
    record.setDate(QStringLiteral("modifiedAt"), modifiedAt.value_or(Clock::shared().now()));
    return record;
}

std::optional<TextExpansion> TextExpansion::fromRecord(const CloudRecord& record)
{
    const std::optional<QUuid> id = json::parseUuid(record.recordName());
    if (!id)
        return std::nullopt;
    const std::optional<QString> trigger = record.string(QStringLiteral("triggerPhrase"));
    const std::optional<QString> text = record.string(QStringLiteral("expandedText"));
    if (!trigger || !text)
        return std::nullopt;
    const std::optional<qint64> enabled = record.int64(QStringLiteral("isEnabled"));
    const std::optional<qint64> isDefault = record.int64(QStringLiteral("isDefault"));
    return TextExpansion(*id, *trigger, *text, !enabled || *enabled == 1,
                         record.string(QStringLiteral("note")).value_or(QString()), isDefault && *isDefault == 1,
                         record.string(QStringLiteral("defaultKey")), record.date(QStringLiteral("modifiedAt")));
}

size_t qHash(const TextExpansion& expansion, size_t seed)
{
    QtPrivate::QHashCombine combine;
    seed = combine(seed, expansion.id);
    seed = combine(seed, expansion.triggerPhrase);
    seed = combine(seed, expansion.expandedText);
    seed = combine(seed, expansion.isEnabled);
    seed = combine(seed, expansion.note);
    seed = combine(seed, expansion.isDefault);
    seed = combine(seed, expansion.defaultKey.has_value());
    if (expansion.defaultKey)
        seed = combine(seed, *expansion.defaultKey);
    seed = combine(seed, expansion.modifiedAt.has_value());
    if (expansion.modifiedAt)
        seed = combine(seed, expansion.modifiedAt->toMSecsSinceEpoch());
    return seed;
}

} // namespace parlen
