#pragma once
// Showing a file in the desktop's file manager: a window of its folder with
// the file selected (org.freedesktop.FileManager1 on the session bus), or
// the folder opened by the desktop when no file manager offers that.

#include "base/Registry.h"

#include <QString>
#include <QStringList>

namespace parlen {

class DBusFileManager;

class FileManager {
public:
    using DefaultImplementation = DBusFileManager;
    virtual ~FileManager() = default;
    static FileManager& shared() { return Registry<FileManager>::get(); }

    // Does not wait for the file manager.
    virtual void revealFile(const QString& path) = 0;
};

class DBusFileManager : public FileManager {
public:
    void revealFile(const QString& path) override;
};

class FakeFileManager : public FileManager {
public:
    void revealFile(const QString& path) override { revealed.append(path); }
    QStringList revealed;
};

} // namespace parlen
