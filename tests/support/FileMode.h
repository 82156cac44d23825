#pragma once

#include <QFile>
#include <QString>

#include <sys/stat.h>

namespace parlen::test {

// The permission bits of `path` (0777 mask), or -1 when it cannot be read.
inline int fileMode(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

} // namespace parlen::test
