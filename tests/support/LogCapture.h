#pragma once
// Collects every log line while it exists.

#include "base/Log.h"

#include <QStringList>

#include <mutex>

namespace parlen::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    // The messages without their time piece ("[HH:mm:ss.SSS] ").
    QStringList messages() const;
    bool contains(const QString& fragment) const;
    // Index of the first message containing `fragment`, or -1.
    int indexOf(const QString& fragment) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
    int m_id;
};

} // namespace parlen::test
