#include "ui/feedback/FeedbackWindows.h"

#include "core/services/RecordingOverlay.h"

#include "ui/feedback/Confetti.h"
#include "ui/feedback/ErrorRecoveryCard.h"
#include "ui/feedback/LivePreview.h"
#include "ui/feedback/PostDictationPanelController.h"
#include "ui/feedback/StatusOverlay.h"
#include "ui/feedback/ToastWindow.h"

#include <QTimer>

namespace parlen {

namespace {

// The launch's view of the status overlay.
class StatusOverlayHost : public RecordingOverlay {
public:
    void setup() override { RecordingOverlayController::shared().setup(); }
    void reinitialize() override { RecordingOverlayController::shared().reinitialize(); }
};

} // namespace

void installFeedbackWindows()
{
    Registry<ToastManager>::setFactory([] { return std::make_unique<FloatingToastManager>(); });
    Registry<ConfettiManager>::setFactory([] { return std::make_unique<FloatingConfettiManager>(); });
    Registry<ErrorRecoveryPanel>::setFactory([] { return std::make_unique<FloatingErrorRecoveryPanel>(); });
    Registry<RealtimePreviewController>::setFactory([] { return std::make_unique<LiveRealtimePreviewController>(); });
    Registry<PostDictationPanel>::setFactory([] { return std::make_unique<FloatingPostDictationPanel>(); });
    Registry<RecordingOverlay>::setFactory([] { return std::make_unique<StatusOverlayHost>(); });
}

} // namespace parlen
