#pragma once
// A rewriting style: a language-model prompt the user can select. An empty
// `systemPrompt` means plain transcription. Five presets are built in; they
// carry `isDefault` and are told apart by `storeId` (the transcription preset
// is the built-in without one), never by id or by their translated names.

#include "core/sync/CloudRecord.h"
#include "base/Json.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace parlen {

struct Preset {
    QUuid id = QUuid::createUuid();
    QString name;
    QString shortName;
    QString description;
    QString systemPrompt;
    QString icon;
    bool isDefault = false;
    bool isEnabled = true;
    std::optional<QString> translationTargetLanguage;
    std::optional<QString> storeId;
    std::optional<QDateTime> modifiedAt;

    bool operator==(const Preset&) const = default;

    static inline const QString recordType = QStringLiteral("Preset");
    // User-perceived characters kept of a short name.
    static constexpr int shortNameLength = 12;

    // Fixed identities of the built-in presets.
    static inline const QString cleanupStoreId = QStringLiteral("default-cleanup");
    static inline const QString formattingStoreId = QStringLiteral("default-formatting");
    static inline const QString emailStoreId = QStringLiteral("default-email");
    static inline const QString englishStoreId = QStringLiteral("default-english");
    // The built-in of older versions that the store removes.
    static inline const QString oldPromptStoreId = QStringLiteral("default-prompt");

    // Every new preset goes through here: `shortName` becomes the first 12
    // characters of the given short name, or of `name` when that is empty, and
    // a missing `modifiedAt` becomes now. Everything else is kept as given
    // (the default `id` is a new random one).
    static Preset make(Preset values);

    // The five built-in presets, in menu order, with the texts of the current
    // interface language, new ids and `modifiedAt` now.
    static QList<Preset> defaultPresets();
    // The built-in transcription preset: built in and without a store id.
    bool isTranscriptionPreset() const { return isDefault && !storeId; }

    // The label for compact places: `shortName`, or when that is empty the
    // first 12 characters of `name`, followed by "…" when `name` is longer.
    QString displayShortName() const;

    // ---- JSON form (the stored collection "presets" and backups) ----
    QJsonObject toJson(json::DateFormat dates = json::DateFormat::SecondsSince2001) const;
    // Strict: a missing required key or a value of the wrong type gives nothing
    // and the reason in `error`. Decoding keeps a short name of any length and
    // leaves a missing `modifiedAt` absent.
    static std::optional<Preset> fromJson(const QJsonValue& value,
                                          json::DateFormat dates = json::DateFormat::SecondsSince2001,
                                          QString* error = nullptr);
    static QJsonArray toJsonArray(const QList<Preset>& presets,
                                  json::DateFormat dates = json::DateFormat::SecondsSince2001);

    // ---- record form for sync (texts in plain) ----
    CloudRecord toRecord(const CloudRecordZone& zone) const;
    // Nothing (and a log line) for a record without a UUID name, "name" or "systemPrompt".
    static std::optional<Preset> fromRecord(const CloudRecord& record);
};

} // namespace parlen
