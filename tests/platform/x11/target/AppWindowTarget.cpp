// A small application window for the X11 tests of automatic presets: its
// WM_CLASS is given on the command line, and with --address it looks like a
// browser window, with an address field in a tool bar.
//
//   parlen_x11_app_target --class <WM_CLASS class> --instance <WM_CLASS instance> [--address <text>]
//
// Commands on standard input, one per line, answered on standard output:
//   address <text>  -> "ok"   (the address field's new text, percent-encoded)
// When the window is on screen it prints "ready <window id> <process id>";
// it ends when its standard input closes.

#include "TargetSupport.h"

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QTimer>
#include <QToolBar>
#include <QUrl>

namespace {

QString option(const QStringList& arguments, const QString& name)
{
    const qsizetype at = arguments.indexOf(name);
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

} // namespace

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Qt takes the WM_CLASS instance from RESOURCE_NAME and the class from the application name.
    const QString instance = option(arguments, QStringLiteral("--instance"));
    if (!instance.isEmpty())
        qputenv("RESOURCE_NAME", instance.toLocal8Bit());
    QApplication app(argc, argv);
    QApplication::setApplicationName(option(arguments, QStringLiteral("--class")));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Window of ") + QApplication::applicationName());
    QLineEdit* address = nullptr;
    if (arguments.contains(QStringLiteral("--address"))) {
        auto* toolBar = window.addToolBar(QStringLiteral("Navigation"));
        address = new QLineEdit(option(arguments, QStringLiteral("--address")));
        address->setAccessibleName(QStringLiteral("Address"));
        toolBar->addWidget(address);
    }
    auto* page = new QLineEdit;
    page->setAccessibleName(QStringLiteral("Page text"));
    window.setCentralWidget(page);
    window.resize(420, 120);
    window.show();

    QTimer readiness;
    parlen::target::announceWhenReady(window, readiness);

    parlen::target::CommandReader input([&](const QByteArray& line) {
        if (line.startsWith("address ") && address) {
            address->setText(QUrl::fromPercentEncoding(line.mid(8)));
            parlen::target::answer("ok");
        } else {
            parlen::target::answer("error");
        }
    });
    return app.exec();
}
