#include "platform/audio/EnergyGate.h"

#include <algorithm>
#include <cmath>

namespace parlen {

EnergyGate::EnergyGate() : EnergyGate(Options {}) { }

EnergyGate::EnergyGate(Options options) : m_options(options)
{
    m_frameSize = std::max(1, m_options.sampleRate * m_options.frameMilliseconds / 1000);
    reset();
}

void EnergyGate::reset()
{
    m_partialFrame.clear();
    m_preRoll.clear();
    m_utterance.clear();
    m_pending.clear();
    m_open = false;
    m_loudFrames = 0;
    m_quietFrames = 0;
    m_warmUpSeen = 0;
    if (m_options.initialNoiseFloor >= 0) {
        m_noiseFloor = m_options.initialNoiseFloor;
        m_warmUpFrames = 0;
    } else {
        m_noiseFloor = 0;
        m_warmUpFrames = std::max(0, m_options.warmUpMilliseconds / std::max(1, m_options.frameMilliseconds));
    }
}

float EnergyGate::level(const float* samples, int count)
{
    if (count <= 0)
        return 0;
    double sum = 0;
    for (int i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    return float(std::sqrt(sum / count));
}

std::vector<std::vector<float>> EnergyGate::feed(const float* samples, int count)
{
    std::vector<std::vector<float>> ended;
    int offset = 0;
    if (!m_partialFrame.empty()) {
        const int needed = m_frameSize - int(m_partialFrame.size());
        const int taken = std::min(needed, count);
        m_partialFrame.insert(m_partialFrame.end(), samples, samples + taken);
        offset = taken;
        if (int(m_partialFrame.size()) < m_frameSize)
            return ended;
        const std::vector<float> frame = std::move(m_partialFrame);
        m_partialFrame.clear();
        takeFrame(frame.data(), ended);
    }
    for (; offset + m_frameSize <= count; offset += m_frameSize)
        takeFrame(samples + offset, ended);
    if (offset < count)
        m_partialFrame.assign(samples + offset, samples + count);
    return ended;
}

void EnergyGate::takeFrame(const float* frame, std::vector<std::vector<float>>& ended)
{
    const float frameLevel = level(frame, m_frameSize);
    const size_t preRollSize = size_t(m_options.sampleRate) * m_options.preRollMilliseconds / 1000;
    if (m_warmUpSeen < m_warmUpFrames) {
        // Learning the room: the floor is the average level so far.
        ++m_warmUpSeen;
        m_noiseFloor += (frameLevel - m_noiseFloor) / float(m_warmUpSeen);
        m_preRoll.insert(m_preRoll.end(), frame, frame + m_frameSize);
        if (m_preRoll.size() > preRollSize)
            m_preRoll.erase(m_preRoll.begin(), m_preRoll.end() - long(preRollSize));
        return;
    }
    const float threshold = std::max(m_options.minimumLevel, m_noiseFloor * m_options.noiseFactor);
    const bool loud = frameLevel >= threshold;
    const size_t maximumSize = size_t(m_options.sampleRate) * m_options.maximumUtteranceMilliseconds / 1000;

    if (!m_open) {
        if (loud) {
            ++m_loudFrames;
            m_pending.insert(m_pending.end(), frame, frame + m_frameSize);
            if (m_loudFrames >= m_options.framesToOpen) {
                m_open = true;
                m_quietFrames = 0;
                m_utterance = m_preRoll;
                m_utterance.insert(m_utterance.end(), m_pending.begin(), m_pending.end());
                m_pending.clear();
                m_preRoll.clear();
            }
            return;
        }
        // A loud blip too short to open the gate becomes part of the pre-roll.
        m_preRoll.insert(m_preRoll.end(), m_pending.begin(), m_pending.end());
        m_pending.clear();
        m_loudFrames = 0;
        m_preRoll.insert(m_preRoll.end(), frame, frame + m_frameSize);
        if (m_preRoll.size() > preRollSize)
            m_preRoll.erase(m_preRoll.begin(), m_preRoll.end() - long(preRollSize));
        // The room's level, followed slowly so speech does not raise it.
        m_noiseFloor = 0.95f * m_noiseFloor + 0.05f * frameLevel;
        return;
    }

    m_utterance.insert(m_utterance.end(), frame, frame + m_frameSize);
    m_quietFrames = loud ? 0 : m_quietFrames + 1;
    // Pauses pull the floor down at once; a level that stays up raises it
    // over tens of seconds, so steady noise that started meanwhile stops
    // counting as speech while real speech is never shut out.
    if (frameLevel < m_noiseFloor)
        m_noiseFloor = 0.5f * (m_noiseFloor + frameLevel);
    else
        m_noiseFloor += 0.001f * (frameLevel - m_noiseFloor);
    if (m_quietFrames >= m_options.framesToClose) {
        m_open = false;
        m_loudFrames = 0;
        ended.push_back(std::move(m_utterance));
        m_utterance.clear();
        return;
    }
    if (m_utterance.size() >= maximumSize) {
        // Long speech: hand on what there is and go on with a new utterance
        // that starts with the end of this one.
        std::vector<float> next(m_utterance.end() - long(std::min(preRollSize, m_utterance.size())), m_utterance.end());
        ended.push_back(std::move(m_utterance));
        m_utterance = std::move(next);
    }
}

} // namespace parlen
