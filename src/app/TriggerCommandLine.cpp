#include "app/TriggerCommandLine.h"

#include "platform/InstanceChannel.h"

#include <QCoreApplication>

#include <cstdio>
#include <optional>

namespace parlen {

TriggerCommandLine parseTriggerCommandLine(const QStringList& arguments)
{
    TriggerCommandLine result;
    for (const QString& argument : arguments) {
        if (!argument.startsWith(QLatin1String("--")))
            continue;
        const std::optional<TriggerRequest> request = TriggerRequest::fromName(argument.mid(2));
        if (!request)
            continue;
        if (result.request) {
            result.error = QStringLiteral("Give only one of --start, --stop, --toggle, --command-start, "
                                          "--command-stop, --command-toggle.");
            result.request.reset();
            return result;
        }
        result.request = request;
    }
    return result;
}

std::optional<int> runTriggerCommandLine(int argc, char** argv)
{
    // The moment of the key press, before anything else takes time.
    const qint64 sentAt = systemMonotonicMilliseconds();
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    TriggerCommandLine line = parseTriggerCommandLine(arguments);
    if (!line.error.isEmpty()) {
        std::fprintf(stderr, "parlen: %s\n", qPrintable(line.error));
        return 2;
    }
    if (!line.request)
        return std::nullopt;
    // No window system: a shortcut's call must work whatever the session.
    std::optional<QCoreApplication> core;
    if (!QCoreApplication::instance())
        core.emplace(argc, argv);
    line.request->sentAt = sentAt;
    if (!InstanceChannel::sendTrigger(*line.request)) {
        std::fprintf(stderr, "parlen: Parlen is not running, or did not answer.\n");
        return 1;
    }
    return 0;
}

} // namespace parlen
