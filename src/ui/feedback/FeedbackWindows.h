#pragma once
// Puts the real feedback windows in place of the null toast manager,
// celebration, error card, live preview, post-dictation panel and status
// overlay. Called once at start-up, on the main thread, before anything
// shows a toast.

namespace parlen {

void installFeedbackWindows();

} // namespace parlen
