// Makes the shared settings store on first use, as every program does, changes
// a value many times and returns from main at once, so a write of the store's
// own is under way while the process ends. Ends with 0 when nothing crashed;
// the test reads the file.
//   parlen_settings_at_exit <config folder> <last value>
#include "platform/SettingsStore.h"

#include <QByteArray>
#include <QString>

#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4)
        return 2;
    setenv("XDG_CONFIG_HOME", argv[1], 1);
    const int last = std::atoi(argv[2]);
    parlen::SettingsStore& store = parlen::SettingsStore::shared();
    // "synced": the values are written once before the last one, as a
    // program that runs a while has written its settings before it ends.
    const bool synced = argc == 4 && QByteArray(argv[3]) == "synced";
    for (int i = 0; i <= last; ++i) {
        if (synced && i == last)
            store.sync();
        store.setValue(QStringLiteral("count"), i);
    }
    return 0;
}
