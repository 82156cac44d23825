#pragma once
// A started store with its history read, the rule service on a fake
// workspace, fake choosers and file manager, recorded toasts, and a private
// backups folder.

#include "core/history/EncryptedStorage.h"
#include "core/services/ToastManager.h"
#include "platform/Accessibility.h"
#include "platform/ApplicationWorkspace.h"
#include "platform/FileDialogs.h"
#include "platform/FileManager.h"
#include "platform/SecretStore.h"
#include "processing/AppContextService.h"

#include "support/QuietStore.h"
#include "support/Wait.h"

#include <QDir>
#include <QTemporaryDir>

namespace parlen::test {

struct RecordedToasts : ToastManager {
    struct Toast {
        QString kind;
        QString title;
        QString message;
    };
    void showError(const QString& title, const QString& message) override { toasts.append({ "error", title, message }); }
    void showInfo(const QString& title, const QString& message) override { toasts.append({ "info", title, message }); }
    void showSuccess(const QString& title, const QString& message) override
    {
        toasts.append({ "success", title, message });
    }
    QList<Toast> toasts;
};

struct BackupEnvironment : QuietStoreServices {
    QTemporaryDir root;
    MemorySecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    EncryptedStorage storage { root.filePath(QStringLiteral("data")) };
    ScopedInstall<EncryptedStorage> installStorage { storage };
    RecordedToasts toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
    FakeFileDialogs dialogs;
    ScopedInstall<FileDialogs> installDialogs { dialogs };
    FakeFileManager fileManager;
    ScopedInstall<FileManager> installFileManager { fileManager };
    FakeApplicationWorkspace workspace;
    ScopedInstall<ApplicationWorkspace> installWorkspace { workspace };
    FakeAccessibility accessibility;
    ScopedInstall<Accessibility> installAccessibility { accessibility };
    AppState store;
    ScopedInstall<AppState> installStore { store };
    AppContextService context;
    ScopedInstall<AppContextService> installContext { context };
    QString backups = root.filePath(QStringLiteral("Documents/Parlen/Backups"));

    BackupEnvironment()
    {
        // The start-up load reads this flag on its worker thread.
        defaults.setValue(EncryptedStorage::migrationFlagKey, true);
        store.start();
        waitUntil([this] { return store.isHistoryLoaded(); });
        context.start();
        VirtualClock::settle();
        sync.calls.clear();
    }

    // Sync calls of one kind for one record type, ids joined in order.
    QList<QUuid> queued(bool deletion, const QString& recordType) const
    {
        QList<QUuid> ids;
        for (const auto& call : sync.calls) {
            if (call.deletion == deletion && call.recordType == recordType)
                ids.append(call.ids);
        }
        return ids;
    }
};

} // namespace parlen::test
