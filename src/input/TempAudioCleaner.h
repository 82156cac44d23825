#pragma once
// Removes the temporary recordings that earlier runs left behind: the files
// named "parlen_…", "openai_audio_…" or "soniox_audio_…" with the extension
// m4a, pcm or wav, directly in the private temporary folder. Run once at
// launch, and only by the instance that holds the single-instance lock, so
// no running recording can be among them.

#include <QString>

namespace parlen {

class TempAudioCleaner {
public:
    // Cleans the program's private temporary folder.
    static void cleanup();
    // Cleans `folder`; gives the number of files removed.
    static int cleanup(const QString& folder);

    // True for a name the clean-up removes (exact, case-sensitive).
    static bool isTemporaryAudioName(const QString& fileName);
};

} // namespace parlen
