#pragma once
// Spoken Czech editing commands inside a dictation: "odrážkový seznam",
// "konec seznamu", "nový řádek", "nový odstavec", "smaž poslední slovo",
// "smaž poslední N vět", "smaž všechno", "změň X na Y", "nahraď X za Y" …
//
// `process` finds the commands in a transcript, removes their wording and
// applies them to the text dictated before them. A deletion with nothing left
// to delete in the current dictation reaches back into the text the previous
// dictation inserted: that text is no longer ours, so the deletion comes back
// as an `ExternalAction` for the dictation engine to carry out with
// backspaces. Deletions in one transcript share one budget: together they
// never remove more than the previous insertion, and each removes exactly the
// characters it names, counted from the end of what is still left of it.
//
// Command wording is only recognised as whole words ("nesmaž to" and
// "smaž tohle" are ordinary text). A replacement is inserted as it was spoken,
// with its case and diacritics.
//
// Main thread only: the bulleted-list mode is process-wide state.

#include <QList>
#include <QRegularExpression>
#include <QString>

#include <functional>
#include <optional>
#include <variant>

namespace parlen {

// Work for the dictation engine outside the transcript.
struct ExternalAction {
    enum class Kind { deleteCharacters };
    Kind kind = Kind::deleteCharacters;
    // Characters (user-perceived) to delete before the insertion point.
    int count = 0;

    static ExternalAction deleteCharacters(int count) { return { Kind::deleteCharacters, count }; }
    bool operator==(const ExternalAction&) const = default;
};

class InlineVoiceCommands {
public:
    InlineVoiceCommands() = delete;

    struct DeleteLastNWords { int count; };
    struct DeleteLastNSentences { int count; };
    struct Replace { QString find; QString replaceWith; };
    struct NewLine { };
    struct NewParagraph { };
    struct BulletListStart { };
    struct BulletListEnd { };
    struct DeleteLastWord { };
    struct DeleteLastSentence { };
    struct DeleteAll { };
    using CommandType = std::variant<DeleteLastNWords, DeleteLastNSentences, Replace, NewLine, NewParagraph,
                                     BulletListStart, BulletListEnd, DeleteLastWord, DeleteLastSentence, DeleteAll>;

    struct CommandMatch {
        int start = 0;  // in the input text, UTF-16 units
        int length = 0;
        CommandType type;
    };

    struct Result {
        QString text;
        QList<ExternalAction> actions;
    };

    // Applies the commands in `text`; `previous` is the text the last
    // dictation inserted (may be empty) and is never changed.
    static Result process(const QString& text, const QString& previous);

    // The earliest command in `text`, if any.
    static std::optional<CommandMatch> findFirstCommand(const QString& text);
    // "3", "+3", "tři", "tri" → 3; zero, negatives and unknown words → nothing.
    static std::optional<int> parseNumber(const QString& word);
    static QString deleteLastWords(const QString& text, int count);
    static QString deleteLastSentences(const QString& text, int count);
    static QString trimLeadingPunctuation(const QString& text);
    static QString trimTrailingSpaces(const QString& text);

    // The bulleted-list mode lasts across dictations until the list is ended.
    static bool bulletListActive();
    static void setBulletListActive(bool active);
};

} // namespace parlen
