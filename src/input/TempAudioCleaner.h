#pragma once
// Deals with the temporary recordings that earlier runs left behind: the
// files named "parlen_…", "openai_audio_…" or "soniox_audio_…" with the
// extension m4a, pcm or wav, directly in the folder of recordings in progress. Run
// once at launch, and only by the instance that holds the single-instance
// lock, so no running recording can be among them.
//
// Such a file is the speech of a dictation the program ended in the middle
// of (a quit, a crash, a kill): one that holds audio is handed to the
// recovery, which keeps it in the audio history; empty ones are removed.

#include <QString>

#include <functional>

namespace parlen {

class TempAudioCleaner {
public:
    // What the recovery did with a left-behind recording.
    enum class OrphanFate {
        recovered, // kept elsewhere; the recovery removed the file
        discarded, // holds nothing worth keeping: the clean-up removes it
        left,      // could not be kept now: it stays for the next launch
    };
    using Recovery = std::function<OrphanFate(const QString& path)>;

    // Cleans the folder of recordings in progress, and the private temporary
    // folder where earlier versions kept them.
    static void cleanup(const Recovery& recover = {});
    // Cleans `folder`; gives the number of files removed. Without a recovery
    // every such file is removed.
    static int cleanup(const QString& folder, const Recovery& recover = {});

    // True for a name the clean-up removes (exact, case-sensitive).
    static bool isTemporaryAudioName(const QString& fileName);
};

} // namespace parlen
