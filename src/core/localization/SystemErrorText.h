#pragma once
// The user's words for a failure a library reports in its own English: Qt's
// JSON parser ("illegal value"), a program that would not start ("execve:
// Permission denied"), a file the system refused ("No space left on
// device"). The reason is told in the interface language; the library's own
// text stays in the log.

#include <QByteArrayView>
#include <QJsonParseError>
#include <QString>

namespace parlen {

// Why `data` could not be read as JSON, `error` being what the parser said.
QString jsonErrorText(const QJsonParseError& error, QByteArrayView data);
// Why the program at `program` could not be started (QProcess's
// FailedToStart): a missing file, one not allowed to run, or one the system
// refused.
QString programStartErrorText(const QString& program);
// Why a file could not be read or written: `systemError` is the errno value
// of the failed call (0 when unknown).
QString fileErrorText(int systemError);
// A downloaded model that could not be saved, and why: `systemError` as for
// fileErrorText.
QString modelSaveFailedText(int systemError);
// `reason` (one of the above) as a sentence of its own: first letter
// capital, a full stop at the end.
QString asSentence(const QString& reason);

} // namespace parlen
