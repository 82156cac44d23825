#pragma once
// What the fuzz targets share: a quiet, private process (the log goes nowhere,
// the XDG folders are temporary), seeds written on request, and a file for
// the loaders that read from a path.
//
// `make fuzz` sets PARLEN_FUZZ_SEEDS to the target's corpus folder; the target
// writes its seeds there when it starts, so each run begins from valid input.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace parlen::fuzz {

inline QTemporaryDir& privateHome()
{
    static QTemporaryDir home(QDir::tempPath() + QStringLiteral("/parlen-fuzz-XXXXXX"));
    return home;
}

// Call first from LLVMFuzzerInitialize.
inline void setUp()
{
    for (const char* var : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR" }) {
        const QString dir = privateHome().path() + QLatin1Char('/') + QString::fromLatin1(var).toLower();
        QDir().mkpath(dir);
        setenv(var, QFile::encodeName(dir).constData(), 1);
    }
    setenv("LC_ALL", "C.UTF-8", 1);
    // Log lines go to standard output; libFuzzer reports on standard error.
    if (!std::freopen("/dev/null", "w", stdout))
        std::perror("fuzz: cannot silence standard output");
    static int argc = 1;
    static char name[] = "parlen-fuzz";
    static char* argv[] = { name, nullptr };
    static QCoreApplication app(argc, argv);
}

// Writes each (file name, bytes) seed into the folder PARLEN_FUZZ_SEEDS names, if any.
inline void writeSeeds(const std::vector<std::pair<std::string, QByteArray>>& seeds)
{
    const char* folder = std::getenv("PARLEN_FUZZ_SEEDS");
    if (!folder || !*folder)
        return;
    QDir().mkpath(QString::fromLocal8Bit(folder));
    for (const auto& [name, bytes] : seeds) {
        QFile file(QString::fromLocal8Bit(folder) + QLatin1Char('/') + QString::fromStdString(name));
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
    }
}

// A private file holding `data`, rewritten on each call.
inline std::string fileWith(const uint8_t* data, size_t size, const char* name)
{
    const QString path = privateHome().filePath(QString::fromLatin1(name));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    return QFile::encodeName(path).toStdString();
}

inline QByteArray bytes(const std::vector<uint8_t>& v)
{
    return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size()));
}

} // namespace parlen::fuzz
