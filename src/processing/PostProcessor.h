#pragma once
// Repairs the text a language model gives back when it rewrites a dictation
// with a preset, with plain text operations in a fixed order: the spelling of
// proper nouns, capitals at sentence starts, repeated words, a phrase repeated
// at the end, and the diacritics of common Czech words written without them.
//
// The proper nouns come from `ProperNounManager`: the words of the user's
// dictionary (read once, when the manager is made) and the capitalised words
// that the speaker's own text uses in the middle of a sentence.
//
// "Words" below are the pieces of the text between single spaces: the text is
// split at every " " and joined again with one " ", so two spaces in a row
// make an empty word, and line breaks and tabs stay inside words. Main thread.

#include "base/Registry.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <utility>

namespace parlen {

class ProperNounManager {
public:
    // Loads the dictionary's words from the app state.
    ProperNounManager();
    static ProperNounManager& shared() { return Registry<ProperNounManager>::get(); }

    // The dictionary's words (enabled or not), plus the capitalised form of
    // each that begins with a lower-case letter. A snapshot taken once.
    const QSet<QString>& knownProperNouns() const { return m_knownProperNouns; }
    bool isDictionaryLoaded() const { return m_isDictionaryLoaded; }
    void loadDictionary();

    // The nouns to enforce for a text: the known ones and the capitalised
    // words it uses inside a sentence.
    QSet<QString> extract(const QString& text) const;
    // `text` with every whole-word occurrence of a noun (in any letter case)
    // spelled like the noun.
    static QString fixCapitalization(const QString& text, const QSet<QString>& nouns);

    // Whether the capitalised `word`, found at `start` of `text`, names
    // something rather than starting a sentence.
    bool isProperNounCandidate(const QString& word, const QString& text, int start) const;

private:
    QSet<QString> m_knownProperNouns;
    bool m_isDictionaryLoaded = false;
};

class PostProcessor {
public:
    // Uses the process-wide proper-noun manager unless given another.
    explicit PostProcessor(ProperNounManager* properNouns = nullptr);
    static PostProcessor& shared() { return Registry<PostProcessor>::get(); }

    // The repaired model output. `originalText` is the text the model was given.
    QString process(const QString& llmOutput, const QString& originalText) const;

    // Each sentence's first letter in upper case. A ".", "!" or "?" ends a
    // sentence when white space or the end of the text follows it, and a "."
    // right after a digit (an ordinal number, "1. ledna") ends none; a
    // sentence that opens with a number is left as it is.
    static QString capitalizeSentences(const QString& text);
    // A word equal (ignoring case) to the word before it is dropped.
    static QString removeDuplicateWords(const QString& text);
    // When the last 2 to 4 words (at most half of them) repeat the words
    // before them, the repeat is dropped (one phrase, the shortest that matches).
    static QString removeRepeatingTrailingPhrase(const QString& text);
    // The two steps above, then the diacritics of common Czech words.
    static QString applyCzechCorrections(const QString& text);

    // The words written without diacritics and their correct forms, in order.
    static const QList<std::pair<QString, QString>>& czechCorrections();

private:
    ProperNounManager& m_properNouns;
};

} // namespace parlen
