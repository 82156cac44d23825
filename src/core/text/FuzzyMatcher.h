#pragma once
// Finds a spoken phrase in a transcript although case, diacritics, a hyphen,
// a split or merged word or a similar-sounding Czech letter differ, and puts
// a replacement in its place. Tuned for Czech: a letter and its diacritic
// twin (z and ž, e and ě and é, …) count as nearly equal.
//
// All operations may be called from any thread. The two caches (normalised
// phrases, compiled patterns) are shared and guarded by one lock.

#include <QList>
#include <QRegularExpression>
#include <QString>

#include <memory>
#include <optional>

namespace parlen {

class FuzzyMatcher {
public:
    FuzzyMatcher() = delete;

    // One near match: the UTF-16 range of the window in the searched text.
    struct FuzzyMatch {
        qsizetype start = 0;
        qsizetype length = 0;
        QString matchedText;
        double distance = 0;
        double similarity = 0;
    };

    static constexpr int normalizeCacheLimit = 500;
    static constexpr int regexCacheLimit = 50;

    // Phrases that are searched for in the same text, each with a replacement
    // of its own (the triggers of the expansion step). A place that one of
    // them matches more closely than the phrase searched for belongs to that
    // one: said exactly, "podpis" is not taken by "podpisy", one edit away.
    // Prepared on first use; one thread at a time.
    class PhraseSet {
    public:
        explicit PhraseSet(QList<QString> phrases);
        ~PhraseSet();
        PhraseSet(const PhraseSet&) = delete;
        PhraseSet& operator=(const PhraseSet&) = delete;

        // Whether a phrase of the set other than `phrase` matches `matched`
        // (its punctuation at either end aside) more closely than `phrase`
        // does, as the near searches measure it.
        bool hasCloserThan(const QString& phrase, QStringView matched) const;

    private:
        struct Prepared;
        QList<QString> m_phrases;
        mutable std::unique_ptr<Prepared> m_prepared;
    };

    // The text with the phrase replaced by `replacement`, or the text unchanged
    // when nothing matched. Three searches, the first that finds something
    // wins: the literal phrase ignoring case (a punctuation mark right after it
    // is kept unless the replacement ends with one), the phrase ignoring case
    // and diacritics, and close fuzzy matches of word windows. The first two
    // match whole words only: a phrase never hits inside a longer word. The
    // last two leave a place that a phrase of `rivals` matches more closely.
    static QString replace(const QString& phrase, const QString& replacement, const QString& text,
                           const PhraseSet* rivals = nullptr);

    // Weighted edit distance of the lower-cased strings, by user-perceived
    // character: insert or delete 1, substitute 1, look-alike 0.3.
    static double distance(const QString& a, const QString& b);

    // Near matches of the phrase in the text, in text order, never overlapping.
    static QList<FuzzyMatch> findMatches(const QString& phrase, const QString& text);

    // Hyphens and dashes removed, runs of spaces collapsed, trimmed,
    // lower-cased; remembered in a bounded cache (least recently used goes first).
    static QString normalize(const QString& text);

    // The compiled pattern (no options), from a bounded first-in first-out
    // cache; nothing when it does not compile.
    static std::optional<QRegularExpression> cachedRegex(const QString& pattern);

    // Cache inspection for tests.
    static bool isNormalizeCached(const QString& text);
    static bool isRegexCached(const QString& pattern);
    static int normalizeCacheSize();
    static int regexCacheSize();
    static void clearCaches();
};

} // namespace parlen
