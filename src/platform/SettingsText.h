#pragma once
// The text of the settings file: the INI form that QSettings reads and
// writes (sections for the keys' first parts, escaped keys and values, lists
// between commas, "@"-marked values of other types), made from values and
// read back into them in memory. The store reads the file's bytes once and
// takes its values from exactly those bytes, and makes the whole text before
// anything is written.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QVariant>

#include <map>

namespace parlen::settingsText {

// The values `text` holds, as QSettings reads them from a file holding it:
// lines that are no key (comments, blank lines, anything without "=") are
// passed over, and a key given twice keeps its last value.
std::map<QString, QVariant> parse(QByteArrayView text);

// The text QSettings writes for `values`, byte for byte.
QByteArray format(const std::map<QString, QVariant>& values);

} // namespace parlen::settingsText
