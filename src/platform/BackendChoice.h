#pragma once
// The implementations a desktop session can give a platform service, each
// tried in turn at start-up: the most preferred one that works here is the
// one the program uses. A candidate's maker returns nothing when it does not
// apply to the session or its trial fails (a protocol the compositor lacks,
// a portal interface that exists but refuses): the next one is tried.
//
//   BackendChoice<KeyInjector>::offer("virtual keyboard", 40, [](const DesktopSession& s) { … });
//
// Offers are made before `installDesktopBackends` (DesktopBackends.h) runs;
// `choose` is called once per service, when it is first used. Main thread.

#include "base/Log.h"
#include "platform/DesktopSession.h"

#include <QString>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace parlen {

template <typename T>
class BackendChoice {
public:
    using Maker = std::function<std::unique_ptr<T>(const DesktopSession&)>;
    struct Candidate {
        QString name;
        int preference = 0; // higher is tried first; equal ones in the order offered
        Maker make;
    };

    // Adds (or, under the same name, replaces) a candidate.
    static void offer(const QString& name, int preference, Maker make)
    {
        auto& list = candidates();
        list.erase(std::remove_if(list.begin(), list.end(), [&](const Candidate& c) { return c.name == name; }), list.end());
        list.push_back({ name, preference, std::move(make) });
        std::stable_sort(list.begin(), list.end(),
                         [](const Candidate& a, const Candidate& b) { return a.preference > b.preference; });
    }

    // The first candidate, most preferred first, that gives an instance for
    // `session`; nothing when none does. `chosen` receives its name.
    static std::unique_ptr<T> choose(const DesktopSession& session, QString* chosen = nullptr)
    {
        for (const Candidate& candidate : candidates()) {
            if (std::unique_ptr<T> made = candidate.make(session)) {
                if (chosen)
                    *chosen = candidate.name;
                return made;
            }
        }
        if (chosen)
            chosen->clear();
        return nullptr;
    }

    static QStringList names()
    {
        QStringList result;
        for (const Candidate& candidate : candidates())
            result << candidate.name;
        return result;
    }

    // Forgets every offer (tests).
    static void withdrawAll() { candidates().clear(); }

private:
    static std::vector<Candidate>& candidates()
    {
        static std::vector<Candidate> list;
        return list;
    }
};

} // namespace parlen
