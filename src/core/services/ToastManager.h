#pragma once
// Short floating messages. The feedback windows provide the implementation.
//
// Every operation may be called from any thread: the work is queued on the
// main thread and the call returns at once. Callers pass finished texts in
// the interface language (an empty message when there is nothing to add).

#include "base/Registry.h"

#include <QString>

namespace parlen {

// The kind of a toast: its symbol and colour.
enum class ToastType {
    success,
    error,
    info,
    warning,
};

class NullToastManager;

class ToastManager {
public:
    using DefaultImplementation = NullToastManager;
    virtual ~ToastManager() = default;
    static ToastManager& shared() { return Registry<ToastManager>::get(); }

    // Replaces any visible toast by an error toast shown for 4.0 s.
    virtual void showError(const QString& title, const QString& message) = 0;
    // Replaces any visible toast by an information toast shown for 3.0 s.
    virtual void showInfo(const QString& title, const QString& message) = 0;
    // Replaces any visible toast by a success toast shown for 3.0 s.
    virtual void showSuccess(const QString& title, const QString& message) { }
    // The common path of the three above: a toast of `type` for `seconds`.
    virtual void showToast(ToastType type, const QString& title, const QString& message, double seconds) { }
    // Takes the toast shown with `title` away if it is still on screen: what
    // it told the user no longer holds. Another toast is left alone.
    virtual void withdraw(const QString& title) { }

    // The offline mode was just switched on (off): no toast, the dictation
    // engine flashes its offline (online) indicator from a main-thread task.
    virtual void showOfflineModeNotice();
    virtual void showOnlineModeNotice();
};

class NullToastManager : public ToastManager {
public:
    void showError(const QString&, const QString&) override { }
    void showInfo(const QString&, const QString&) override { }
};

} // namespace parlen
