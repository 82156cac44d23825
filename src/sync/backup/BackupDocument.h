#pragma once
// The backup file: one JSON document with the settings, the library, the
// dictation history and the per-application rules. The manual export, the
// daily automatic backup and the import all use it.
//
// Text form: UTF-8, indented, the keys of every object in ascending order;
// dates as internet date-time text with whole seconds in UTC
// ("2025-03-01T08:30:00Z"), UUIDs in upper case, optional fields without a
// value left out. Reading is strict: a missing required key, a value of the
// wrong type, an unreadable date or one unreadable element of a list refuses
// the whole document; keys it does not know are ignored.

#include "base/Outcome.h"
#include "core/history/DictationRecord.h"
#include "core/history/DictationStatistics.h"
#include "core/library/DictionaryEntry.h"
#include "core/library/Preset.h"
#include "core/library/PresetRules.h"
#include "core/library/TextExpansion.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <atomic>
#include <optional>

namespace parlen {

// The settings object. `version` and `exportDate` are always there; every
// other field may be without a value, and a field without a value leaves its
// setting or collection unchanged when the backup is applied.
struct ExportedSettings {
    QString version;
    QDateTime exportDate;
    std::optional<QString> language;
    std::optional<QString> appearanceMode;
    std::optional<QString> triggerKey;
    std::optional<QString> commandTriggerKey;
    std::optional<double> holdDelay;
    std::optional<bool> autoInsertText;
    std::optional<bool> autoCopyToClipboard;
    std::optional<bool> offlineModeEnabled;
    std::optional<QString> selectedLocalModel;
    std::optional<bool> dualLanguageMode;
    std::optional<QString> transcriptionMode;
    std::optional<QString> sonioxLanguage;
    std::optional<qint64> sonioxSpeedLevel;
    std::optional<bool> sonioxPreviewEnabled;
    // "sonioxApiKey" is never written, and never kept when read: API keys stay in the keyring.
    std::optional<bool> shortcutHistoryEnabled;
    std::optional<bool> shortcutOfflineEnabled;
    std::optional<bool> shortcutModelCycleEnabled;
    std::optional<QList<Preset>> presets;
    std::optional<QUuid> selectedPresetId;
    std::optional<QList<DictionaryEntry>> dictionary;
    std::optional<QList<TextExpansion>> textExpansions;
    std::optional<QList<WebPresetRule>> webRules;

    bool operator==(const ExportedSettings&) const = default;
};

// The document.
struct FullBackupData {
    // The format version, "1.0" in what this program writes.
    QString version;
    QString appVersion;
    QDateTime exportDate;
    ExportedSettings settings;
    std::optional<QList<DictationRecord>> history;
    // The history as the history file keeps it, sealed under this computer's
    // history key ("encryptedHistory", Base64): what the safety backup before
    // an import holds in place of `history`, which then stays empty.
    std::optional<QByteArray> sealedHistory;
    // Read when present, never written, never used.
    std::optional<ArchivedStatistics> archivedStatistics;
    std::optional<QList<AppPresetRule>> appRules;

    bool operator==(const FullBackupData&) const = default;
};

namespace backup {

inline const QString formatVersion = QStringLiteral("1.0");
inline const QString fileExtension = QStringLiteral("parlen");
// What the file choosers admit.
inline const QStringList admittedExtensions { QStringLiteral("parlen"), QStringLiteral("json") };

// The document as bytes. Fails only on a number JSON cannot hold (not finite).
Outcome<QByteArray> encode(const FullBackupData& document);
// The failure names the first problem ("settings.holdDelay: expected a number").
// Lists are read one element at a time, so the memory needed stays close to
// what the document holds. `progress`, when given, follows the bytes read
// (from any thread).
Outcome<FullBackupData> decode(QByteArrayView bytes, std::atomic<qint64>* progress = nullptr);
// The leading number of a format version ("1" of "1.0"); nothing when there is none.
std::optional<int> majorVersion(const QString& version);
// The newest format this program reads: a backup of a newer major version is refused.
inline constexpr int newestMajorVersion = 1;

// "Parlen_Backup_2025-03-01.parlen" for that local date.
QString fileName(const QDate& localDate);
// The chosen path with its last extension replaced by ".parlen" (and any
// ".parlen" left under it removed): Backup.json → Backup.parlen,
// Notes.parlen.json → Notes.parlen, my.backup.json → my.backup.parlen.
QString withBackupExtension(const QString& path);

} // namespace backup
} // namespace parlen
