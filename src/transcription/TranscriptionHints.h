#pragma once
// The hints the current OpenAI transcription models take besides a prompt:
// a list of the languages the speech may be in and a list of keywords. Both
// the file transcription ("gpt-transcribe") and the realtime one
// ("gpt-live-transcribe") accept them; the older models (gpt-4o-…-transcribe,
// whisper-1) take one language and a free prompt only.
//
// Keywords go to the service one by one: a term with a line break or an angle
// bracket is cleaned (line breaks become spaces, brackets go), and a term with
// nothing left is dropped.

#include <QString>
#include <QStringList>

namespace parlen::transcription_hints {

// Whether `model` takes the lists: the gpt-transcribe and gpt-live-transcribe
// families and their dated snapshots.
bool modelTakesHints(const QString& model);

// The user's dictation language as the service names it (the setting
// "language": cs, sk, or en for en, en-US and en-GB; anything else cs), then
// the secondary language in dual-language mode when it is one of those and
// another one.
QStringList languages();
// One setting value as the service names it; empty for a language outside cs, sk, en.
QString languageCode(const QString& setting);

// Keywords sent with one request.
inline constexpr int maxKeywords = 50;

// A term as a keyword; empty when nothing is left of it.
QString keyword(const QString& term);
// The terms as keywords, in their order: cleaned, each once, empty ones
// dropped, at most `limit`.
QStringList keywords(const QStringList& terms, int limit);

} // namespace parlen::transcription_hints
