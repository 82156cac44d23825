#include "platform/wayland/ForeignToplevelFocus.h"

#include <gtest/gtest.h>

#include <vector>

using namespace parlen;

namespace {

// Three toplevels, by the handles the compositor gave them.
const int toplevelA = 1, toplevelB = 2, toplevelC = 3;

// One event of the protocol: `activated` (or not) with its "done", a title
// change with its "done", a state without "done" yet, or a close.
struct ToplevelEvent {
    enum Kind { state, title, stateNotDone, closed } kind;
    int toplevel;
    bool activated = false;
};

struct ToplevelFocusCase {
    const char* name;
    std::vector<ToplevelEvent> events;
    int front; // 0: none
    int focusChanges; // reported while the events were handled
};

class ForeignToplevels : public ::testing::TestWithParam<ToplevelFocusCase> { };

TEST_P(ForeignToplevels, TheToplevelInFrontIsTheOneLastToldActivated)
{
    foreigntoplevel::Toplevels toplevels;
    const auto key = [](int toplevel) { return reinterpret_cast<const void*>(quintptr(toplevel)); };
    for (int toplevel : { toplevelA, toplevelB, toplevelC }) {
        toplevels.add(key(toplevel));
        toplevels.setAppId(key(toplevel), QStringLiteral("org.example.app%1").arg(toplevel));
        toplevels.setTitle(key(toplevel), QStringLiteral("Window %1").arg(toplevel));
        toplevels.done(key(toplevel));
    }
    int changes = 0;
    for (const ToplevelEvent& event : GetParam().events) {
        switch (event.kind) {
        case ToplevelEvent::state:
            toplevels.setActivated(key(event.toplevel), event.activated);
            changes += toplevels.done(key(event.toplevel));
            break;
        case ToplevelEvent::title:
            toplevels.setTitle(key(event.toplevel), QStringLiteral("Renamed"));
            changes += toplevels.done(key(event.toplevel));
            break;
        case ToplevelEvent::stateNotDone:
            toplevels.setActivated(key(event.toplevel), event.activated);
            break;
        case ToplevelEvent::closed:
            changes += toplevels.closed(key(event.toplevel));
            break;
        }
    }
    const TargetWindow front = toplevels.focused();
    if (GetParam().front == 0) {
        EXPECT_FALSE(front.isValid());
    } else {
        EXPECT_TRUE(front.isValid());
        EXPECT_EQ(front.className, QStringLiteral("org.example.app%1").arg(GetParam().front));
        EXPECT_EQ(front.instanceName, front.className);
        EXPECT_TRUE(foreigntoplevel::Toplevels::isOwnWindow(front));
    }
    EXPECT_EQ(changes, GetParam().focusChanges);
}

INSTANTIATE_TEST_SUITE_P(
    Events, ForeignToplevels,
    ::testing::Values(
        ToplevelFocusCase { "NoneActivatedYet", {}, 0, 0 },
        ToplevelFocusCase { "Activated", { { ToplevelEvent::state, toplevelA, true } }, toplevelA, 1 },
        ToplevelFocusCase { "TheNextIsActivatedBeforeTheLastLetGo",
                            { { ToplevelEvent::state, toplevelA, true },
                              { ToplevelEvent::state, toplevelB, true },
                              { ToplevelEvent::state, toplevelA, false } },
                            toplevelB,
                            2 },
        ToplevelFocusCase { "TheLastLetGoBeforeTheNextIsActivated",
                            { { ToplevelEvent::state, toplevelA, true },
                              { ToplevelEvent::state, toplevelA, false },
                              { ToplevelEvent::state, toplevelB, true } },
                            toplevelB,
                            3 },
        ToplevelFocusCase { "DeactivatedAndNoneElse",
                            { { ToplevelEvent::state, toplevelA, true }, { ToplevelEvent::state, toplevelA, false } },
                            0,
                            2 },
        ToplevelFocusCase { "AStateCountsOnlyWithItsDone",
                            { { ToplevelEvent::state, toplevelA, true }, { ToplevelEvent::stateNotDone, toplevelB, true } },
                            toplevelA,
                            1 },
        ToplevelFocusCase { "ATitleChangeIsNoFocusChange",
                            { { ToplevelEvent::state, toplevelA, true }, { ToplevelEvent::title, toplevelA } },
                            toplevelA,
                            1 },
        ToplevelFocusCase { "TheToplevelInFrontCloses",
                            { { ToplevelEvent::state, toplevelA, true }, { ToplevelEvent::closed, toplevelA } },
                            0,
                            2 },
        ToplevelFocusCase { "AnotherToplevelCloses",
                            { { ToplevelEvent::state, toplevelA, true }, { ToplevelEvent::closed, toplevelB } },
                            toplevelA,
                            1 },
        ToplevelFocusCase { "ActivatedAgainIsNoChange",
                            { { ToplevelEvent::state, toplevelC, true }, { ToplevelEvent::state, toplevelC, true } },
                            toplevelC,
                            1 }),
    [](const ::testing::TestParamInfo<ToplevelFocusCase>& info) { return std::string(info.param.name); });

// Two windows of one program are two windows, and neither is an X window.
TEST(ForeignToplevelWindows, WindowsOfOneProgramAreToldApart)
{
    foreigntoplevel::Toplevels toplevels;
    int first = 0, second = 0;
    for (int* handle : { &first, &second }) {
        toplevels.add(handle);
        toplevels.setAppId(handle, QStringLiteral("foot"));
    }
    toplevels.setActivated(&first, true);
    toplevels.done(&first);
    const TargetWindow before = toplevels.focused();
    toplevels.setActivated(&first, false);
    toplevels.done(&first);
    toplevels.setActivated(&second, true);
    toplevels.done(&second);
    const TargetWindow after = toplevels.focused();
    ASSERT_TRUE(before.isValid() && after.isValid());
    EXPECT_FALSE(after.isSameWindow(before));
    EXPECT_EQ(after.className, before.className);
    TargetWindow xWindow;
    xWindow.id = 0x00a00003;
    EXPECT_FALSE(foreigntoplevel::Toplevels::isOwnWindow(xWindow));
    EXPECT_TRUE(foreigntoplevel::Toplevels::isOwnWindow(after));
}

} // namespace
