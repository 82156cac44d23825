#pragma once

namespace parlen {

// Starts the program and runs its event loop until it is quit.
int runApplication(int argc, char** argv);

} // namespace parlen
