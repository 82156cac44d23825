#include "core/history/DictationRecord.h"

#include "base/Clock.h"
#include "core/sync/SyncFieldEncryption.h"
#include "base/Files.h"
#include "core/history/HistoryJson.h"
#include "base/Log.h"
#include "core/sync/EditClock.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTextBoundaryFinder>

#include <cmath>

namespace parlen {

DictationRecord::DictationRecord(QUuid id, QDateTime date, QString originalText, QString processedText,
                                 std::optional<QString> presetName, double durationSeconds,
                                 std::optional<bool> isOffline, std::optional<QString> audioFileName,
                                 std::optional<QString> transcriptionModel, std::optional<QDateTime> modifiedAt)
    : id(id)
    , date(std::move(date))
    , originalText(std::move(originalText))
    , processedText(std::move(processedText))
    , presetName(std::move(presetName))
    , durationSeconds(durationSeconds)
    , wordCount(countWords(this->originalText))
    , characterCount(countCharacters(this->originalText))
    , isOffline(isOffline)
    , audioFileName(std::move(audioFileName))
    , transcriptionModel(std::move(transcriptionModel))
    , modifiedAt(modifiedAt ? std::move(modifiedAt) : std::optional<QDateTime>(editTime()))
{
}

qint64 DictationRecord::countWords(const QString& text)
{
    // Every separator is in the Basic Multilingual Plane, so UTF-16 units suffice;
    // QChar::isSpace covers tab, U+000A-U+000D, U+0085 and Zs, Zl, Zp.
    qint64 words = 0;
    bool inWord = false;
    for (QChar c : text) {
        if (c.isSpace())
            inWord = false;
        else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    return words;
}

qint64 DictationRecord::countCharacters(const QString& text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qint64 count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

double DictationRecord::durationInRange(double seconds)
{
    if (seconds > longestDurationSeconds)
        return longestDurationSeconds;
    // No recording has a length far below zero; a little below is kept as it was stored.
    if (std::isnan(seconds) || seconds < -longestDurationSeconds)
        return 0;
    return seconds;
}

// ---- saved audio ----

QString DictationRecord::audioFolder()
{
    return files::appDataDirectory() + QStringLiteral("/AudioHistory");
}

bool DictationRecord::isValidAudioFileName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

std::optional<QString> DictationRecord::audioFileURL() const
{
    return audioFileName ? audioFilePath(*audioFileName) : std::nullopt;
}

std::optional<QString> DictationRecord::audioFilePath(const QString& fileName)
{
    if (!isValidAudioFileName(fileName))
        return std::nullopt;
    const QString folder = audioFolder();
    const QString path = folder + QLatin1Char('/') + fileName;
    // A link inside the folder must not lead elsewhere.
    const QFileInfo info(path);
    if (info.exists() || info.isSymLink()) {
        const QString realFolder = QFileInfo(folder).canonicalFilePath();
        const QString realPath = info.canonicalFilePath();
        if (realFolder.isEmpty() || realPath.isEmpty() || !realPath.startsWith(realFolder + QLatin1Char('/')))
            return std::nullopt;
    }
    return path;
}

void DictationRecord::dropUnacceptableAudioFileName(DictationRecord& record)
{
    if (record.audioFileName && !isValidAudioFileName(*record.audioFileName)) {
        log(QStringLiteral("[DictationRecord] ⚠️ Ignored the audio file name of record %1: not a plain file name")
                .arg(json::uuidString(record.id)));
        record.audioFileName.reset();
    }
}

bool DictationRecord::hasAudioFile() const
{
    auto path = audioFileURL();
    return path && QFileInfo::exists(*path);
}

// ---- JSON form ----

QJsonObject DictationRecord::toJson(json::DateFormat dates) const
{
    json::ObjectWriter writer(dates);
    writer.set(QStringLiteral("id"), id)
        .set(QStringLiteral("date"), date)
        .set(QStringLiteral("originalText"), originalText)
        .set(QStringLiteral("processedText"), processedText)
        .set(QStringLiteral("presetName"), presetName)
        .set(QStringLiteral("durationSeconds"), durationSeconds)
        .set(QStringLiteral("wordCount"), wordCount)
        .set(QStringLiteral("characterCount"), characterCount)
        .set(QStringLiteral("isOffline"), isOffline)
        .set(QStringLiteral("audioFileName"), audioFileName)
        .set(QStringLiteral("transcriptionModel"), transcriptionModel)
        .set(QStringLiteral("modifiedAt"), modifiedAt);
    return writer.object();
}

std::optional<DictationRecord> DictationRecord::fromJson(const QJsonValue& value, json::DateFormat dates, QString* error)
{
    if (!value.isObject()) {
        if (error)
            *error = QStringLiteral("not an object");
        return std::nullopt;
    }
    json::ObjectReader reader(value.toObject(), dates);
    DictationRecord record = blank();
    record.id = reader.uuid(QStringLiteral("id"));
    record.date = reader.date(QStringLiteral("date"));
    record.originalText = reader.string(QStringLiteral("originalText"));
    record.processedText = reader.string(QStringLiteral("processedText"));
    record.presetName = reader.optString(QStringLiteral("presetName"));
    record.durationSeconds = durationInRange(reader.number(QStringLiteral("durationSeconds")));
    record.wordCount = reader.integer(QStringLiteral("wordCount"));
    record.characterCount = reader.integer(QStringLiteral("characterCount"));
    record.isOffline = reader.optBoolean(QStringLiteral("isOffline"));
    record.audioFileName = reader.optString(QStringLiteral("audioFileName"));
    record.transcriptionModel = reader.optString(QStringLiteral("transcriptionModel"));
    record.modifiedAt = reader.optDate(QStringLiteral("modifiedAt"));
    if (!reader.ok()) {
        if (error)
            *error = reader.error();
        return std::nullopt;
    }
    dropUnacceptableAudioFileName(record);
    return record;
}

QByteArray DictationRecord::encodeList(const QList<DictationRecord>& records)
{
    return history_json::encode(records);
}

// ---- record form ----

std::optional<CloudRecord> DictationRecord::toRecord(const CloudRecordZone& zone) const
{
    return toRecord(zone, SyncFieldEncryption::shared().keyForSealing());
}

std::optional<CloudRecord> DictationRecord::toRecord(const CloudRecordZone& zone, const std::optional<QByteArray>& syncKey) const
{
    CloudRecord record(recordType, json::uuidString(id), zone);
    record.setDate(QStringLiteral("date"), date);
    if (presetName)
        record.setString(QStringLiteral("presetName"), *presetName);
    record.setDouble(QStringLiteral("durationSeconds"), durationSeconds);
    record.setInt64(QStringLiteral("wordCount"), wordCount);
    record.setInt64(QStringLiteral("characterCount"), characterCount);
    if (isOffline)
        record.setInt64(QStringLiteral("isOffline"), *isOffline ? 1 : 0);
    if (transcriptionModel)
        record.setString(QStringLiteral("transcriptionModel"), *transcriptionModel);
    record.setDate(QStringLiteral("modifiedAt"), modifiedAt.value_or(Clock::shared().now()));

    const std::optional<QString> sealedOriginal = SyncFieldEncryption::seal(originalText, syncKey);
    const std::optional<QString> sealedProcessed = sealedOriginal ? SyncFieldEncryption::seal(processedText, syncKey)
                                                                  : std::nullopt;
    if (!sealedOriginal || !sealedProcessed) {
        log(QStringLiteral("[DictationRecord] ⚠️ Record %1 not sent: its texts could not be encrypted")
                .arg(json::uuidString(id)));
        return std::nullopt;
    }
    record.setString(QStringLiteral("originalText"), *sealedOriginal);
    record.setInt64(QStringLiteral("isEncrypted"), 1);
    record.setString(QStringLiteral("processedText"), *sealedProcessed);
    return record;
}

std::optional<DictationRecord> DictationRecord::fromRecord(const CloudRecord& record)
{
    return readRecord(record, [](const QString& sealed) { return SyncFieldEncryption::shared().decrypt(sealed); });
}

std::optional<DictationRecord> DictationRecord::fromRecordWithKey(const CloudRecord& record,
                                                                  const std::optional<QByteArray>& syncKey)
{
    return readRecord(record, [&syncKey](const QString& sealed) { return SyncFieldEncryption::open(sealed, syncKey); });
}

std::optional<DictationRecord> DictationRecord::readRecord(const CloudRecord& record,
                                                           const std::function<std::optional<QString>(const QString&)>& open)
{
    const std::optional<QUuid> id = json::parseUuid(record.recordName());
    if (!id)
        return std::nullopt;
    const auto date = record.date(QStringLiteral("date"));
    auto originalText = record.string(QStringLiteral("originalText"));
    auto processedText = record.string(QStringLiteral("processedText"));
    const auto durationSeconds = record.number(QStringLiteral("durationSeconds"));
    if (!date || !originalText || !processedText || !durationSeconds)
        return std::nullopt;
    const bool isOffline = record.int64(QStringLiteral("isOffline")) == 1;

    if (record.int64(QStringLiteral("isEncrypted")) == 1) {
        auto original = open(*originalText);
        auto processed = original ? open(*processedText) : std::nullopt;
        if (!original || !processed) {
            log(QStringLiteral("[DictationRecord] ⚠️ Skipped record %1: its texts could not be decrypted")
                    .arg(record.recordName()));
            return std::nullopt;
        }
        originalText = std::move(original);
        processedText = std::move(processed);
    }

    return DictationRecord(*id, *date, std::move(*originalText), std::move(*processedText),
                           record.string(QStringLiteral("presetName")), durationInRange(*durationSeconds), isOffline, std::nullopt,
                           record.string(QStringLiteral("transcriptionModel")), record.date(QStringLiteral("modifiedAt")));
}

} // namespace parlen
