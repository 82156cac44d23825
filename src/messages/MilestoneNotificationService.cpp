#include "messages/MilestoneNotificationService.h"

#include "base/Log.h"
#include "core/services/ConfettiManager.h"
#include "input/SoundFeedbackService.h"
#include "platform/DesktopNotifications.h"
#include "platform/SettingsStore.h"

#include <QPointer>

#include <cmath>
#include <limits>

namespace parlen {

namespace {
QString key(const char* name)
{
    return QString::fromLatin1(name);
}
} // namespace

const std::vector<qint64>& MilestoneNotificationService::wordMilestones()
{
    static const std::vector<qint64> values { 100, 500, 1000, 5000, 10000, 25000, 50000, 100000 };
    return values;
}

const std::vector<qint64>& MilestoneNotificationService::recordingMilestones()
{
    static const std::vector<qint64> values { 10, 50, 100, 500, 1000 };
    return values;
}

const std::vector<qint64>& MilestoneNotificationService::hourMilestones()
{
    static const std::vector<qint64> values { 1, 5, 10, 25, 50, 100 };
    return values;
}

MilestoneNotificationService::MilestoneNotificationService()
{
    m_isEnabled = SettingsStore::shared().boolean(key(enabledKey), true);
    m_showMilestones = SettingsStore::shared().boolean(key(showMilestonesKey), true);
    log(QStringLiteral("[NotificationService] Initialized (notifications will be setup later)"));
    m_setup = Clock::shared().singleShot(Milliseconds(1000), this, [this] { setupNotifications(); });
}

void MilestoneNotificationService::setupNotifications()
{
    QPointer<MilestoneNotificationService> self(this);
    auto done = [self](bool available) {
        if (!self)
            return;
        self->m_available = available;
        self->m_authorizationStatus = available ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
        emit self->authorizationStatusChanged();
        if (available)
            log(QStringLiteral("[NotificationService] Setup complete, status: %1").arg(int(self->m_authorizationStatus)));
        else
            log(QStringLiteral("[NotificationService] No notification server on the session bus - notifications disabled"));
    };
    DesktopNotifications::shared().checkAvailable(this, done);
}

void MilestoneNotificationService::setEnabled(bool enabled)
{
    SettingsStore::shared().setValue(key(enabledKey), enabled);
    if (m_isEnabled != enabled) {
        m_isEnabled = enabled;
        emit isEnabledChanged(enabled);
    }
    if (!enabled)
        return;
    // Desktop notification servers ask for no permission: reachable is allowed.
    if (m_available)
        log(QStringLiteral("[NotificationService] Authorization granted"));
    else
        log(QStringLiteral("[NotificationService] Notification center not available"));
}

void MilestoneNotificationService::setShowMilestones(bool show)
{
    SettingsStore::shared().setValue(key(showMilestonesKey), show);
    if (m_showMilestones != show) {
        m_showMilestones = show;
        emit showMilestonesChanged(show);
    }
}

QString MilestoneNotificationService::formatMilestoneNumber(qint64 number)
{
    QString digits = QString::number(number < 0 ? -number : number);
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(' '));
    return number < 0 ? QLatin1Char('-') + digits : digits;
}

void MilestoneNotificationService::checkMilestones(const DictationStatistics& statistics)
{
    if (!m_isEnabled || !m_showMilestones || !m_available)
        return;
    checkKind({ wordMilestones(), lastWordMilestoneKey, "milestone_words_", true }, statistics.totalWords);
    checkKind({ recordingMilestones(), lastRecordingMilestoneKey, "milestone_recordings_", false }, statistics.totalRecords);
    // Whole hours; a total that is no finite number of seconds reaches nothing.
    const double hours = statistics.totalDurationSeconds / 3600.0;
    const qint64 wholeHours = std::isfinite(hours) && hours >= 0 && hours < double(std::numeric_limits<qint64>::max())
        ? qint64(hours)
        : 0;
    checkKind({ hourMilestones(), lastHourMilestoneKey, "milestone_hours_", true }, wholeHours);
}

void MilestoneNotificationService::checkKind(const Kind& kind, qint64 total)
{
    for (const qint64 threshold : kind.thresholds) {
        const QString identifier = QLatin1String(kind.identifierPrefix) + QString::number(threshold);
        const qint64 last = SettingsStore::shared().integer(key(kind.storedKey), 0);
        if (last >= threshold || total < threshold || m_pending.contains(identifier))
            continue;
        QString title;
        QString body;
        if (kind.storedKey == lastWordMilestoneKey) {
            title = QStringLiteral("🎉 Milestone dosažen!");
            body = QStringLiteral("Nadiktoval jsi již %1 slov!").arg(formatMilestoneNumber(threshold));
        } else if (kind.storedKey == lastRecordingMilestoneKey) {
            title = QStringLiteral("🎙️ Nový rekord!");
            body = QStringLiteral("Máš již %1 nahrávek!").arg(threshold);
        } else {
            title = QStringLiteral("⏱️ Časový milestone!");
            body = QStringLiteral("Strávil jsi již %1 hodin diktováním!").arg(threshold);
        }
        sendMilestoneNotification(kind, threshold, title, body);
        if (kind.celebrated)
            ConfettiManager::shared().celebrate(title, body);
    }
}

void MilestoneNotificationService::sendMilestoneNotification(const Kind& kind, qint64 threshold, const QString& title,
                                                             const QString& body)
{
    SoundFeedbackService::shared().play(FeedbackSound::milestone);
    const QString identifier = QLatin1String(kind.identifierPrefix) + QString::number(threshold);
    m_pending.insert(identifier);
    const QString storedKey = key(kind.storedKey);
    QPointer<MilestoneNotificationService> self(this);
    auto done = [self, identifier, storedKey, threshold](std::optional<QString> error) {
        if (self)
            self->m_pending.remove(identifier);
        if (error) {
            log(QStringLiteral("[NotificationService] Error sending milestone: ") + *error);
            return;
        }
        // Stored once shown; thresholds only ever grow.
        if (SettingsStore::shared().integer(storedKey, 0) < threshold)
            SettingsStore::shared().setValue(storedKey, threshold);
        log(QStringLiteral("[NotificationService] Milestone notification sent: ") + identifier);
    };
    DesktopNotifications::shared().post({ identifier, title, body, true }, this, done);
}

} // namespace parlen
