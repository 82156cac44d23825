#pragma once
// How the on-device models' sizes and a running download's progress read to
// the user: the same figures on the Models page, in the first-run guide and on
// the card that offers a model.

#include "core/services/LocalWhisperService.h"

#include <QLocale>
#include <QString>

namespace parlen {

// "42%" for 0.426: the progress as whole per cent, cut towards zero.
QString downloadPercentText(double progress);
// "488 MB", "1,53 GB": a file size in decimal units, in the locale's digits
// (the interface language's by default).
QString fileSizeText(qint64 bytes, const QLocale& locale = QLocale());
// The size of the model file that a download of `size` fetches, in the
// interface language's digits.
QString whisperModelSizeText(WhisperModelSize size);

} // namespace parlen
