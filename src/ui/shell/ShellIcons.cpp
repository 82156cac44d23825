#include "ui/shell/ShellIcons.h"

// The icons are compiled into this static library; registering them from
// here keeps the linker from dropping them.
static void registerIconResources()
{
    Q_INIT_RESOURCE(icons);
}

namespace parlen {

QIcon shellIcon(const QString& name)
{
    static const bool registered = [] {
        registerIconResources();
        return true;
    }();
    (void)registered;
    return QIcon(QStringLiteral(":/icons/%1.svg").arg(name));
}

} // namespace parlen
