#pragma once
// A rewriting style: a language-model prompt the user can select.

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

namespace parlen {

struct Preset {
    QUuid id = QUuid::createUuid();
    QString name;
    std::optional<QString> shortName;
    QString description;
    QString systemPrompt;
    QString icon;
    bool isDefault = false;
    bool isEnabled = true;
    std::optional<QString> translationTargetLanguage;
    std::optional<QString> storeId;
    std::optional<QDateTime> modifiedAt;

    bool operator==(const Preset&) const = default;
};

} // namespace parlen
