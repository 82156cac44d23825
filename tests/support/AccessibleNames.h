#pragma once
// What screen readers are told about a window, checked against the string
// tables: a name or description that is the English text of a key while the
// interface speaks another language was written into the code, not looked up.

#include "core/localization/LocalizationManager.h"

#include <QSet>
#include <QStringList>
#include <QWidget>

namespace parlen::test {

// The accessible names and descriptions of `root` and of every widget in it
// that are an English text of the string tables which the interface
// language's table writes differently. A language's own name ("English" in
// the language picker) is meant to stay as it is.
inline QStringList englishAccessibleTexts(const QWidget& root)
{
    const AppLanguage language = LocalizationManager::shared().currentLanguage();
    const auto english = LocalizationManager::bundledTable(AppLanguage::english).value_or(LocalizationManager::StringTable {});
    const auto own = LocalizationManager::bundledTable(language).value_or(LocalizationManager::StringTable {});
    QSet<QString> untranslated;
    for (auto it = english.cbegin(); it != english.cend(); ++it)
        if (own.value(it.key()) != it.value())
            untranslated.insert(it.value());
    for (AppLanguage each : allAppLanguages)
        untranslated.remove(appLanguageDisplayName(each));
    QList<const QWidget*> widgets { &root };
    for (const QWidget* child : root.findChildren<QWidget*>())
        widgets << child;
    QStringList found;
    for (const QWidget* widget : widgets) {
        for (const QString& text : { widget->accessibleName(), widget->accessibleDescription() })
            if (untranslated.contains(text))
                found << QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(widget->metaObject()->className()), text);
    }
    return found;
}

} // namespace parlen::test
