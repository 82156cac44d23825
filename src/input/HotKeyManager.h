#pragma once
// The trigger-key monitor's mode flags, as the dictation engine reads and
// clears them. The monitor implements this interface; until it is
// registered, the flags below are only stored.

#include "base/Registry.h"

namespace parlen {

class NullHotKeyManager;

class HotKeyManager {
public:
    using DefaultImplementation = NullHotKeyManager;
    virtual ~HotKeyManager() = default;
    static HotKeyManager& shared() { return Registry<HotKeyManager>::get(); }

    virtual bool isHandsFreeMode() const = 0;
    virtual void setIsHandsFreeMode(bool value) = 0;
    virtual bool isCommandMode() const = 0;
    virtual void setIsCommandMode(bool value) = 0;
    virtual bool isCommandHandsFreeMode() const = 0;
    virtual void setIsCommandHandsFreeMode(bool value) = 0;
    // Whether the dictation key is held.
    virtual bool isKeyDown() const = 0;
    virtual void setIsKeyDown(bool value) = 0;
    // Recomputes the monitor's own flag that is true while any of the three modes is on.
    virtual void refreshCancellableModeFlag() = 0;
};

class NullHotKeyManager : public HotKeyManager {
public:
    bool isHandsFreeMode() const override { return m_handsFree; }
    void setIsHandsFreeMode(bool value) override { m_handsFree = value; }
    bool isCommandMode() const override { return m_command; }
    void setIsCommandMode(bool value) override { m_command = value; }
    bool isCommandHandsFreeMode() const override { return m_commandHandsFree; }
    void setIsCommandHandsFreeMode(bool value) override { m_commandHandsFree = value; }
    bool isKeyDown() const override { return m_keyDown; }
    void setIsKeyDown(bool value) override { m_keyDown = value; }
    void refreshCancellableModeFlag() override { }

private:
    bool m_handsFree = false;
    bool m_command = false;
    bool m_commandHandsFree = false;
    bool m_keyDown = false;
};

} // namespace parlen
