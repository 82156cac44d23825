#pragma once
// Backups as the application shell uses them: the daily automatic backup
// checked at launch and on activation, and the File menu's export and import.
// The backup subsystem implements them and registers them; until then they
// only log.

#include "base/Log.h"
#include "base/Registry.h"

namespace parlen {

class NullAutomaticBackupService;

class AutomaticBackupService {
public:
    using DefaultImplementation = NullAutomaticBackupService;
    virtual ~AutomaticBackupService() = default;
    static AutomaticBackupService& shared() { return Registry<AutomaticBackupService>::get(); }

    // Writes the daily backup when the last one is a day old or older, or
    // when there is none. Returns before the file is written: the caller
    // (start-up, an activation) never waits for it.
    virtual void performBackupIfNeeded() = 0;
};

class NullAutomaticBackupService : public AutomaticBackupService {
public:
    void performBackupIfNeeded() override { }
};

class NullSettingsExporter;

class SettingsExporter {
public:
    using DefaultImplementation = NullSettingsExporter;
    virtual ~SettingsExporter() = default;
    static SettingsExporter& shared() { return Registry<SettingsExporter>::get(); }

    // Offers a save dialog for a full backup file.
    virtual void exportBackup() = 0;
    // Offers an open dialog for a backup file and imports it.
    virtual void importBackup() = 0;
};

class NullSettingsExporter : public SettingsExporter {
public:
    void exportBackup() override { log(QStringLiteral("[SettingsExporter] Backups are not available")); }
    void importBackup() override { log(QStringLiteral("[SettingsExporter] Backups are not available")); }
};

} // namespace parlen
