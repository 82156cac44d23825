#include "ui/feedback/FeedbackWindows.h"

#include "ui/feedback/Confetti.h"
#include "ui/feedback/ErrorRecoveryCard.h"
#include "ui/feedback/ToastWindow.h"

namespace parlen {

void installFeedbackWindows()
{
    Registry<ToastManager>::setFactory([] { return std::make_unique<FloatingToastManager>(); });
    Registry<ConfettiManager>::setFactory([] { return std::make_unique<FloatingConfettiManager>(); });
    Registry<ErrorRecoveryPanel>::setFactory([] { return std::make_unique<FloatingErrorRecoveryPanel>(); });
}

} // namespace parlen
