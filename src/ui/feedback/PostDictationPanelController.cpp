#include "ui/feedback/PostDictationPanelController.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/ToastManager.h"
#include "core/store/AppState.h"
#include "core/text/TextUnits.h"
#include "input/SoundFeedbackService.h"
#include "input/VoiceActivationService.h"
#include "platform/Clipboard.h"
#include "platform/DesktopEnvironment.h"
#include "platform/KeyInjector.h"
#include "processing/StyleApplicationService.h"
#include "processing/TextInserter.h"
#include "ui/feedback/FeedbackPlacement.h"
#include "ui/feedback/FeedbackStyle.h"
#include "ui/feedback/FloatingWindow.h"
#include "ui/feedback/PostDictationEditing.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace parlen {

namespace {

using Kind = PostDictationAction::Kind;

QString targetDescription(const TargetWindow& target, const QString& label)
{
    return QStringLiteral("[PostDictation] %1: targetApp=%2 pid=%3")
        .arg(label, target.isValid() ? target.description() : QStringLiteral("nil"))
        .arg(target.isValid() ? target.pid : 0);
}

// Presses `key` `count` times; false when a press could not be sent.
bool press(SyntheticKey key, int count, KeyModifiers modifiers = KeyModifier::none)
{
    KeyInjector& keys = KeyInjector::shared();
    for (int i = 0; i < count; ++i) {
        if (!keys.tap(key, modifiers))
            return false;
    }
    return true;
}

} // namespace

FloatingPostDictationPanel::FloatingPostDictationPanel(KeyboardFactory keyboard)
    : m_keyboardFactory(std::move(keyboard)), m_viewModel(new PostDictationViewModel(this))
{
    if (!m_keyboardFactory)
        m_keyboardFactory = [] { return std::make_unique<X11GlobalKeyMonitor>(); };
    PostDictationVoiceCommands::Hooks hooks;
    hooks.isPanelVisible = [this] { return m_isVisible; };
    hooks.copy = [this] { copyLastText(); };
    hooks.remove = [this] { deleteInsertedText(); };
    m_voice = std::make_unique<PostDictationVoiceCommands>(hooks);
}

FloatingPostDictationPanel::~FloatingPostDictationPanel()
{
    m_voice.reset();
    m_clicks.reset();
    removeKeyHandling();
    delete m_panel;
}

// ---- showing and hiding ----

void FloatingPostDictationPanel::show(const QString& text, const std::optional<QUuid>& presetId)
{
    AppState& store = AppState::shared();
    if (!store.postDictationPanelEnabled() || text.trimmed().isEmpty())
        return;
    m_lastText = text;
    m_lastPresetId = presetId;
    m_previousWindow = Workspace::shared().activeWindow();
    m_viewModel->setIsReformatting(false);
    m_viewModel->setShowPresetPicker(false);
    m_viewModel->setSelectedIndex(-1);
    hide(false);
    ++m_generation;

    m_availablePresets.clear();
    m_presetGlobalNumbers.clear();
    const QList<Preset>& presets = store.presets();
    for (qsizetype i = 0; i < presets.size(); ++i) {
        const Preset& preset = presets.at(i);
        if (!preset.isEnabled || (presetId && preset.id == *presetId))
            continue;
        m_availablePresets.append(preset);
        m_presetGlobalNumbers.append(int(i) + 1);
    }
    m_isReformatEnabled = !m_availablePresets.isEmpty() && StyleApplicationService::shared().isAvailable();

    PostDictationViewContent content;
    content.copyTitle = QStringLiteral("1 ") + L(LocalizedString::postDictationCopy);
    content.reformatTitle = QStringLiteral("2 ") + L(LocalizedString::postDictationReformat);
    content.deleteTitle = (m_availablePresets.isEmpty() ? QStringLiteral("2 ") : QStringLiteral("3 "))
        + L(LocalizedString::postDictationDelete);
    content.reformattingTitle = L(LocalizedString::reformatting);
    content.availablePresets = m_availablePresets;
    content.presetGlobalNumbers = m_presetGlobalNumbers;
    content.isReformatEnabled = m_isReformatEnabled;
    if (PostDictationVoiceCommands::canListen()) {
        content.voiceHint = L(LocalizedString::postDictationVoiceHint)
                                .arg(store.postDictationVoiceCopyPhrase().trimmed(),
                                     store.postDictationVoiceDeletePhrase().trimmed());
    }
    QPointer<FloatingPostDictationPanel> self(this);
    content.onCopy = [self] {
        if (self)
            self->copyLastText();
    };
    content.onReformat = [self](const Preset& preset) {
        if (self)
            self->reformat(preset);
    };
    content.onDelete = [self] {
        if (self)
            self->deleteInsertedText();
    };

    const FeedbackColors colors = FeedbackColors::current();
    auto* window = new FloatingWindow(FloatingInput::clickable);
    window->setAttribute(Qt::WA_DeleteOnClose);
    auto* view = new PostDictationPanelView(m_viewModel, std::move(content), window);
    view->adjustSize();
    const QSize fitting = view->size();
    window->resize(fitting + QSize(2 * margin, 2 * margin));
    view->move(margin, margin);
    // Over a light document a near-white card would vanish: a clear 1 px
    // outline (3:1 against white) and a deeper shadow set it apart.
    const QColor outline = withOpacity(colors.label, colors.dark ? 0.3 : 0.5);
    window->setCard(view, makeCardLook(8, colors.material, outline, outline, 1.0, QColor(0, 0, 0, colors.dark ? 70 : 60), 12, 3));
    window->setAccessibleName(L(LocalizedString::postDictationPanel));

    const DesktopEnvironment& desktop = DesktopEnvironment::shared();
    const QPoint card = panelBesidePointer(desktop.pointerScreen(), desktop.pointer().position, fitting);
    window->move(card - QPoint(margin, margin));
    m_panel = window;
    m_view = view;

    window->setFadeOpacity(0);
    window->setVisible(true);
    window->bringToFront();
    m_fade = std::make_unique<Tween>();
    m_fade->start(motionDuration(fadeIn), QEasingCurve::OutCubic, window, [window](double t) { window->setFadeOpacity(t); });

    startDismissTimer();
    installKeyHandling();
    m_isVisible = true;
    m_voice->schedule();

    m_pickerConnection = connect(m_viewModel, &PostDictationViewModel::showPresetPickerChanged, this,
                                 &FloatingPostDictationPanel::pickerToggled);
    m_clicks = GlobalClickMonitor::shared().watch([self](QPoint position) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, position] {
            if (!self || !self->m_panel || isOwnClickableWindowAt(position))
                return;
            if (!self->m_panel->frameGeometry().contains(position))
                self->hide(true);
        }, Qt::QueuedConnection);
    });
}

void FloatingPostDictationPanel::hide(bool animated)
{
    const bool wasVisible = m_isVisible;
    m_isVisible = false;
    m_voice->stop();
    m_dismissTimer.cancel();
    disconnect(m_pickerConnection);
    m_clicks.reset();
    removeKeyHandling();
    if (m_panel) {
        FloatingWindow* panel = m_panel;
        m_panel = nullptr;
        m_view = nullptr;
        if (!animated) {
            m_fade.reset();
            panel->setVisible(false);
            panel->deleteLater();
        } else {
            // The fade belongs to the panel it fades: a newer panel has its own.
            auto* tween = new Tween;
            QObject::connect(panel, &QObject::destroyed, [tween] { delete tween; });
            QPointer<FloatingWindow> faded(panel);
            const qreal from = panel->fadeOpacity();
            tween->start(motionDuration(fadeOut), QEasingCurve::InCubic, panel,
                         [faded, from](double t) {
                             if (faded)
                                 faded->setFadeOpacity(from * (1 - t));
                         },
                         [faded] {
                             if (!faded)
                                 return;
                             faded->setVisible(false);
                             faded->deleteLater();
                         });
            m_fade.reset();
        }
    }
    if (wasVisible && AppState::shared().voiceActivationEnabled())
        VoiceActivationService::shared().scheduleResumeAfterDictation();
}

void FloatingPostDictationPanel::startDismissTimer()
{
    const Milliseconds delay = AppState::shared().voiceActivationEnabled() ? shownForWithVoice : shownFor;
    QPointer<FloatingPostDictationPanel> self(this);
    m_dismissTimer = Clock::shared().singleShot(delay, this, [self] {
        if (self)
            self->hide(true);
    });
}

void FloatingPostDictationPanel::pickerToggled(bool open)
{
    m_keyState.pickerOpen = open;
    if (open)
        m_keyState.engaged = true;
    updateTakenKeys();
    if (open)
        m_dismissTimer.cancel();
    else
        startDismissTimer();
    QPointer<FloatingPostDictationPanel> self(this);
    QMetaObject::invokeMethod(this, [self] {
        if (self)
            self->resizeToFitContent();
    }, Qt::QueuedConnection);
}

void FloatingPostDictationPanel::resizeToFitContent()
{
    if (!m_panel || !m_view)
        return;
    m_view->adjustSize();
    const QSize fitting = m_view->size();
    const QRect card(m_panel->pos() + QPoint(margin, margin), m_panel->size() - QSize(2 * margin, 2 * margin));
    const QRect placed = panelResized(card, fitting, DesktopEnvironment::shared().pointerScreen());
    m_panel->setGeometry(QRect(placed.topLeft() - QPoint(margin, margin), fitting + QSize(2 * margin, 2 * margin)));
    m_view->move(margin, margin);
}

// ---- keys ----

void FloatingPostDictationPanel::installKeyHandling()
{
    m_keyState = PostDictationKeyState {};
    m_keyState.reformatDisabled = !m_isReformatEnabled;
    m_keyState.hasPresets = !m_availablePresets.isEmpty();
    m_keyState.availableNumbers = QSet<int>(m_presetGlobalNumbers.cbegin(), m_presetGlobalNumbers.cend());
    m_keyState.pickerOpen = m_viewModel->showPresetPicker();
    m_keyState.selectedIndex = -1;
    m_keyState.buttonCount = m_keyState.hasPresets ? 3 : 2;
    m_keyState.presetCount = int(m_availablePresets.size());
    if (!m_keyboard)
        m_keyboard = m_keyboardFactory();
    if (!m_keyboard || !m_keyboard->start()) {
        log(QStringLiteral("[PostDictationPanel] Failed to take the panel's keys"));
        return;
    }
    m_keyConnection = connect(m_keyboard.get(), &GlobalKeyMonitor::keyPressed, this, &FloatingPostDictationPanel::handleKey);
    m_keyState.tapActive = true;
    updateTakenKeys();
}

void FloatingPostDictationPanel::removeKeyHandling()
{
    m_keyState.tapActive = false;
    disconnect(m_keyConnection);
    if (m_keyboard && m_keyboard->isRunning()) {
        m_keyboard->setTakenKeys({});
        m_keyboard->stop();
    }
    m_taken.clear();
}

void FloatingPostDictationPanel::updateTakenKeys()
{
    if (!m_keyboard || !m_keyState.tapActive)
        return;
    const QList<KeyCombo> wanted = takenKeys(m_keyState);
    if (wanted == m_taken)
        return;
    m_taken = wanted;
    m_keyboard->setTakenKeys(wanted);
}

void FloatingPostDictationPanel::handleKey(const KeyPress& press)
{
    if (press.flags & (ModifierFlag::control | ModifierFlag::option | ModifierFlag::command))
        return;
    const std::optional<PostDictationAction> action = actionForKey(m_keyState, press.keyCode);
    updateTakenKeys();
    if (!action)
        return;
    QPointer<FloatingPostDictationPanel> self(this);
    const PostDictationAction chosen = *action;
    QMetaObject::invokeMethod(this, [self, chosen] {
        if (self)
            self->handleAction(chosen);
    }, Qt::QueuedConnection);
}

void FloatingPostDictationPanel::handleAction(const PostDictationAction& action)
{
    if (!m_panel)
        return;
    switch (action.kind) {
    case Kind::selectPreset: {
        const qsizetype index = m_presetGlobalNumbers.indexOf(action.value);
        if (index >= 0)
            reformat(m_availablePresets.at(index));
        break;
    }
    case Kind::navigate:
        m_viewModel->setSelectedIndex(action.value);
        startDismissTimer();
        break;
    case Kind::copy:
        copyLastText();
        break;
    case Kind::remove:
        deleteInsertedText();
        break;
    case Kind::openPicker:
        if (m_isReformatEnabled) {
            m_viewModel->setShowPresetPicker(true);
            m_viewModel->setSelectedIndex(0);
            m_keyState.selectedIndex = 0;
        }
        break;
    case Kind::dismiss:
        hide(true);
        break;
    case Kind::closePicker:
        m_viewModel->setShowPresetPicker(false);
        m_viewModel->setSelectedIndex(1);
        m_keyState.selectedIndex = 1;
        break;
    case Kind::confirm:
        if (!m_viewModel->showPresetPicker()) {
            hide(true);
        } else {
            const qint64 index = m_viewModel->selectedIndex();
            if (index >= 0 && index < m_availablePresets.size())
                reformat(m_availablePresets.at(index));
        }
        break;
    }
}

// ---- actions ----

void FloatingPostDictationPanel::copyLastText()
{
    Clipboard::shared().setText(m_lastText);
    hide(true);
}

QCoro::Task<bool> FloatingPostDictationPanel::targetIsActive(TargetWindow target)
{
    QPointer<FloatingPostDictationPanel> self(this);
    Workspace& workspace = Workspace::shared();
    if (!target.isValid())
        co_return false;
    TargetWindow active = workspace.activeWindow();
    if (active.isSameWindow(target))
        co_return true;
    // Only a window of this program may be put aside for the target; the
    // user's own switch to another window is respected.
    if (!active.isValid() || active.pid != QCoreApplication::applicationPid())
        co_return false;
    workspace.activateWindow(target);
    for (int step = 0; step < activationSteps; ++step) {
        co_await Clock::shared().sleep(activationStep);
        if (!self)
            co_return false;
        if (workspace.activeWindow().isSameWindow(target))
            co_return true;
    }
    co_return false;
}

void FloatingPostDictationPanel::finishReformat(quint64 generation, bool succeeded)
{
    if (generation != m_generation)
        return;
    m_viewModel->setIsReformatting(false);
    SoundFeedbackService::shared().play(succeeded ? FeedbackSound::success : FeedbackSound::error);
    if (succeeded)
        hide(true);
    else if (m_isVisible)
        startDismissTimer();
}

QCoro::Task<> FloatingPostDictationPanel::reformat(Preset preset)
{
    QPointer<FloatingPostDictationPanel> self(this);
    const quint64 generation = m_generation;
    m_viewModel->setShowPresetPicker(false);
    m_viewModel->setIsReformatting(true);
    m_dismissTimer.cancel();
    const QString oldText = m_lastText;
    const TargetWindow target = m_previousWindow;
    log(targetDescription(target, QStringLiteral("reformat")));

    const Outcome<QString> rewritten = co_await StyleApplicationService::shared().applyStyle(preset, oldText);
    if (!self)
        co_return;
    if (!rewritten) {
        log(QStringLiteral("[PostDictation] Reformat failed: ") + rewritten.error());
        // The text stays as it was; the user is told why, as after a dictation.
        ToastManager::shared().showError(L(LocalizedString::styleNotApplied), styleFailureMessage(rewritten.error()));
        finishReformat(generation, false);
        co_return;
    }
    const QString newText = rewritten.value();
    if (generation == m_generation) {
        m_lastText = newText;
        removeKeyHandling();
    }
    const bool active = co_await targetIsActive(target);
    if (!self)
        co_return;
    log(QStringLiteral("[PostDictation] targetApp active=") + (active ? QStringLiteral("true") : QStringLiteral("false")));
    if (!active) {
        // The text stays where it is; the rewrite waits on the clipboard.
        Clipboard::shared().setText(newText);
        ToastManager::shared().showInfo(L(LocalizedString::postDictationTargetChanged),
                                        L(LocalizedString::postDictationRewriteOnClipboard));
        if (generation == m_generation) {
            m_viewModel->setIsReformatting(false);
            hide(true);
        }
        co_return;
    }

    const bool replaced = co_await replaceViaAccessibility(target, oldText, newText);
    if (!self)
        co_return;
    if (replaced) {
        finishReformat(generation, true);
        co_return;
    }

    const int count = text::characterCount(oldText);
    QString pasted = newText;
    bool sent;
    if (target.isTerminal()) {
        log(QStringLiteral("[PostDictation] Trying backspace + paste (terminal)"));
        // A line break would run what stands on the command line.
        pasted.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
        pasted.replace(QLatin1Char('\n'), QLatin1Char(' '));
        pasted.replace(QLatin1Char('\r'), QLatin1Char(' '));
        sent = press(SyntheticKey::backspace, count);
        co_await Clock::shared().sleep(terminalPasteDelay);
    } else {
        log(QStringLiteral("[PostDictation] Trying keyboard selection + paste"));
        sent = press(SyntheticKey::left, count, KeyModifier::shift);
        co_await Clock::shared().sleep(selectionSettleTime(count));
    }
    if (!self)
        co_return;
    InsertionResult inserted;
    if (sent) {
        const ClipboardAfterInsertion after = AppState::shared().autoCopyToClipboard()
            ? ClipboardAfterInsertion::keepText
            : ClipboardAfterInsertion::restorePrevious;
        inserted = co_await TextInserter::shared().insert(pasted, target, after);
        if (!self)
            co_return;
    }
    if (!inserted.inserted()) {
        Clipboard::shared().setText(newText);
        ToastManager::shared().showInfo(L(LocalizedString::insertionLeftOnClipboard),
                                        L(LocalizedString::postDictationRewriteOnClipboard));
    }
    finishReformat(generation, inserted.inserted());
    if (!inserted.inserted() && generation == m_generation)
        hide(true);
}

QCoro::Task<> FloatingPostDictationPanel::deleteInsertedText()
{
    QPointer<FloatingPostDictationPanel> self(this);
    const quint64 generation = m_generation;
    const TargetWindow target = m_previousWindow;
    const QString text = m_lastText;
    log(targetDescription(target, QStringLiteral("delete")));
    removeKeyHandling();
    const bool active = co_await targetIsActive(target);
    if (!self)
        co_return;
    auto done = [self, generation] {
        if (self && generation == self->m_generation)
            self->hide(false);
    };
    if (!active) {
        log(QStringLiteral("[PostDictation] delete: the text's window is not active, nothing sent"));
        ToastManager::shared().showInfo(L(LocalizedString::postDictationTargetChanged),
                                        L(LocalizedString::postDictationNothingDeleted));
        done();
        co_return;
    }
    const int count = text::characterCount(text);
    if (target.isTerminal()) {
        log(QStringLiteral("[PostDictation] delete via backspace (%1 chars)").arg(count));
        press(SyntheticKey::backspace, count);
        done();
        co_return;
    }
    const bool deleted = co_await deleteViaAccessibility(target, text);
    if (!self)
        co_return;
    if (deleted) {
        done();
        co_return;
    }
    log(QStringLiteral("[PostDictation] delete via keyboard selection + delete"));
    if (press(SyntheticKey::left, count, KeyModifier::shift)) {
        co_await Clock::shared().sleep(selectionSettleTime(count));
        if (!self)
            co_return;
        press(SyntheticKey::backspace, 1);
    }
    done();
}

} // namespace parlen
