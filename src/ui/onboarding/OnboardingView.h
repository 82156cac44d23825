#pragma once
// The onboarding window's content: the first-run flow. When it is finished
// it stores "hasCompletedOnboarding" and hands control back to the
// application (AppDelegate::onboardingDidComplete).

#include <QWidget>

namespace parlen {

class OnboardingView : public QWidget {
    Q_OBJECT
public:
    static inline const QString completedKey = QStringLiteral("hasCompletedOnboarding");

    explicit OnboardingView(QWidget* parent = nullptr);

    // Stores the flag and hands control back.
    void completeOnboarding();
};

} // namespace parlen
