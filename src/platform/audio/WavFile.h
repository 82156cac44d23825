#pragma once
// Canonical PCM WAV files: a 44-byte header (RIFF, "fmt " and "data" chunks,
// little-endian) in front of 16-bit mono samples. The streaming clients keep
// their recordings in this form.

#include "base/Outcome.h"

#include <QByteArray>
#include <QString>

namespace parlen::wav {

inline constexpr int headerSize = 44;
// The size fields are 32 bits wide: the sample data must stay below this.
inline constexpr qint64 dataLimit = 0xFFFFFFFFLL - 36;

// The header for `dataBytes` of 16-bit mono samples at `sampleRate` Hz.
QByteArray header(quint32 dataBytes, int sampleRate);

// Header and samples in one piece. `pcm` must be smaller than `dataLimit`.
QByteArray build(const QByteArray& pcm, int sampleRate);

// Writes the raw 16-bit mono samples of the file at `pcmPath` behind a header
// to `wavPath`: through a temporary file that is renamed over the target once
// complete, mode 0600 from the start. Returns the size of the WAV file, or
// why it could not be written (the target is then left as it was). Sample
// data of `dataLimit` bytes or more is refused: the header cannot describe it.
Outcome<qint64> writeFromPcmFile(const QString& pcmPath, const QString& wavPath, int sampleRate);

} // namespace parlen::wav
