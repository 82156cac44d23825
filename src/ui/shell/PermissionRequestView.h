#pragma once
// The permission window's content: both permissions with their state, an
// Allow button for each missing one, and how to grant it on this desktop.
// While it is on screen it re-reads the permissions every 0.5 s until both
// are granted; then Continue appears, which hands control back to the
// application (AppDelegate::permissionsDidComplete).

#include "base/Clock.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace parlen {

class PermissionRequestView : public QWidget {
    Q_OBJECT
public:
    static constexpr Milliseconds pollInterval { 500 };
    // Set once the user chose to go on without the accessibility bus: the
    // window does not come back for it at the next start.
    static inline const QString withoutAccessibilityKey = QStringLiteral("continuedWithoutAccessibility");
    // Whether the window has something the user needs to see: the
    // microphone is missing, or accessibility is and the user has not chosen
    // to go on without it.
    static bool isNeeded();

    // The permission window's view, or (`inOnboarding`) the onboarding's
    // permissions page: no Continue of its own (the onboarding's bar moves
    // on), a status line that says when both are granted, and polling for as
    // long as the page is on screen.
    explicit PermissionRequestView(bool inOnboarding = false, QWidget* parent = nullptr);

    bool isPolling() const { return m_permissionTimer.isActive(); }
    bool isRequestingMicrophone() const { return m_isRequestingMic; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Row {
        QWidget* frame = nullptr;
        QLabel* symbol = nullptr;
        QLabel* grantedMark = nullptr;
        QPushButton* allow = nullptr;
        QLabel* howTo = nullptr;
    };
    Row makeRow(const QString& title, const QString& description, const QString& howTo);
    void refresh();
    void tick();
    void requestMicrophone();

    Row m_microphone;
    Row m_accessibility;
    QPushButton* m_continue = nullptr;
    QLabel* m_grantBoth = nullptr;
    bool m_inOnboarding;
    bool m_isRequestingMic = false;
    ScopedTimer m_permissionTimer;
};

} // namespace parlen
