#pragma once
// Puts the real feedback windows in place of the null toast manager,
// celebration, error card, live preview and post-dictation panel. Called once at start-up, on the
// main thread, before anything shows a toast.

namespace parlen {

void installFeedbackWindows();

// Sets the status overlay up once the event loop runs (launching has finished).
void setUpStatusOverlayWhenLaunched();

} // namespace parlen
