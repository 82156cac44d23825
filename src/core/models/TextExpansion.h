#pragma once
// A spoken trigger phrase and the text it expands to.

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

namespace parlen {

struct TextExpansion {
    QUuid id = QUuid::createUuid();
    QString triggerPhrase;
    QString expandedText;
    bool isEnabled = true;
    std::optional<QString> note;
    bool isDefault = false;
    std::optional<QString> defaultKey;
    std::optional<QDateTime> modifiedAt;

    bool operator==(const TextExpansion&) const = default;
};

} // namespace parlen
