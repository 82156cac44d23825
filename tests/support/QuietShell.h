#pragma once
// An application shell that does nothing: for tests whose code under test
// asks the shell for appearance or activation changes that must not reach
// the real desktop.

#include "platform/AppShell.h"

namespace parlen::test {

struct QuietShell : AppShell {
    void setAppearance(Appearance) override { }
    void keepRunningWithoutWindows() override { }
};

} // namespace parlen::test
