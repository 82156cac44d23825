#pragma once
// The status overlay: a small capsule near the top-right corner of the screen
// that shows the dictation engine's short notices (offline, online, preset
// changed, model changed, on-device model changed) with an icon and one line
// of text, fading in over 0.2 s and out over 0.15 s. It never takes the focus
// and lets every click through.
//
// The engine decides how long a notice stays: the controller shows the
// window for a notice state and fades it out for every other state, as the
// "DictationStateChanged" notification tells it. The capsule
// (`RecordingOverlayView`) reads the engine's state and texts itself and
// announces every state but idle to assistive technologies.
//
// The capsule's colour, text and icon for each of the 14 states are pure
// functions (tested as tables). The window is only as large as the capsule
// and its shadow (a full-screen clear window would be black without a
// compositor); the capsule's top is 60 and its right edge 20 from the top and
// right edges of the screen under the pointer.

#include "base/Registry.h"
#include "dictation/DictationState.h"
#include "ui/feedback/FeedbackAnimation.h"
#include "ui/feedback/FeedbackStyle.h"
#include "ui/feedback/FloatingWindow.h"

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;

namespace parlen {

class DictationManager;
class FeedbackGlyph;

// What the capsule shows of the engine.
struct OverlayStatus {
    DictationState state = DictationState::idle;
    std::optional<QString> errorTitle; // the title of the engine's error description
    std::optional<QString> errorMessage;
    QString presetChangedName;
    QString modelChangedName;
    QString offlineModelChangedName;

    static OverlayStatus of(const DictationManager& engine);
};

// The capsule's border colour (transparent in idle).
QColor overlayStateColor(DictationState state, const FeedbackColors& colors);
// The notice's text.
QString overlayStatusText(const OverlayStatus& status);

enum class OverlayIconKind { none, dot, symbol, badge };
enum class OverlayIconMotion {
    still,
    pulse,   // the dot grows to 1.3 and back, 0.5 s each way
    throb,   // the symbol's opacity breathes, continuously
    breathe, // the wand grows to 1.15 and back, 0.8 s each way
    popIn,   // the wand springs in from 0.4
    springIn // the badge springs from half size, 0.05 s after the change
};

struct OverlayIcon {
    OverlayIconKind kind = OverlayIconKind::none;
    QString symbol;
    QColor color;
    OverlayIconMotion motion = OverlayIconMotion::still;
};
OverlayIcon overlayIconFor(DictationState state, const FeedbackColors& colors);

class RecordingOverlayView : public QWidget {
    Q_OBJECT
public:
    explicit RecordingOverlayView(QWidget* parent = nullptr);

    // Shows `status`; a change of state (not the first status) replays the
    // icon's entrance and, for every state but idle, is announced.
    void setStatus(const OverlayStatus& status);
    const OverlayStatus& status() const { return m_status; }
    // The texts again (the interface language changed).
    void refreshTexts();

    CardLook cardLook() const;
    QLabel* textLabel() const { return m_text; }
    FeedbackGlyph* glyph() const { return m_glyph; }

signals:
    void cardLookChanged();
    // A state was announced to assistive technologies with `text`.
    void announced(const QString& text);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyIcon(bool stateChanged);

    OverlayStatus m_status;
    bool m_hasStatus = false;
    FeedbackGlyph* m_glyph = nullptr;
    QLabel* m_text = nullptr;
    Loop m_loop;
    Tween m_tween;
    ScopedTimer m_delay;
};

class RecordingOverlayController : public QObject {
    Q_OBJECT
public:
    static constexpr int rightInset = 20;
    static constexpr int topInset = 60;
    // Transparent room around the capsule for its shadow.
    static constexpr int shadowMargin = 16;

    // Where the controller reads the engine; the process-wide engine unless a
    // test gives its own.
    struct Engine {
        std::function<OverlayStatus()> read;
        // Calls `changed` whenever the engine's published state changes.
        std::function<QMetaObject::Connection(QObject* context, std::function<void()> changed)> subscribe;
        static Engine shared();
    };

    explicit RecordingOverlayController(Engine engine = Engine::shared());
    ~RecordingOverlayController() override;
    static RecordingOverlayController& shared() { return Registry<RecordingOverlayController>::get(); }

    // Builds the window (ordered out) and starts following the state
    // notification; once only while both exist.
    void setup();
    // Replaces the window (the old one closed) and its state subscription.
    void reinitialize();
    void handleStateChange(DictationState state);

    bool isSetup() const { return m_isSetup; }
    FloatingWindow* window() const { return m_window.get(); }
    RecordingOverlayView* hostingView() const { return m_view; }
    // Shown (also while fading in); false once a fade-out has begun.
    bool isShowing() const { return m_showing; }

private:
    void createWindow();
    void preShow();
    void setupNotificationObserver();
    void notificationReceived(const QString& name, const QVariantMap& userInfo);
    void ensureReady();
    void showOverlay();
    void hideOverlay();
    void readEngine();
    void placeWindow();

    Engine m_engine;
    std::unique_ptr<FloatingWindow> m_window;
    QPointer<RecordingOverlayView> m_view;
    QMetaObject::Connection m_stateObserver;
    QMetaObject::Connection m_subscription;
    bool m_isSetup = false;
    bool m_showing = false;
    // Counts fades, so a fade-out's end never hides a window shown since.
    quint64 m_fadeGeneration = 0;
    Tween m_fade;
    ScopedTimer m_initialHide;
};

} // namespace parlen
