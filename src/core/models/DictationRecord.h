#pragma once
// One entry of the dictation history.

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

namespace parlen {

struct DictationRecord {
    QUuid id = QUuid::createUuid();
    QDateTime date;
    QString originalText;
    QString processedText;
    std::optional<QString> presetName;
    double durationSeconds = 0;
    int wordCount = 0;
    int characterCount = 0;
    bool isOffline = false;
    std::optional<QString> audioFileName;
    std::optional<QString> transcriptionModel;
    std::optional<QDateTime> modifiedAt;

    bool operator==(const DictationRecord&) const = default;
};

} // namespace parlen
