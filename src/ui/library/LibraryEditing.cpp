#include "ui/library/LibraryEditing.h"

#include "core/text/TextMatching.h"
#include "input/ShortcutManager.h"

namespace parlen {

QList<DictionaryEntry> filteredDictionary(const QList<DictionaryEntry>& entries, const QString& query)
{
    if (query.isEmpty())
        return entries;
    QList<DictionaryEntry> kept;
    for (const DictionaryEntry& entry : entries) {
        if (entry.word.contains(query, Qt::CaseInsensitive) || entry.note.contains(query, Qt::CaseInsensitive))
            kept.append(entry);
    }
    return kept;
}

QList<TextExpansion> filteredExpansions(const QList<TextExpansion>& expansions, const QString& query)
{
    if (query.isEmpty())
        return expansions;
    QList<TextExpansion> kept;
    for (const TextExpansion& expansion : expansions) {
        if (expansion.triggerPhrase.contains(query, Qt::CaseInsensitive)
            || expansion.expandedText.contains(query, Qt::CaseInsensitive))
            kept.append(expansion);
    }
    return kept;
}

QString trimmedBlanks(const QString& text)
{
    auto isBlank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isBlank(text[start]))
        ++start;
    while (end > start && isBlank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

DictionaryEntry editedDictionaryEntry(QUuid id, const QString& word, const QString& note, bool isEnabled,
                                      const QDateTime& now)
{
    return DictionaryEntry(id, trimmedBlanks(word), isEnabled, note, now);
}

TextExpansion editedTextExpansion(QUuid id, const QString& trigger, const QString& expandedText, const QString& note,
                                  bool isEnabled, const QDateTime& now)
{
    return TextExpansion(id, trigger.trimmed(), expandedText, isEnabled, note, false, std::nullopt, now);
}

QString firstCharacters(const QString& text, int count)
{
    qsizetype characters = 0;
    qsizetype end = text.size();
    bool cut = false;
    textmatch::forEachCharacter(text, [&](qsizetype start, qsizetype) {
        if (characters == count && !cut) {
            end = start;
            cut = true;
        }
        ++characters;
    });
    return text.left(end);
}

QString presetShortcutLabel(int index)
{
    // The user's binding of the style's global shortcut, named as the shortcut page names it.
    if (index < 0 || index > 8)
        return {};
    const CustomShortcut shortcut
        = ShortcutManager::shared().shortcut(ShortcutAction(int(ShortcutAction::selectPreset1) + index));
    return shortcut.isEnabled ? CustomShortcut::displayText(shortcut.keyCode, shortcut.modifiers) : QString();
}

Preset editedPreset(const std::optional<Preset>& original, const QString& name, const QString& shortName,
                    const QString& description, const QString& systemPrompt, const QDateTime& now)
{
    Preset preset = original.value_or(Preset {});
    if (!original) {
        preset.id = QUuid::createUuid();
        preset.icon = QStringLiteral("text.bubble");
        preset.isDefault = false;
        preset.isEnabled = true;
    }
    preset.name = name;
    preset.shortName = firstCharacters(shortName.isEmpty() ? name : shortName, Preset::shortNameLength);
    preset.description = description;
    preset.systemPrompt = systemPrompt;
    preset.modifiedAt = now;
    return preset;
}

} // namespace parlen
