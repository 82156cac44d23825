#include "core/services/DiskFullNotice.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/localization/SystemErrorText.h"
#include "core/services/ToastManager.h"
#include "platform/SettingsStore.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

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

namespace {

struct Report {
    UnsavedData what;
    bool written;
    int systemError;
};

// Reports not yet taken, in the order they were made: one made on the main
// thread is taken after those that came before it from other threads.
std::mutex& pendingMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

QList<Report>& pendingReports()
{
    static auto* reports = new QList<Report>;
    return *reports;
}

} // namespace

void DiskFullNotice::report(UnsavedData what, bool written, int systemError)
{
    {
        std::lock_guard lock(pendingMutex());
        pendingReports().append({ what, written, systemError });
    }
    const auto takePending = [] {
        QList<Report> reports;
        {
            std::lock_guard lock(pendingMutex());
            reports.swap(pendingReports());
        }
        for (const Report& report : std::as_const(reports))
            DiskFullNotice::shared().take(report.what, report.written, report.systemError);
    };
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        QMetaObject::invokeMethod(app, takePending, Qt::QueuedConnection);
        return;
    }
    takePending();
}

void DiskFullNotice::watchSettings()
{
    SettingsStore& settings = SettingsStore::shared();
    settings.setWriteListener([](bool written, int systemError) { report(UnsavedData::settings, written, systemError); });
    if (const std::optional<SettingsStore::ReadFailure> failure = settings.readFailure())
        ToastManager::shared().showError(L(LocalizedString::settingsUnreadableTitle),
                                         L(LocalizedString::settingsUnreadableMessage)
                                             .arg(QFileInfo(failure->path).fileName(), fileErrorText(failure->systemError)));
}

QList<UnsavedData> DiskFullNotice::unsaved() const
{
    QList<UnsavedData> things;
    for (const Unsaved& unsaved : m_unsaved)
        things.append(unsaved.what);
    return things;
}

std::optional<int> DiskFullNotice::reasonFor(UnsavedData what) const
{
    for (const Unsaved& unsaved : m_unsaved) {
        if (unsaved.what == what)
            return unsaved.systemError;
    }
    return std::nullopt;
}

void DiskFullNotice::take(UnsavedData what, bool written, int systemError)
{
    if (written) {
        if (m_unsaved.removeIf([what](const Unsaved& unsaved) { return unsaved.what == what; }) > 0)
            log(QStringLiteral("[DiskFull] Saved again: %1").arg(logNameOf(what)));
        return;
    }
    if (reasonFor(what))
        return;
    m_unsaved.append({ what, systemError });
    if (systemError == ENOSPC)
        log(QStringLiteral("[DiskFull] ⚠️ Not saved, the disk is full: %1").arg(logNameOf(what)));
    else
        log(QStringLiteral("[DiskFull] ⚠️ Not saved (%1): %2")
                .arg(systemError != 0 ? QString::fromLocal8Bit(std::strerror(systemError)) : QStringLiteral("unknown error"),
                     logNameOf(what)));
    // A full disk alone keeps its own words; any other reason is told beside each thing.
    const bool diskFull = std::all_of(m_unsaved.cbegin(), m_unsaved.cend(),
                                      [](const Unsaved& unsaved) { return unsaved.systemError == ENOSPC; });
    const bool historyUnsaved = reasonFor(UnsavedData::history).has_value();
    // The things that failed for one reason are named together, before it.
    QList<std::pair<int, QStringList>> byReason;
    for (const Unsaved& unsaved : std::as_const(m_unsaved)) {
        // Records kept aside are this session's part of the history: told as the history when it is told too.
        if (unsaved.what == UnsavedData::keptRecords && historyUnsaved)
            continue;
        const int reason = diskFull ? ENOSPC : unsaved.systemError;
        auto group = std::find_if(byReason.begin(), byReason.end(), [&](const auto& entry) { return entry.first == reason; });
        if (group == byReason.end())
            group = byReason.insert(byReason.end(), { reason, {} });
        group->second.append(L(nameOf(unsaved.what)));
    }
    QStringList names;
    for (const auto& [reason, things] : std::as_const(byReason))
        names.append(diskFull ? things.join(QStringLiteral(", "))
                              : QStringLiteral("%1 (%2)").arg(things.join(QStringLiteral(", ")), fileErrorText(reason)));
    if (diskFull)
        ToastManager::shared().showError(L(LocalizedString::diskFullTitle),
                                         L(LocalizedString::diskFullNotSaved).arg(names.join(QStringLiteral(", "))));
    else
        ToastManager::shared().showError(L(LocalizedString::notSavedTitle),
                                         L(LocalizedString::notSavedMessage).arg(names.join(QStringLiteral("; "))));
}

} // namespace parlen
