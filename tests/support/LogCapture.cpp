#include "support/LogCapture.h"

namespace parlen::test {

LogCapture::LogCapture()
{
    m_id = FileLogger::shared().addObserver([this](const QString& line) {
        std::lock_guard lock(m_mutex);
        m_lines << line;
    });
}

LogCapture::~LogCapture()
{
    FileLogger::shared().removeObserver(m_id);
}

QStringList LogCapture::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

QStringList LogCapture::messages() const
{
    QStringList out;
    for (const QString& line : lines())
        out << (line.size() >= 15 && line.startsWith(QLatin1Char('[')) ? line.mid(15) : line);
    return out;
}

bool LogCapture::contains(const QString& fragment) const
{
    return indexOf(fragment) >= 0;
}

int LogCapture::indexOf(const QString& fragment) const
{
    const QStringList all = messages();
    for (int i = 0; i < all.size(); ++i)
        if (all[i].contains(fragment))
            return i;
    return -1;
}

void LogCapture::clear()
{
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

} // namespace parlen::test
