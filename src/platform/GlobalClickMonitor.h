#pragma once
// Mouse-button presses anywhere on the desktop, for floating cards that leave
// when the user clicks elsewhere (the error card, the post-dictation panel).
// Presses are observed, never taken from the window that gets them.
//
// `watch()` reports each left or right button press with the pointer's
// position (global logical coordinates) on the main thread until the returned
// watch is destroyed. It gives nullptr where other programs' clicks cannot be
// seen (a Wayland session, no X display, an X server without XInput 2); the
// caller then does without. On X11 the presses are XInput2 raw button events
// read on a connection of the watch's own. Main thread only.

#include "base/Registry.h"

#include <QList>
#include <QPoint>

#include <functional>
#include <memory>

namespace parlen {

// Ends its watch when destroyed.
class ClickWatch {
public:
    virtual ~ClickWatch() = default;
};

class X11GlobalClickMonitor;

class GlobalClickMonitor {
public:
    using DefaultImplementation = X11GlobalClickMonitor;
    using Handler = std::function<void(QPoint globalPosition)>;
    virtual ~GlobalClickMonitor() = default;
    static GlobalClickMonitor& shared() { return Registry<GlobalClickMonitor>::get(); }

    virtual std::unique_ptr<ClickWatch> watch(Handler onPress) = 0;
};

class X11GlobalClickMonitor : public GlobalClickMonitor {
public:
    std::unique_ptr<ClickWatch> watch(Handler onPress) override;
};

// Clicks in a test: `press()` reaches every live watch.
class FakeGlobalClickMonitor : public GlobalClickMonitor {
public:
    std::unique_ptr<ClickWatch> watch(Handler onPress) override
    {
        if (!available)
            return nullptr;
        auto handle = std::make_unique<Watch>(this, std::move(onPress));
        m_watches.append(handle.get());
        return handle;
    }
    void press(QPoint position)
    {
        const QList<Watch*> watches = m_watches;
        for (Watch* w : watches) {
            if (m_watches.contains(w))
                w->handler(position);
        }
    }
    int liveWatches() const { return int(m_watches.size()); }

    bool available = true;

private:
    struct Watch : ClickWatch {
        Watch(FakeGlobalClickMonitor* owner, Handler h) : owner(owner), handler(std::move(h)) { }
        ~Watch() override { owner->m_watches.removeAll(this); }
        FakeGlobalClickMonitor* owner;
        Handler handler;
    };
    QList<Watch*> m_watches;
};

} // namespace parlen
