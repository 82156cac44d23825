#pragma once
// Corrects a transcript against dictionary words: a word or phrase of the text
// that is close to a dictionary word, but not equal to it, takes the word's
// spelling. Closeness is the fuzzy matcher's weighted edit distance with
// limits that grow with the word's length.
//
// One corrector works on one text; `applyAll` corrects it for a whole
// dictionary. Single words are matched against every token at once: each
// close token takes its closest entry, and a token that is itself an entry is
// never changed into another one. Phrases and words with digits follow, one at
// a time, each seeing the text as the entries before it left it. What the
// searches need to know about the text (its words, their lower-cased forms,
// pairs of neighbouring words) is worked out once and kept until a correction
// changes the text, so a long dictionary costs little more than one pass.
//
// Text and entries are compared in composed form (NFC): a decomposed
// transcript is composed before it is corrected.

#include "core/text/TextMatching.h"

#include <QString>

#include <memory>
#include <utility>
#include <vector>

namespace parlen {

class DictionaryCorrector {
public:
    explicit DictionaryCorrector(QString text);
    ~DictionaryCorrector();
    DictionaryCorrector(const DictionaryCorrector&) = delete;
    DictionaryCorrector& operator=(const DictionaryCorrector&) = delete;

    // Corrects the text for the dictionary `words` (empty ones are skipped):
    // - single words: every word of the text close to one or more entries, and
    //   not itself an entry, takes the closest entry (each place once); then
    //   for each entry at most one pair of neighbouring words that joined is
    //   close to it (and holds no entry) is replaced;
    // - then in list order, a word with a digit: every occurrence in other
    //   letter case takes its spelling; a phrase: occurrences in other letter
    //   case are fixed; when the phrase is absent, at most one close run of
    //   words is replaced.
    void applyAll(const QList<QString>& words);
    // The same for a dictionary of one word.
    void apply(const QString& word);

    const QString& text() const { return m_text; }

    // The word to insert at `position` of `text`: with its first character
    // raised when it starts with a lower-case letter and stands at the start of
    // the text or after ".", "!" or "?" (spaces and tabs between).
    static QString capitalizeIfSentenceStart(const QString& word, qsizetype position, const QString& text);

    // Tokens (runs of letters and digits between word boundaries) and runs of
    // `count` tokens separated only by white space, found left to right
    // without overlap, as UTF-16 ranges. Exposed for tests.
    static QList<std::pair<qsizetype, qsizetype>> spans(const QString& text, int count);

    // What the searches know about the current text (private to the corrector).
    struct Index;

private:
    Index& index();
    void setText(QString text);
    // The text after some tokens were replaced (`replaced`: token index and the text put there).
    void replaceTokens(QString text, const std::vector<std::pair<size_t, QString>>& replaced);
    bool mayContainIgnoringCase(const QString& word);
    void correctWordWithDigits(const QString& word);
    void correctSingleWords(const QList<QString>& words);
    void correctPhrase(const QString& word, int wordCount);

    QString m_text;
    textmatch::Interner m_interner;
    std::unique_ptr<Index> m_index;
    textmatch::Ids m_lowered; // scratch: the current word lower-cased
    QString m_foldedWord;     // scratch: the current word case-folded
};

} // namespace parlen
