#pragma once
// What the trigger keys and the global shortcuts ask of the dictation
// engine. The engine implements this and registers itself when it is made;
// until then the null control below only logs.
//
// Every call is made from the main thread. Starts and stops never fail
// towards the caller: the engine reports its own refusals.

#include "base/Log.h"
#include "base/Registry.h"
#include "platform/Workspace.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace parlen {

class NullDictationControl;

class DictationControl {
public:
    using DefaultImplementation = NullDictationControl;
    virtual ~DictationControl() = default;
    static DictationControl& shared() { return Registry<DictationControl>::get(); }

    // The engine's state as its raw value ("idle", "recording", "commandRecording"…).
    virtual QString stateRawValue() const = 0;
    // A start asked for while the engine was busy waits to run when it is idle again.
    virtual bool pendingDictationRequest() const = 0;
    // Drops such a waiting start.
    virtual void cancelPendingDictationRequest() = 0;

    // `recursive` is for the engine's own re-entry; callers here pass false.
    virtual QCoro::Task<> startDictation(bool recursive = false) = 0;
    virtual QCoro::Task<> stopDictation() = 0;
    virtual QCoro::Task<> cancelRecording() = 0;

    // Command mode: rewrites `selectedText` (the last dictation when there is
    // none) by a spoken instruction and pastes the result into
    // `previousWindow`. Starts only from the idle state.
    virtual QCoro::Task<> startCommandMode(std::optional<QString> selectedText, TargetWindow previousWindow)
    {
        log(QStringLiteral("[DictationManager] Command mode is not available"));
        co_return;
    }
    virtual QCoro::Task<> stopCommandMode() { co_return; }

    // Short notices.
    virtual void showOfflineIndicator() = 0;
    virtual void showOnlineIndicator() = 0;
    virtual void showModelChanged(const QString& displayName) = 0;
    virtual void showOfflineModelChanged(const QString& displayName) = 0;
};

class NullDictationControl : public DictationControl {
public:
    QString stateRawValue() const override { return QStringLiteral("idle"); }
    bool pendingDictationRequest() const override { return false; }
    void cancelPendingDictationRequest() override { }
    QCoro::Task<> startDictation(bool) override
    {
        log(QStringLiteral("[DictationManager] No dictation engine to start"));
        co_return;
    }
    QCoro::Task<> stopDictation() override { co_return; }
    QCoro::Task<> cancelRecording() override { co_return; }
    void showOfflineIndicator() override { }
    void showOnlineIndicator() override { }
    void showModelChanged(const QString&) override { }
    void showOfflineModelChanged(const QString&) override { }
};

} // namespace parlen
