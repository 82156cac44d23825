#pragma once
// One correctly spelled word or phrase of the user's dictionary.

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

namespace parlen {

struct DictionaryEntry {
    QUuid id = QUuid::createUuid();
    QString word;
    bool isEnabled = true;
    QString note;
    std::optional<QDateTime> modifiedAt;

    bool operator==(const DictionaryEntry&) const = default;
};

} // namespace parlen
