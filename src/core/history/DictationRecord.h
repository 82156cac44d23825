#pragma once
// One entry of the dictation history: what was heard, what was inserted, with
// which preset and engine, how long the recording was and where its saved
// audio lies. `wordCount` and `characterCount` always describe `originalText`:
// the full constructor counts them; decoded records keep the stored counts.

#include "core/sync/CloudRecord.h"
#include "base/Json.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace parlen {

struct DictationRecord {
    QUuid id = QUuid::createUuid();
    QDateTime date;
    QString originalText;
    QString processedText;
    std::optional<QString> presetName;
    double durationSeconds = 0;
    qint64 wordCount = 0;
    qint64 characterCount = 0;
    std::optional<bool> isOffline;
    std::optional<QString> audioFileName;
    std::optional<QString> transcriptionModel;
    std::optional<QDateTime> modifiedAt;

    static inline const QString recordType = QStringLiteral("DictationRecord");

    DictationRecord() = default;
    // Counts words and characters of `originalText`; a missing `modifiedAt` becomes now.
    DictationRecord(QUuid id, QDateTime date, QString originalText, QString processedText,
                    std::optional<QString> presetName, double durationSeconds, std::optional<bool> isOffline = std::nullopt,
                    std::optional<QString> audioFileName = std::nullopt,
                    std::optional<QString> transcriptionModel = std::nullopt,
                    std::optional<QDateTime> modifiedAt = std::nullopt);

    // A record with a null id and nothing else set, for readers that fill in every field.
    static DictationRecord blank() { return DictationRecord(BlankTag {}); }

    bool operator==(const DictationRecord&) const = default;

    // Pieces of `text` between whitespace and line-break characters (tab,
    // U+000A-U+000D, U+0085 and the separators Zs, Zl, Zp); punctuation does not split.
    static qint64 countWords(const QString& text);
    // User-perceived characters (grapheme clusters).
    static qint64 countCharacters(const QString& text);

    // The longest recording a record can describe. A stored duration beyond
    // it (also one too large for a double, which reads as infinite) is read
    // as this length, one as far below zero as 0: the record is kept, and
    // written back with the duration it was read with.
    static constexpr double longestDurationSeconds = 7 * 86400.0;
    static double durationInRange(double seconds);

    // ---- saved audio ----
    // The saved recordings: $XDG_DATA_HOME/Parlen/AudioHistory.
    static QString audioFolder();
    // True for a plain file name that stays inside the audio folder: not empty,
    // no path separator, not "." or "..", no control characters.
    static bool isValidAudioFileName(const QString& name);
    // The saved recording's path; nothing when there is no (acceptable) file name
    // or the path would lead outside the audio folder.
    std::optional<QString> audioFileURL() const;
    // The same for any file name of the audio folder.
    static std::optional<QString> audioFilePath(const QString& fileName);
    // Removes (and logs) an `audioFileName` that `isValidAudioFileName` refuses; every reader calls it.
    static void dropUnacceptableAudioFileName(DictationRecord& record);
    bool hasAudioFile() const;

    // ---- JSON form ----
    QJsonObject toJson(json::DateFormat dates = json::DateFormat::SecondsSince2001) const;
    // Strict: a missing required key or a value of the wrong type gives nothing
    // and the reason in `error`. An unacceptable `audioFileName` is dropped (and
    // logged); the rest of the record is kept.
    static std::optional<DictationRecord> fromJson(const QJsonValue& value,
                                                   json::DateFormat dates = json::DateFormat::SecondsSince2001,
                                                   QString* error = nullptr);
    static QByteArray encodeList(const QList<DictationRecord>& records);

    // ---- record form for sync ----
    // Both texts travel sealed under the sync key. Nothing when either text
    // cannot be sealed: a record is never sent with its texts in the clear.
    // The key is read from the keyring (made when there is none), waiting for it.
    std::optional<CloudRecord> toRecord(const CloudRecordZone& zone) const;
    // The same with the sync key had before (`SyncFieldEncryption::keyAwaited`; nothing: none could be had): the
    // keyring is not asked.
    std::optional<CloudRecord> toRecord(const CloudRecordZone& zone, const std::optional<QByteArray>& syncKey) const;
    // Nothing for a record without a UUID name or a required field, and for an
    // encrypted record whose texts cannot be opened (logged). The key is read from the keyring, waiting for it.
    static std::optional<DictationRecord> fromRecord(const CloudRecord& record);
    // The same with the sync key had before: the keyring is not asked.
    static std::optional<DictationRecord> fromRecordWithKey(const CloudRecord& record, const std::optional<QByteArray>& syncKey);

private:
    static std::optional<DictationRecord> readRecord(const CloudRecord& record,
                                                     const std::function<std::optional<QString>(const QString&)>& open);

    struct BlankTag { };
    explicit DictationRecord(BlankTag) : id() { }
};

} // namespace parlen

// Every member moves in memory as it is: a dictation added at the top of a
// long history moves memory, not every record one by one.
Q_DECLARE_TYPEINFO(parlen::DictationRecord, Q_RELOCATABLE_TYPE);
