// Triggers from outside the keyboard watch: a desktop's own shortcut running
// `parlen-trigger --start` / `--stop` / `--toggle` (and the command mode's
// counterparts), or a global shortcut the desktop reports over its portal.
#include "input/HotKeyManager.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "input/ShortcutManager.h"
#include "platform/KeyCodes.h"

#include <algorithm>

namespace parlen {

namespace {

QString roleText(TriggerRole role)
{
    return role == TriggerRole::dictation ? QStringLiteral("dictation") : QStringLiteral("command");
}

} // namespace

void HotKeyManager::handleTriggerRequest(const TriggerRequest& request)
{
    const QString name = request.name();
    if (m_paused) {
        log(QStringLiteral("[HotKeyManager] Trigger request %1 ignored while paused").arg(name));
        return;
    }
    const TriggerRole role = request.role;
    const bool down = isTriggerHeldExternally(role);
    ExternalTriggerOrder& order = role == TriggerRole::dictation ? m_dictationTriggerOrder : m_commandTriggerOrder;
    // Two calls of the command line may overtake each other on their way
    // here; an older one must not undo a newer one (a late "start" after its
    // "stop" would record with nobody left to end it). Each trigger keeps its
    // own order: the two keys are pressed independently.
    if (request.sentAt) {
        // A press whose release came first: the key was tapped. Played as the
        // tap it was, it counts towards a double tap and leaves nothing held.
        // Stamps made within one tick of the system clock may even put the
        // press a little after its release.
        // Its release is the first unmatched one made after it.
        const auto ownRelease = std::find_if(order.unmatchedReleases.begin(), order.unmatchedReleases.end(), [&](qint64 release) {
            return *request.sentAt <= release + triggerReorderAllowance.count();
        });
        const bool pressOfUnmatchedRelease = request.action == TriggerAction::press && !down
            && ownRelease != order.unmatchedReleases.end();
        if (pressOfUnmatchedRelease) {
            log(QStringLiteral("[HotKeyManager] Trigger request %1 arrived after its release - taken as a tap").arg(name));
            order.unmatchedReleases.erase(ownRelease);
            order.lastSentAt = std::max(order.lastSentAt.value_or(*request.sentAt), *request.sentAt);
            setExternalTrigger(role, true, request.sentAt);
            setExternalTrigger(role, false);
            playWaitingTriggerRequests(role);
            return;
        }
        if (!order.waiting.isEmpty()) {
            order.waiting.append(request);
            return;
        }
        // A press made soon after a release whose press has not come: that
        // press may still be on its way (a double tap's calls arriving as
        // release, second press, first press). The taps count only if they
        // are played in the order they were made, so this press waits a
        // moment for it. Later than a double tap's interval, the earlier tap
        // could not make one with this press, and nothing waits.
        const bool soonAfterAnUnmatchedRelease = std::any_of(
            order.unmatchedReleases.begin(), order.unmatchedReleases.end(),
            [&](qint64 release) { return *request.sentAt - release < doubleTapInterval.count(); });
        if (request.action == TriggerAction::press && !down && soonAfterAnUnmatchedRelease) {
            log(QStringLiteral("[HotKeyManager] Trigger request %1 waits for the press of the release before it").arg(name));
            order.waiting.append(request);
            order.waitLimit = Clock::shared().singleShot(latePressWait, this, [this, role] {
                ExternalTriggerOrder& order = role == TriggerRole::dictation ? m_dictationTriggerOrder
                                                                             : m_commandTriggerOrder;
                // It did not come: the releases were ones of their own.
                order.unmatchedReleases.clear();
                playWaitingTriggerRequests(role);
            });
            return;
        }
        // A release made before a press that found the trigger still down
        // ends the press before that one: the calls of a quick double tap
        // overtook each other. They are played in the order they were made.
        if (request.action == TriggerAction::release && down && order.pressWhileDownSentAt
            && *request.sentAt <= *order.pressWhileDownSentAt) {
            log(QStringLiteral("[HotKeyManager] Trigger request %1 arrived after the next press - played in the order made")
                    .arg(name));
            const qint64 nextPress = *order.pressWhileDownSentAt;
            setExternalTrigger(role, false);
            setExternalTrigger(role, true, nextPress);
            return;
        }
        // A release stamped a little before the press it ends is that press's.
        // A toggle is a whole press of the key and counts whenever it comes:
        // dropped, it would leave running a recording the user's last press
        // ended (two quick presses whose calls overtook each other).
        const qint64 tolerance = request.action == TriggerAction::release ? triggerReorderAllowance.count() : 0;
        if (request.action != TriggerAction::toggle && order.lastSentAt && *request.sentAt < *order.lastSentAt - tolerance) {
            log(QStringLiteral("[HotKeyManager] Trigger request %1 arrived after a newer one - ignored").arg(name));
            return;
        }
        order.lastSentAt = std::max(order.lastSentAt.value_or(*request.sentAt), *request.sentAt);
    }
    switch (request.action) {
    case TriggerAction::press:
        if (down) {
            log(QStringLiteral("[HotKeyManager] Trigger request %1: already pressed").arg(name));
            if (request.sentAt)
                order.pressWhileDownSentAt = request.sentAt;
            return;
        }
        log(QStringLiteral("[HotKeyManager] Trigger request %1: pressed").arg(name));
        setExternalTrigger(role, true, request.sentAt);
        return;
    case TriggerAction::release:
        if (!down) {
            log(QStringLiteral("[HotKeyManager] Trigger request %1: not pressed").arg(name));
            // Its press may still be on the way. Only the last few are kept:
            // older ones are strays.
            if (request.sentAt) {
                QList<qint64>& releases = order.unmatchedReleases;
                releases.insert(std::upper_bound(releases.begin(), releases.end(), *request.sentAt), *request.sentAt);
                if (releases.size() > maxUnmatchedReleases)
                    releases.removeFirst();
            }
            return;
        }
        log(QStringLiteral("[HotKeyManager] Trigger request %1: released").arg(name));
        setExternalTrigger(role, false);
        return;
    case TriggerAction::toggle:
        break;
    }

    // A toggle: a press-only shortcut. While held by --start it is its release.
    if (down) {
        log(QStringLiteral("[HotKeyManager] Trigger request %1: releases the held trigger").arg(name));
        setExternalTrigger(role, false);
        return;
    }
    if (role == TriggerRole::dictation) {
        const bool busy = m_isHandsFreeMode || m_isCommandMode || m_isKeyDown || m_isWaitingForDelay;
        if (!busy) {
            log(QStringLiteral("[HotKeyManager] Trigger request %1: starting hands-free recording").arg(name));
            m_tapCount = 0;
            setIsHandsFreeMode(true);
            refreshCancellableModeFlag();
            startHandsFreeRecording();
            return;
        }
        // What runs ends as it would at a tap of the key.
        log(QStringLiteral("[HotKeyManager] Trigger request %1: ending what runs").arg(name));
        setExternalTrigger(role, true);
        setExternalTrigger(role, false);
        return;
    }
    if (m_isCommandMode || m_isCommandHandsFreeMode) {
        log(QStringLiteral("[HotKeyManager] Trigger request %1: stopping command mode").arg(name));
        cancelCommandHold();
        stopCommandRecording();
        return;
    }
    if (m_isHandsFreeMode || m_isKeyDown || m_isWaitingForDelay) {
        log(QStringLiteral("[HotKeyManager] Trigger request %1: a dictation runs - ignored").arg(name));
        return;
    }
    log(QStringLiteral("[HotKeyManager] Trigger request %1: starting hands-free command mode").arg(name));
    m_commandTapCount = 0;
    startHandsFreeCommandRecording();
}

void HotKeyManager::playWaitingTriggerRequests(TriggerRole role)
{
    ExternalTriggerOrder& order = role == TriggerRole::dictation ? m_dictationTriggerOrder : m_commandTriggerOrder;
    order.waitLimit.cancel();
    const QList<TriggerRequest> waiting = std::exchange(order.waiting, {});
    for (const TriggerRequest& request : waiting)
        handleTriggerRequest(request);
}

QList<GlobalShortcut> HotKeyManager::desktopShortcuts()
{
    // Key combinations: a modifier on its own cannot be bound the same way on
    // every desktop (KDE 5.27 takes "Control_R" for both Ctrl keys).
    QList<GlobalShortcut> shortcuts {
        { QStringLiteral("dictation"), L(LocalizedString::globalShortcutDictation), QStringLiteral("CTRL+ALT+D") },
        { QStringLiteral("command"), L(LocalizedString::globalShortcutCommand), QStringLiteral("CTRL+ALT+E") },
    };
    const ShortcutManager& custom = ShortcutManager::shared();
    for (ShortcutAction action : allShortcutActions()) {
        const CustomShortcut shortcut = custom.shortcut(action);
        if (shortcut.isEnabled)
            shortcuts.append({ shortcutActionRawValue(action), shortcutActionDisplayName(action),
                               portalShortcutTrigger(shortcut.keyCode, shortcut.modifiers) });
    }
    return shortcuts;
}

void HotKeyManager::startDesktopShortcuts()
{
    GlobalShortcuts& shortcuts = GlobalShortcuts::shared();
    if (!m_desktopShortcutsConnected) {
        m_desktopShortcutsConnected = true;
        auto role = [](const QString& id) -> std::optional<TriggerRole> {
            if (id == QLatin1String("dictation"))
                return TriggerRole::dictation;
            if (id == QLatin1String("command"))
                return TriggerRole::command;
            return std::nullopt;
        };
        // The desktop's times are not usable (KDE sends 0): the gestures are
        // timed on arrival with this program's clock.
        connect(&shortcuts, &GlobalShortcuts::activated, this, [this, role](const QString& id) {
            if (const std::optional<TriggerRole> r = role(id)) {
                handleTriggerRequest({ *r, TriggerAction::press, std::nullopt });
                return;
            }
            // A custom shortcut acts on its press, as its key does; one
            // switched off since the desktop bound it does nothing.
            const std::optional<ShortcutAction> action = shortcutActionFromRawValue(id);
            if (!action || m_paused || !ShortcutManager::shared().shortcut(*action).isEnabled)
                return;
            log(QStringLiteral("[HotKeyManager] The desktop's global shortcut \"%1\"").arg(id));
            runShortcutAction(*action);
        });
        connect(&shortcuts, &GlobalShortcuts::deactivated, this, [this, role](const QString& id) {
            if (const std::optional<TriggerRole> r = role(id))
                handleTriggerRequest({ *r, TriggerAction::release, std::nullopt });
        });
    }
    QPointer<HotKeyManager> self(this);
    runTask([self]() -> QCoro::Task<> {
        // A statement of its own: GCC 12 can destroy a temporary argument of a co_await expression twice.
        QCoro::Task<GlobalShortcuts::State> starting = GlobalShortcuts::shared().start(desktopShortcuts());
        const GlobalShortcuts::State state = co_await std::move(starting);
        if (!self)
            co_return;
        log(QStringLiteral("[HotKeyManager] The desktop's global shortcuts: ") + GlobalShortcuts::stateName(state)
            + (state == GlobalShortcuts::State::active ? QString()
                                                       : QStringLiteral(" - bind parlen --start/--stop or --toggle "
                                                                        "in the desktop's keyboard settings")));
    });
}

void HotKeyManager::setExternalTrigger(TriggerRole role, bool down, std::optional<qint64> sentAt)
{
    bool& held = role == TriggerRole::dictation ? m_externalDictationDown : m_externalCommandDown;
    ScopedTimer& limit = role == TriggerRole::dictation ? m_externalDictationLimit : m_externalCommandLimit;
    held = down;
    if (down) {
        const Milliseconds longest = role == TriggerRole::dictation ? longestDictationPress : longestCommandPress;
        limit = Clock::shared().singleShot(longest, this, [this, role] {
            if (!isTriggerHeldExternally(role))
                return;
            log(QStringLiteral("[HotKeyManager] ⚠️ The %1 trigger was never released - ending it at the longest allowed")
                    .arg(roleText(role)));
            setExternalTrigger(role, false);
        });
    } else {
        limit.cancel();
        // Whatever way the trigger went up, a press that came while it was
        // down no longer waits for its release.
        (role == TriggerRole::dictation ? m_dictationTriggerOrder : m_commandTriggerOrder).pressWhileDownSentAt.reset();
    }
    if (down && role == TriggerRole::dictation)
        m_pressSentAt = sentAt;
    applyTriggerState(false);
    m_pressSentAt.reset();
}

} // namespace parlen
