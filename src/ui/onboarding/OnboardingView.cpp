#include "ui/onboarding/OnboardingView.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/AppDelegate.h"
#include "platform/UserDefaults.h"
#include "ui/settings/SettingsWidgets.h"
#include "ui/shell/ShellIcons.h"
#include "ui/shell/ShellLabels.h"

#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

namespace parlen {

OnboardingView::OnboardingView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("onboardingView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 48, 40, 32);
    layout->setSpacing(16);
    auto* icon = new QLabel(this);
    icon->setPixmap(shellIcon(QStringLiteral("parlen")).pixmap(QSize(96, 96), devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    for (const auto& [key, pixels, weight] : { std::tuple { LocalizedString::welcomeToParlen, 22, QFont::Bold },
                                               std::tuple { LocalizedString::welcomeDescription, 13, QFont::Normal } }) {
        QLabel* label = plainLabel(L(key), pixels, weight, TextTone::primary, this);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    layout->addStretch(1);
    auto* finish = new PrimaryButton(L(LocalizedString::finish), this);
    finish->setAccessibleName(finish->text());
    connect(finish, &QPushButton::clicked, this, &OnboardingView::completeOnboarding);
    layout->addWidget(finish, 0, Qt::AlignHCenter);
}

void OnboardingView::completeOnboarding()
{
    UserDefaults::shared().setValue(completedKey, true);
    if (AppDelegate* delegate = AppDelegate::shared())
        delegate->onboardingDidComplete();
}

} // namespace parlen
