#pragma once
// Usage milestones (words, recordings, whole hours of dictation), each
// announced once with a desktop notification, the milestone sound and, for
// words and hours, the confetti celebration. The store hands over the totals
// of the whole history each time it adds a record.
//
// A milestone counts as announced only once the notification server has taken
// its notification: one it refuses is announced again at the next check.
//
// Main thread only.

#include "base/Clock.h"
#include "core/services/NotificationService.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <vector>

namespace parlen {

class MilestoneNotificationService : public QObject, public NotificationService {
    Q_OBJECT
    Q_PROPERTY(bool isEnabled READ isEnabled WRITE setEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(bool showMilestones READ showMilestones WRITE setShowMilestones NOTIFY showMilestonesChanged)

public:
    // What the desktop lets the program do with notifications.
    enum class AuthorizationStatus { notDetermined = 0, denied = 1, authorized = 2 };

    static constexpr const char* enabledKey = "notificationsEnabled";
    static constexpr const char* showMilestonesKey = "showMilestoneNotifications";
    static constexpr const char* lastWordMilestoneKey = "lastWordMilestone";
    static constexpr const char* lastRecordingMilestoneKey = "lastRecordingMilestone";
    static constexpr const char* lastHourMilestoneKey = "lastHourMilestone";

    static const std::vector<qint64>& wordMilestones();
    static const std::vector<qint64>& recordingMilestones();
    static const std::vector<qint64>& hourMilestones();

    MilestoneNotificationService();

    void checkMilestones(const DictationStatistics& statistics) override;

    bool isEnabled() const { return m_isEnabled; }
    void setEnabled(bool enabled);
    bool showMilestones() const { return m_showMilestones; }
    void setShowMilestones(bool show);
    AuthorizationStatus authorizationStatus() const { return m_authorizationStatus; }
    bool isNotificationServerAvailable() const { return m_available; }

    // `number` in decimal with a space between groups of three ("10 000").
    static QString formatMilestoneNumber(qint64 number);

signals:
    void isEnabledChanged(bool enabled);
    void showMilestonesChanged(bool show);
    void authorizationStatusChanged();

private:
    struct Kind {
        const std::vector<qint64>& thresholds;
        const char* storedKey;
        const char* identifierPrefix;
        bool celebrated;
    };
    void setupNotifications();
    void checkKind(const Kind& kind, qint64 total);
    void sendMilestoneNotification(const Kind& kind, qint64 threshold, const QString& title, const QString& body);

    bool m_isEnabled = true;
    bool m_showMilestones = true;
    bool m_available = false;
    AuthorizationStatus m_authorizationStatus = AuthorizationStatus::notDetermined;
    // Posted, not yet taken by the server: not posted a second time meanwhile.
    QSet<QString> m_pending;
    ScopedTimer m_setup;
};

} // namespace parlen
