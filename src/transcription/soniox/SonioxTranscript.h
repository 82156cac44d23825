#pragma once
// The tokens of one Soniox stream and the text they make.
//
// Final tokens are kept in arrival order; the non-final tokens of each
// message replace those of the message before. The display text joins the
// tokens as they come (each carries its own spacing), leaves out the "<fin>"
// and "<end>" markers and, while the stream translates, the spoken original:
// what counts is the service's translation status of each token. Tokens in a
// script other than Latin are dropped on arrival. Main thread.
//
// A stream may send tens of thousands of small messages: the text is built as
// they come (each final token is appended once, the split-word repairs run
// on the part that can still change), so one message costs what it holds, not
// what the whole transcript holds. Once the shown text reaches the cap the
// transcript is held: later messages change nothing.

#include "transcription/SonioxService.h"

#include <QList>
#include <QString>

namespace parlen {

class SonioxTranscript {
public:
    // Characters (as the user sees them) of display text that end a dictation.
    static constexpr int characterCap = 10000;

    void clear();
    // One message's tokens: non-Latin texts are dropped (with a log line),
    // final tokens appended, the non-final ones replaced, also by none.
    // Nothing changes once the transcript is held.
    void apply(const QList<SonioxToken>& tokens);
    // Keeps the transcript as it is from now on (the cap was reached).
    void hold() { m_held = true; }
    bool isHeld() const { return m_held; }

    const QList<SonioxToken>& finalTokens() const { return m_final; }
    const QList<SonioxToken>& nonFinalTokens() const { return m_nonFinal; }
    // Final tokens followed by the non-final ones.
    QList<SonioxToken> allTokens() const { return m_final + m_nonFinal; }
    int tokenCount() const { return int(m_final.size() + m_nonFinal.size()); }

    // The display text (without the split-word repairs).
    QString currentText(bool translationMode) const;
    // The display text with the split-word repairs (`applyJoinFixes`), not capped.
    QString repairedText(bool translationMode) const;

    // Repairs words the service splits in two ("ně co" → "něco"), only where
    // the split form stands as whole words.
    static QString applyJoinFixes(const QString& text);

    // Whether a token text is kept or dropped for its script.
    struct ScriptCheck {
        enum class Verdict { keep, nonLatin, mostlyNonLatin };
        Verdict verdict = Verdict::keep;
        int latin = 0;
        int nonLatin = 0;
    };
    static ScriptCheck checkScript(const QString& tokenText);

    // The text cut to `characterCap` characters; `reached` tells whether the
    // text had that many or more.
    static QString capped(const QString& text, bool* reached);

private:
    // The text of one way of showing the stream (all tokens, or the
    // translation only).
    struct Text {
        QString finalText;   // the final tokens' texts
        QString repaired;    // `applyJoinFixes` of finalText's first `settledLength` units
        qsizetype settledLength = 0;
        QString nonFinalText; // the current non-final tokens' texts

        void clear();
        void appendFinal(const QString& text);
        QString repairedText() const;
    };
    Text& text(bool translationMode) { return translationMode ? m_translated : m_all; }
    const Text& text(bool translationMode) const { return translationMode ? m_translated : m_all; }
    // Whether a token's text is shown in that way.
    static bool isShown(const SonioxToken& token, bool translationMode);

    QList<SonioxToken> m_final;
    QList<SonioxToken> m_nonFinal;
    Text m_all;
    Text m_translated;
    bool m_held = false;
};

} // namespace parlen
