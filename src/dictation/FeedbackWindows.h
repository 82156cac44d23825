#pragma once
// The floating windows the dictation engine shows: the live preview, the
// error card and the panel offered after a dictation was inserted. The feedback windows implement these interfaces and register
// themselves; until then the null versions below show nothing (the preview
// keeps its two texts so that readers see what was set).

#include "base/Registry.h"
#include "dictation/DictationError.h"

#include <QString>
#include <QUuid>

#include <optional>

namespace parlen {

enum class RealtimePreviewMode {
    dictation,
    command,
    processing,
};

class NullRealtimePreviewController;

class RealtimePreviewController {
public:
    using DefaultImplementation = NullRealtimePreviewController;
    virtual ~RealtimePreviewController() = default;
    static RealtimePreviewController& shared() { return Registry<RealtimePreviewController>::get(); }

    // Opens the preview near the mouse in `mode`, following the realtime
    // services' live texts; nothing when it is already shown.
    virtual void show(RealtimePreviewMode mode) = 0;
    // Closes the preview and clears its texts; nothing when it is not shown.
    virtual void hide() = 0;
    // Freezes the preview on `text` (the active service's live text when none)
    // and shows the processing look with `styleName`.
    virtual void switchToProcessing(const std::optional<QString>& text, const std::optional<QString>& styleName) = 0;

    // The text frozen while processing, and the name of the style being applied.
    virtual QString frozenText() const = 0;
    virtual void setFrozenText(const QString& text) = 0;
    virtual QString processingStyleName() const = 0;
    virtual void setProcessingStyleName(const QString& name) = 0;
};

class NullRealtimePreviewController : public RealtimePreviewController {
public:
    void show(RealtimePreviewMode) override { }
    void hide() override { }
    void switchToProcessing(const std::optional<QString>&, const std::optional<QString>&) override { }
    QString frozenText() const override { return m_frozenText; }
    void setFrozenText(const QString& text) override { m_frozenText = text; }
    QString processingStyleName() const override { return m_processingStyleName; }
    void setProcessingStyleName(const QString& name) override { m_processingStyleName = name; }

private:
    QString m_frozenText;
    QString m_processingStyleName;
};

class NullErrorRecoveryPanel;

class ErrorRecoveryPanel {
public:
    using DefaultImplementation = NullErrorRecoveryPanel;
    virtual ~ErrorRecoveryPanel() = default;
    static ErrorRecoveryPanel& shared() { return Registry<ErrorRecoveryPanel>::get(); }

    // Shows the card with one button per recovery action, in order. Pressing a
    // button dismisses the card and then runs its action; the card also
    // dismisses itself after 6.0 s and on a click outside it.
    virtual void show(const DictationErrorInfo& info) = 0;
    // Takes the card off the screen (fading when `animated`); nothing when none is shown.
    virtual void dismiss(bool animated) = 0;
};

class NullErrorRecoveryPanel : public ErrorRecoveryPanel {
public:
    void show(const DictationErrorInfo&) override { }
    void dismiss(bool) override { }
};

class NullPostDictationPanel;

class PostDictationPanel {
public:
    using DefaultImplementation = NullPostDictationPanel;
    virtual ~PostDictationPanel() = default;
    static PostDictationPanel& shared() { return Registry<PostDictationPanel>::get(); }

    // Offers copying, re-formatting and deleting the text just inserted, near
    // the mouse. Returns at once when the panel is switched off in the
    // settings or the text is blank; `presetId` is the preset selected at the
    // moment of insertion.
    virtual void show(const QString& text, const std::optional<QUuid>& presetId) = 0;
};

class NullPostDictationPanel : public PostDictationPanel {
public:
    void show(const QString&, const std::optional<QUuid>&) override { }
};

} // namespace parlen
