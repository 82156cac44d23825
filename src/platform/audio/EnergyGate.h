#pragma once
// Finds the stretches of a 16 kHz mono signal that may hold speech, by their
// loudness: the gate opens when a few frames in a row are clearly louder than
// the room's noise floor and closes after a pause. Each stretch (an
// "utterance") keeps a little of the audio before the gate opened, so the
// first syllable is not cut. The noise floor follows the room: quickly while
// the gate is closed, slowly (a fan switched on) while it is open. A silent
// room costs one sum of squares per frame.

#include <vector>

namespace parlen {

class EnergyGate {
public:
    struct Options {
        int sampleRate = 16000;
        int frameMilliseconds = 30;
        // Root-mean-square level below which nothing counts as speech (-40 dBFS).
        float minimumLevel = 0.01f;
        // Speech must be this many times louder than the noise floor.
        float noiseFactor = 3.0f;
        // Loud frames in a row that open the gate, quiet ones that close it.
        int framesToOpen = 3;
        int framesToClose = 20;
        // Audio kept from before the gate opened.
        int preRollMilliseconds = 300;
        // An utterance is handed on at this length at the latest (the gate
        // then starts a new one at once if the speech goes on).
        int maximumUtteranceMilliseconds = 4000;
        // The room's noise level when it is known already (from an earlier
        // session); without it the gate listens this long before it may open.
        float initialNoiseFloor = -1;
        int warmUpMilliseconds = 300;
    };

    EnergyGate();
    explicit EnergyGate(Options options);

    // Takes the next samples. Returns the utterances that ended within them
    // (usually none, at most a few), oldest first.
    std::vector<std::vector<float>> feed(const float* samples, int count);

    bool isOpen() const { return m_open; }
    // The utterance being collected while the gate is open.
    const std::vector<float>& currentUtterance() const { return m_utterance; }
    float noiseFloor() const { return m_noiseFloor; }
    // Forgets everything heard (a new session).
    void reset();

    // Root-mean-square level of `count` samples.
    static float level(const float* samples, int count);

private:
    void takeFrame(const float* frame, std::vector<std::vector<float>>& ended);

    Options m_options;
    int m_frameSize = 480;
    std::vector<float> m_partialFrame;
    std::vector<float> m_preRoll; // the most recent closed-gate audio, at most preRoll long
    std::vector<float> m_utterance;
    float m_noiseFloor = 0;
    bool m_open = false;
    int m_loudFrames = 0;
    int m_quietFrames = 0;
    int m_warmUpFrames = 0;
    int m_warmUpSeen = 0;
    // Frames held while the gate decides whether to open.
    std::vector<float> m_pending;
};

} // namespace parlen
