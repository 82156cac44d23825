#pragma once
// The XDG base directories: the variable when it holds an absolute path, else
// the specification's default under the home folder.

#include <QString>

namespace parlen::xdg {

QString configHome(); // $XDG_CONFIG_HOME, ~/.config
QString dataHome();   // $XDG_DATA_HOME, ~/.local/share
QString stateHome();  // $XDG_STATE_HOME, ~/.local/state

} // namespace parlen::xdg
