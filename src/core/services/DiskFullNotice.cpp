#include "core/services/DiskFullNotice.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/ToastManager.h"
#include "platform/SettingsStore.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>

#include <cerrno>

namespace parlen {

namespace {

LocalizedString nameOf(UnsavedData what)
{
    switch (what) {
    case UnsavedData::history:
        return LocalizedString::diskFullHistory;
    case UnsavedData::keptRecords:
        return LocalizedString::diskFullKeptRecords;
    case UnsavedData::settings:
        return LocalizedString::diskFullSettings;
    case UnsavedData::backup:
        return LocalizedString::diskFullBackup;
    case UnsavedData::recording:
        return LocalizedString::diskFullRecording;
    }
    return LocalizedString::diskFullSettings;
}

// For the log, which stays in English.
QString logNameOf(UnsavedData what)
{
    switch (what) {
    case UnsavedData::history:
        return QStringLiteral("the history");
    case UnsavedData::keptRecords:
        return QStringLiteral("the records kept aside");
    case UnsavedData::settings:
        return QStringLiteral("the settings");
    case UnsavedData::backup:
        return QStringLiteral("the automatic backup");
    case UnsavedData::recording:
        return QStringLiteral("the dictation's recording");
    }
    return {};
}

} // namespace

bool DiskFullNotice::isDiskFull(int systemError)
{
    return systemError == ENOSPC || systemError == EDQUOT;
}

void DiskFullNotice::report(UnsavedData what, bool written, int systemError)
{
    // Only a full disk, or a write that may end one, is of interest here.
    if (!written && !isDiskFull(systemError))
        return;
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        QMetaObject::invokeMethod(
            app, [what, written] { DiskFullNotice::shared().take(what, written); }, Qt::QueuedConnection);
        return;
    }
    shared().take(what, written);
}

void DiskFullNotice::watchSettings()
{
    SettingsStore::shared().setWriteListener(
        [](bool written, int systemError) { report(UnsavedData::settings, written, systemError); });
}

void DiskFullNotice::take(UnsavedData what, bool written)
{
    if (written) {
        if (m_unsaved.removeAll(what) > 0)
            log(QStringLiteral("[DiskFull] Saved again after the disk was full: %1").arg(logNameOf(what)));
        return;
    }
    if (m_unsaved.contains(what))
        return;
    m_unsaved.append(what);
    log(QStringLiteral("[DiskFull] ⚠️ Not saved, the disk is full: %1").arg(logNameOf(what)));
    QStringList names;
    for (UnsavedData unsaved : std::as_const(m_unsaved)) {
        // Records kept aside are this session's part of the history: told as the history when it is told too.
        if (unsaved != UnsavedData::keptRecords || !m_unsaved.contains(UnsavedData::history))
            names.append(L(nameOf(unsaved)));
    }
    ToastManager::shared().showError(L(LocalizedString::diskFullTitle),
                                     L(LocalizedString::diskFullNotSaved).arg(names.join(QStringLiteral(", "))));
}

} // namespace parlen
