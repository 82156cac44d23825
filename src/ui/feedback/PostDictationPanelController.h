#pragma once
// The post-dictation panel: after a dictation has been pasted, a small bar
// appears beside the pointer offering to copy the text, rewrite it with
// another preset, or delete it again. It never takes the focus from the
// window the text went into; its keys are taken from that window only while
// it is shown (PostDictationKeys.h). It fades in, and leaves after 4 s (8 s
// with spoken commands), on a click elsewhere, on Escape, or after an action.
//
// Reformat and delete change the text in the window it was pasted into, and
// only while that window is the active one: through the accessibility
// interface first (PostDictationEditing.h), else with synthetic keys
// (backspaces in terminals, Shift+Left then a paste or Backspace elsewhere).
// When another window is active, nothing is sent there: the rewrite is left
// on the clipboard and a notice says so.

#include "base/Clock.h"
#include "dictation/FeedbackWindows.h"
#include "platform/GlobalClickMonitor.h"
#include "platform/GlobalKeyMonitor.h"
#include "platform/Workspace.h"
#include "ui/feedback/FeedbackAnimation.h"
#include "ui/feedback/PostDictationKeys.h"
#include "ui/feedback/PostDictationPanelView.h"
#include "ui/feedback/PostDictationVoiceCommands.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace parlen {

class FloatingWindow;

class FloatingPostDictationPanel : public QObject, public PostDictationPanel {
    Q_OBJECT
public:
    static constexpr Milliseconds fadeIn { 150 };
    static constexpr Milliseconds fadeOut { 150 };
    static constexpr Milliseconds shownFor { 4000 };
    static constexpr Milliseconds shownForWithVoice { 8000 };
    static constexpr Milliseconds activationStep { 50 };
    static constexpr int activationSteps = 10;
    static constexpr Milliseconds terminalPasteDelay { 100 };
    // Room around the card for its shadow.
    static constexpr int margin = 12;

    using KeyboardFactory = std::function<std::unique_ptr<GlobalKeyMonitor>()>;
    // `keyboard` makes the panel's own keyboard grab (a fresh X connection by default).
    explicit FloatingPostDictationPanel(KeyboardFactory keyboard = {});
    ~FloatingPostDictationPanel() override;

    void show(const QString& text, const std::optional<QUuid>& presetId) override;
    void hide(bool animated);
    void handleAction(const PostDictationAction& action);

    // The actions.
    void copyLastText();
    QCoro::Task<> reformat(Preset preset);
    QCoro::Task<> deleteInsertedText();

    // State, for the tests and the view.
    bool isVisible() const { return m_isVisible; }
    FloatingWindow* panel() const { return m_panel; }
    PostDictationPanelView* view() const { return m_view; }
    PostDictationViewModel& viewModel() { return *m_viewModel; }
    const PostDictationKeyState& keyState() const { return m_keyState; }
    const QList<Preset>& availablePresets() const { return m_availablePresets; }
    const QList<int>& presetGlobalNumbers() const { return m_presetGlobalNumbers; }
    bool isReformatEnabled() const { return m_isReformatEnabled; }
    QString lastText() const { return m_lastText; }
    TargetWindow previousWindow() const { return m_previousWindow; }
    bool isDismissTimerArmed() const { return m_dismissTimer.isActive(); }
    bool isWatchingClicks() const { return m_clicks != nullptr; }
    PostDictationVoiceCommands& voiceCommands() { return *m_voice; }
    GlobalKeyMonitor* keyboard() const { return m_keyboard.get(); }

private:
    void startDismissTimer();
    void installKeyHandling();
    void removeKeyHandling();
    void updateTakenKeys();
    void handleKey(const KeyPress& press);
    void pickerToggled(bool open);
    void resizeToFitContent();
    // Whether `target` is the active window, after bringing it back when
    // this program's own window has taken the focus.
    QCoro::Task<bool> targetIsActive(TargetWindow target);
    void finishReformat(quint64 generation, bool succeeded);

    KeyboardFactory m_keyboardFactory;
    PostDictationViewModel* m_viewModel;
    QPointer<FloatingWindow> m_panel;
    QPointer<PostDictationPanelView> m_view;
    ScopedTimer m_dismissTimer;
    std::unique_ptr<ClickWatch> m_clicks;
    std::unique_ptr<GlobalKeyMonitor> m_keyboard;
    QMetaObject::Connection m_keyConnection;
    QMetaObject::Connection m_pickerConnection;
    PostDictationKeyState m_keyState;
    QList<KeyCombo> m_taken;
    std::unique_ptr<Tween> m_fade;

    QString m_lastText;
    std::optional<QUuid> m_lastPresetId;
    TargetWindow m_previousWindow;
    QList<Preset> m_availablePresets;
    QList<int> m_presetGlobalNumbers;
    bool m_isVisible = false;
    bool m_isReformatEnabled = true;
    // Grows with every show: late work of an earlier panel leaves a newer one alone.
    quint64 m_generation = 0;
    std::unique_ptr<PostDictationVoiceCommands> m_voice;
};

} // namespace parlen
