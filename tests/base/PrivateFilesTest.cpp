// The private file copy: 0600, never over an existing file, nothing left
// behind on failure.
#include "base/Files.h"

#include "support/FileMode.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>


using namespace parlen;

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
}

} // namespace

TEST(PrivateFiles, CopyIsPrivateAndNeverReplacesAFile)
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("source.m4a"));
    QByteArray data(300 * 1024, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    writeFile(source, data);

    const QString target = dir.filePath(QStringLiteral("copy.m4a"));
    QString error;
    ASSERT_TRUE(files::copyFilePrivately(source, target, &error)) << error.toStdString();
    EXPECT_EQ(readAll(target), data);
    EXPECT_EQ(test::fileMode(target), 0600);

    writeFile(source, "newer");
    EXPECT_FALSE(files::copyFilePrivately(source, target, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(readAll(target), data);

    EXPECT_FALSE(files::copyFilePrivately(dir.filePath(QStringLiteral("missing.m4a")), dir.filePath(QStringLiteral("b.m4a"))));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("b.m4a"))));
    // No temporary file is left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}
