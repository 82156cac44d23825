#pragma once
// Short floating messages. The feedback windows provide the implementation.

#include "base/Registry.h"

#include <QString>

namespace parlen {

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
};

class NullToastManager : public ToastManager {
public:
    void showError(const QString&, const QString&) override { }
    void showInfo(const QString&, const QString&) override { }
};

} // namespace parlen
