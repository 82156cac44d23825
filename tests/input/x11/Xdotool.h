#pragma once
// Keys pressed on the X server with xdotool (through XTest, as a keyboard would).

#include <QProcess>
#include <QStringList>

namespace parlen::test {

// Runs xdotool with `arguments`; true when it succeeded.
inline bool xdotool(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral("xdotool"), arguments);
    return process.waitForFinished(15000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

inline bool keyDown(const QString& key)
{
    return xdotool({ QStringLiteral("keydown"), key });
}

inline bool keyUp(const QString& key)
{
    return xdotool({ QStringLiteral("keyup"), key });
}

inline bool tapKey(const QString& keys)
{
    return xdotool({ QStringLiteral("key"), keys });
}

} // namespace parlen::test
