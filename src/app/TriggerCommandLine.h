#pragma once
// `parlen --start`, `--stop`, `--toggle`, `--command-start`, `--command-stop`,
// `--command-toggle`: what a desktop's own custom shortcut runs where this
// program cannot watch the keyboard. The call hands the request to the
// running instance and ends; it never starts the program's interface.

#include "platform/TriggerRequest.h"

#include <QStringList>

#include <optional>

namespace parlen {

struct TriggerCommandLine {
    std::optional<TriggerRequest> request; // none: not a trigger call
    QString error;                         // set when the options make no sense
};

// Reads the options (without the program name).
TriggerCommandLine parseTriggerCommandLine(const QStringList& arguments);

// When the command line asks for a trigger, sends it and returns the exit
// status; none when the program should start as usual.
std::optional<int> runTriggerCommandLine(int argc, char** argv);

} // namespace parlen
