#include "input/VoiceActivationService.h"

#include "core/store/AppState.h"

namespace parlen {

bool VoiceActivationService::isSwitchedOn() const
{
    return AppState::shared().voiceActivationEnabled() && isRecognizerAvailable() && !hasGivenUp();
}

VoiceActivationService::Switched VoiceActivationService::toggleSwitch()
{
    // The other way from what the switches show: switched on without a
    // model, or after the listener gave up, nothing listens, and the switch
    // turns it on again.
    const bool on = !isSwitchedOn();
    AppState::shared().setVoiceActivationEnabled(on);
    if (!on) {
        stopListening();
        return Switched::off;
    }
    startListening();
    return isRecognizerAvailable() ? Switched::on : Switched::onWithoutModel;
}

} // namespace parlen
