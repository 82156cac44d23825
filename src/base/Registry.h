#pragma once
// Process-wide service instances. Every `shared()` in the program goes through
// `Registry<T>`, so a test can put a fake in place of a service and have the
// original back when the test ends.
//
// The instance is made on first use: by the factory a subsystem registered for
// T, else by T::DefaultImplementation when T names one (the real or null implementation of services
// that are built elsewhere), else by T's default constructor.

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

namespace parlen {

template <typename T>
class Registry {
public:
    using Factory = std::function<std::unique_ptr<T>()>;

    static T& get()
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (s.current)
            return *s.current;
        if (!s.owned)
            s.owned = make(s);
        s.current = s.owned.get();
        return *s.current;
    }

    // True when an instance exists (made or installed) without making one.
    static bool exists()
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        return s.current != nullptr;
    }

    // The factory used the next time an instance has to be made.
    static void setFactory(Factory factory)
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        s.factory = std::move(factory);
    }

    // Puts `instance` (not owned) in place and returns what was there before.
    static T* install(T* instance)
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        T* previous = s.current;
        s.current = instance;
        return previous;
    }

    // Drops the instance the registry made itself; the next `get()` makes a new one.
    static void reset()
    {
        std::unique_ptr<T> doomed;
        {
            auto& s = state();
            std::lock_guard lock(s.mutex);
            if (s.current == s.owned.get())
                s.current = nullptr;
            doomed = std::move(s.owned);
        }
    }

private:
    struct State {
        std::recursive_mutex mutex;
        Factory factory;
        std::unique_ptr<T> owned;
        T* current = nullptr;
    };

    static State& state()
    {
        static State s;
        return s;
    }

    static std::unique_ptr<T> make(State& s)
    {
        if (s.factory)
            return s.factory();
        if constexpr (requires { typename T::DefaultImplementation; })
            return std::make_unique<typename T::DefaultImplementation>();
        else if constexpr (!std::is_abstract_v<T> && std::is_default_constructible_v<T>)
            return std::make_unique<T>();
        else
            static_assert(!std::is_abstract_v<T>, "register a factory or name a DefaultImplementation");
        return nullptr;
    }
};

// Installs a fake for the lifetime of this object (typically one test).
template <typename T>
class ScopedInstall {
public:
    explicit ScopedInstall(T& instance) : m_previous(Registry<T>::install(&instance)) { }
    ~ScopedInstall() { Registry<T>::install(m_previous); }
    ScopedInstall(const ScopedInstall&) = delete;
    ScopedInstall& operator=(const ScopedInstall&) = delete;

private:
    T* m_previous;
};

} // namespace parlen
