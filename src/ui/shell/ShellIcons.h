#pragma once
// The program's own icons (resources/icons), drawn for it: "parlen" (the
// program), "shield", "check-circle", "microphone", "accessibility" and
// "close-circle".

#include <QIcon>
#include <QString>

namespace parlen {

QIcon shellIcon(const QString& name);

} // namespace parlen
