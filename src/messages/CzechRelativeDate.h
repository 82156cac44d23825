#pragma once
// A date relative to now, in Czech with full words ("před 3 hodinami",
// "za 2 dny"), as the inbox shows message dates whatever the interface language.

#include <QDateTime>
#include <QString>

namespace parlen {

QString czechRelativeDate(const QDateTime& date, const QDateTime& now);

} // namespace parlen
