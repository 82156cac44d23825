// A Qt program that holds a large text on the clipboard (--size bytes,
// "0123456789" over and over) and, asked for it the first time, answers only
// when told: a busy owner whose answer comes after a reader's time budget.
// When it holds the clipboard it prints "ready <owner window id> <process id>",
// then "content <SHA-256 of the text>". Asked for the text the first time, it
// prints "asked" and waits for a line "answer" on its standard input; later
// requests are answered at once. Told "lost", it answers "lost <n>": how many
// of its writes went to a window that was gone (a requestor that did not
// wait for its answer). It ends when its standard input closes.

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QClipboard>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QMimeData>
#include <QSocketNotifier>
#include <QThread>

#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

void say(const QByteArray& line)
{
    fwrite(line.constData(), 1, size_t(line.size()), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// Waits for a line on standard input; false when it closed.
bool waitForLine()
{
    while (true) {
        pollfd descriptor { STDIN_FILENO, POLLIN, 0 };
        poll(&descriptor, 1, -1);
        char c;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 0)
            return false;
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (n == 1 && c == '\n')
            return true;
    }
}

class LateText : public QMimeData {
public:
    explicit LateText(QByteArray text) : m_text(std::move(text)) { }
    QStringList formats() const override { return { QStringLiteral("text/plain") }; }
    bool hasFormat(const QString& format) const override { return format == QLatin1String("text/plain"); }

protected:
    QVariant retrieveData(const QString& format, QMetaType) const override
    {
        if (format != QLatin1String("text/plain"))
            return {};
        if (!m_answered) {
            m_answered = true;
            say("asked");
            // The event loop stands still meanwhile, as in a busy program.
            waitForLine();
        }
        return m_text;
    }

private:
    QByteArray m_text;
    mutable bool m_answered = false;
};

// Counts the errors of writes to windows that are gone.
class LostWrites : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if (eventType == "xcb_generic_event_t" && event && event->response_type == 0
            && reinterpret_cast<const xcb_generic_error_t*>(event)->error_code == XCB_WINDOW)
            ++count;
        return false;
    }
    int count = 0;
};

quint32 clipboardOwner()
{
    xcb_connection_t* c = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    xcb_intern_atom_reply_t* name = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
    const xcb_atom_t clipboard = name ? name->atom : XCB_NONE;
    free(name);
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
    const quint32 owner = reply ? reply->owner : 0;
    free(reply);
    return owner;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    qsizetype size = 1 << 20;
    const QStringList arguments = app.arguments();
    const qsizetype sizeAt = arguments.indexOf(QStringLiteral("--size"));
    if (sizeAt >= 0 && sizeAt + 1 < arguments.size())
        size = arguments.at(sizeAt + 1).toLongLong();
    QByteArray text(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        text[i] = char('0' + i % 10);
    const QByteArray digest = QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex();

    LostWrites lost;
    app.installNativeEventFilter(&lost);
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        if (n > 0)
            pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray command = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (command == "lost")
                say("lost " + QByteArray::number(lost.count));
        }
    });

    QClipboard* clipboard = QGuiApplication::clipboard();
    // An ownership stamped with a time older than the last copy is refused:
    // tried again until it holds.
    for (int attempt = 0; attempt < 100 && !clipboard->ownsClipboard(); ++attempt) {
        clipboard->setMimeData(new LateText(text));
        QCoreApplication::processEvents();
        if (!clipboard->ownsClipboard())
            QThread::msleep(10);
    }
    if (!clipboard->ownsClipboard())
        return 1;
    say("ready " + QByteArray::number(clipboardOwner()) + ' ' + QByteArray::number(qint64(getpid())));
    say("content " + digest);
    return app.exec();
}
