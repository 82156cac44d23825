#pragma once
// Audio a streaming client keeps while it reconnects without a socket, to be
// sent first once the new socket is up. Bounded: it keeps the oldest audio and
// drops what no longer fits, so the replay starts where the connection broke.

#include <QByteArray>

namespace parlen {

class ReconnectAudioBuffer {
public:
    explicit ReconnectAudioBuffer(qsizetype capacity) : m_capacity(capacity) { }

    // Keeps as much of `chunk` as fits; returns the number of bytes kept.
    qsizetype append(const QByteArray& chunk)
    {
        const qsizetype room = std::max<qsizetype>(0, m_capacity - m_bytes.size());
        const qsizetype kept = std::min(room, chunk.size());
        m_bytes.append(chunk.constData(), kept);
        return kept;
    }
    // The whole content, leaving the buffer empty.
    QByteArray take() { return std::exchange(m_bytes, QByteArray()); }
    void clear() { m_bytes.clear(); }

    qsizetype size() const { return m_bytes.size(); }
    bool isEmpty() const { return m_bytes.isEmpty(); }
    qsizetype capacity() const { return m_capacity; }

private:
    qsizetype m_capacity;
    QByteArray m_bytes;
};

} // namespace parlen
