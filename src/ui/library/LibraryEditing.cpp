#include "ui/library/LibraryEditing.h"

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

} // namespace parlen
