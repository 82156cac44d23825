// A small text window for the X11 tests to paste into. It reads commands on
// standard input, one per line, and answers on standard output, one line per
// command; texts travel percent-encoded (UTF-8).
//
//   text            -> "text <text of the field>"
//   set <text>      -> "ok"       (field text, caret at the end)
//   select <s> <n>  -> "ok"       (n characters from s selected, also as the primary selection)
//   focus           -> "focus 1"  when the window is active and the field has the focus, else "focus 0"
//   keys            -> "keys <chords pressed in the field, comma-separated>"
//   setclip <text>  -> "ok"       (clipboard: the text and a 4x3 picture)
//   setlongclip <n> -> "ok"       (clipboard: a text of n characters, "0123456789" over and over)
//   getclip         -> "clip <targets> <text> <picture as WxH#rrggbb, or none>"
//   paste           -> "ok"       (with --hold-paste: a held paste chord, or the next one, pastes now)
//
// The clipboard is read the way any X client reads it, on a connection of
// its own and with the current server time (Qt would use the time of the last
// event this window saw, and an owner may refuse a request older than its
// ownership). While it waits for the answer it keeps serving its own
// clipboard: when this window is the owner, the answer comes from itself.
//
// When the window is on screen it prints "ready <window id> <process id>".
// With "--hold-paste" it acts on a paste chord only when told to ("paste"),
// as a busy program acts on it late: the clipboard is fetched only then,
// through the second connection. With "--paste-on-second-connection" every
// paste chord reads through that connection at once, as programs do that ask
// for the clipboard on a connection of their own: Ctrl+V and Ctrl+Shift+V
// the clipboard, Shift+Insert the primary selection.

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace {

const QColor pictureColor(0x12, 0xab, 0x34);

void answer(const QByteArray& line)
{
    fwrite(line.constData(), 1, size_t(line.size()), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

QByteArray encoded(const QString& text)
{
    return text.isEmpty() ? QByteArray("-") : QUrl::toPercentEncoding(text);
}

QString decoded(const QByteArray& text)
{
    return text == "-" ? QString() : QUrl::fromPercentEncoding(text);
}

class ClipboardReader {
public:
    ClipboardReader()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
        m_window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        m_property = atom("PARLEN_TEST_CLIPBOARD");
    }
    ~ClipboardReader() { xcb_disconnect(m_connection); }

    // The content in `target`; nullopt when the owner refuses or does not answer.
    std::optional<QByteArray> fetch(const char* target, const char* selection = "CLIPBOARD")
    {
        xcb_convert_selection(m_connection, m_window, atom(selection), atom(target), m_property, XCB_CURRENT_TIME);
        xcb_flush(m_connection);
        // Only a guard against an owner that never answers: on a busy
        // machine an answer may take seconds.
        QElapsedTimer elapsed;
        elapsed.start();
        while (elapsed.elapsed() < 60000) {
            xcb_generic_event_t* event = xcb_poll_for_event(m_connection);
            if (!event) {
                // The owner may be this window: its Qt side answers the
                // request only from the event loop.
                QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
                pollfd descriptor { xcb_get_file_descriptor(m_connection), POLLIN, 0 };
                poll(&descriptor, 1, 10);
                continue;
            }
            const bool notify = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
            const xcb_atom_t property = notify ? reinterpret_cast<xcb_selection_notify_event_t*>(event)->property : XCB_NONE;
            free(event);
            if (!notify)
                continue;
            if (property == XCB_NONE)
                return std::nullopt;
            xcb_get_property_reply_t* reply = xcb_get_property_reply(
                m_connection, xcb_get_property(m_connection, 1, m_window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 22), nullptr);
            if (!reply)
                return std::nullopt;
            QByteArray data(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
            free(reply);
            return data;
        }
        return std::nullopt;
    }

    QStringList targets()
    {
        QStringList names;
        const auto list = fetch("TARGETS");
        if (!list)
            return names;
        const auto* atoms = reinterpret_cast<const xcb_atom_t*>(list->constData());
        for (qsizetype i = 0; i < list->size() / qsizetype(sizeof(xcb_atom_t)); ++i) {
            xcb_get_atom_name_reply_t* reply = xcb_get_atom_name_reply(m_connection, xcb_get_atom_name(m_connection, atoms[i]), nullptr);
            if (reply) {
                names << QString::fromLatin1(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
                free(reply);
            }
        }
        return names;
    }

private:
    xcb_atom_t atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply
            = xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
        free(reply);
        return value;
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_window;
    xcb_atom_t m_property;
};

// The commands on standard input; held off while the clipboard is read (the
// read runs the event loop, and the next command waits for its answer).
QSocketNotifier* commandInput = nullptr;

ClipboardReader& clipboardReader()
{
    static ClipboardReader reader;
    return reader;
}

bool readingClipboard = false;

template <typename Read>
auto readClipboard(Read read)
{
    const bool taking = commandInput && commandInput->isEnabled();
    if (taking)
        commandInput->setEnabled(false);
    readingClipboard = true;
    auto result = read(clipboardReader());
    readingClipboard = false;
    if (taking)
        commandInput->setEnabled(true);
    return result;
}

// Pastes the text of `selection` into `field` (once no other read is under way).
void pasteLater(QPointer<QLineEdit> field, const char* selection)
{
    QTimer::singleShot(0, [field, selection] {
        if (readingClipboard) {
            pasteLater(field, selection);
            return;
        }
        const QByteArray text = readClipboard([selection](ClipboardReader& reader) {
                                    return reader.fetch("UTF8_STRING", selection);
                                }).value_or(QByteArray());
        if (field)
            field->insert(QString::fromUtf8(text));
    });
}

// Lets Qt see every X event sent to this program so far (a copy made
// elsewhere updates the time Qt stamps its own clipboard ownership with).
void catchUpWithServer()
{
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
        xcb_connection_t* connection = x11->connection();
        free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    QCoreApplication::processEvents();
}

class KeyRecorder : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() != Qt::Key_Control && key->key() != Qt::Key_Shift)
                chords << QKeySequence(key->keyCombination()).toString(QKeySequence::PortableText);
            auto* field = qobject_cast<QLineEdit*>(watched);
            const bool controlV = key->key() == Qt::Key_V && key->modifiers() == Qt::ControlModifier;
            // Terminals paste with Ctrl+Shift+V; so does this window when it plays one.
            const bool terminalPaste = key->key() == Qt::Key_V && key->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier);
            const bool shiftInsert = key->key() == Qt::Key_Insert && key->modifiers() == Qt::ShiftModifier;
            const bool pasteChord = controlV || terminalPaste || shiftInsert;
            const char* selection = shiftInsert ? "PRIMARY" : "CLIPBOARD";
            if (holdPaste && pasteChord) {
                if (field) {
                    heldPaste = field;
                    heldSelection = selection;
                    if (pasteReleased)
                        releasePaste();
                }
                return true;
            }
            if (pasteOnSecondConnection && pasteChord) {
                if (field)
                    pasteLater(field, selection);
                return true;
            }
            if (terminalPaste) {
                if (field)
                    field->paste();
                return true;
            }
        }
        return false;
    }
    // Pastes a held paste chord now, or the next one when it comes. The text
    // is read the way `getclip` reads it, with the current server time.
    void releasePaste()
    {
        pasteReleased = true;
        if (!heldPaste)
            return;
        pasteLater(heldPaste, heldSelection);
        heldPaste = nullptr;
        holdPaste = pasteReleased = false;
    }
    QStringList chords;
    bool holdPaste = false;
    bool pasteOnSecondConnection = false;
    bool pasteReleased = false;
    QPointer<QLineEdit> heldPaste;
    const char* heldSelection = "CLIPBOARD";
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QString title = QStringLiteral("Paste target");
    const QStringList arguments = app.arguments();
    const qsizetype titleAt = arguments.indexOf(QStringLiteral("--title"));
    if (titleAt >= 0 && titleAt + 1 < arguments.size())
        title = arguments.at(titleAt + 1);
    // The Wayland app_id (a terminal's, say), as Qt takes it from the desktop file name.
    const qsizetype appIdAt = arguments.indexOf(QStringLiteral("--app-id"));
    if (appIdAt >= 0 && appIdAt + 1 < arguments.size())
        QGuiApplication::setDesktopFileName(arguments.at(appIdAt + 1));

    QWidget window;
    window.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    layout->addWidget(field);
    KeyRecorder recorder;
    recorder.holdPaste = arguments.contains(QStringLiteral("--hold-paste"));
    recorder.pasteOnSecondConnection = arguments.contains(QStringLiteral("--paste-on-second-connection"));
    field->installEventFilter(&recorder);
    window.resize(420, 80);
    window.show();
    field->setFocus();

    QTimer readiness;
    QObject::connect(&readiness, &QTimer::timeout, [&] {
        if (window.windowHandle() && window.windowHandle()->isExposed()) {
            readiness.stop();
            answer("ready " + QByteArray::number(quint64(window.winId())) + ' ' + QByteArray::number(qint64(getpid())));
        }
    });
    readiness.start(10);

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    commandInput = &input;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            const qsizetype space = line.indexOf(' ');
            const QByteArray command = space < 0 ? line : line.left(space);
            const QByteArray argument = space < 0 ? QByteArray() : line.mid(space + 1);
            QClipboard* clipboard = QGuiApplication::clipboard();
            if (command == "text") {
                answer("text " + encoded(field->text()));
            } else if (command == "set") {
                field->setText(decoded(argument));
                field->setCursorPosition(int(field->text().size()));
                answer("ok");
            } else if (command == "select") {
                const QList<QByteArray> numbers = argument.split(' ');
                field->setSelection(numbers.value(0).toInt(), numbers.value(1).toInt());
                catchUpWithServer();
                clipboard->setText(field->selectedText(), QClipboard::Selection);
                answer("ok");
            } else if (command == "focus") {
                answer(window.isActiveWindow() && field->hasFocus() ? "focus 1" : "focus 0");
            } else if (command == "keys") {
                answer("keys " + encoded(recorder.chords.join(QLatin1Char(','))));
            } else if (command == "paste") {
                recorder.releasePaste();
                answer("ok");
            } else if (command == "setclip" || command == "setlongclip") {
                auto* data = new QMimeData;
                if (command == "setlongclip") {
                    const qsizetype length = argument.toLongLong();
                    QString text;
                    text.reserve(length);
                    for (qsizetype i = 0; i < length; ++i)
                        text += QLatin1Char(char('0' + i % 10));
                    data->setText(text);
                } else {
                    data->setText(decoded(argument));
                    QImage picture(4, 3, QImage::Format_RGB32);
                    picture.fill(pictureColor);
                    data->setImageData(picture);
                }
                catchUpWithServer();
                clipboard->setMimeData(data);
                // An ownership stamped with an older time than the last copy is
                // refused by the server: try again with a newer one.
                for (int attempt = 0; attempt < 100 && !clipboard->ownsClipboard(); ++attempt) {
                    QThread::msleep(10);
                    catchUpWithServer();
                    auto* again = new QMimeData;
                    for (const QString& format : data->formats())
                        again->setData(format, data->data(format));
                    again->setImageData(data->imageData());
                    clipboard->setMimeData(again);
                    data = again;
                }
                answer(clipboard->ownsClipboard() ? "ok" : "error clipboard not taken");
            } else if (command == "getclip") {
                const QStringList targets = readClipboard([](ClipboardReader& reader) { return reader.targets(); });
                const QString text = QString::fromUtf8(
                    readClipboard([](ClipboardReader& reader) { return reader.fetch("UTF8_STRING"); }).value_or(QByteArray()));
                QByteArray picture = "none";
                const QImage image = QImage::fromData(
                    readClipboard([](ClipboardReader& reader) { return reader.fetch("image/png"); }).value_or(QByteArray()), "PNG");
                if (!image.isNull())
                    picture = QByteArray::number(image.width()) + 'x' + QByteArray::number(image.height())
                        + QColor(image.pixel(0, 0)).name().toLatin1();
                answer("clip " + encoded(targets.join(QLatin1Char(','))) + ' ' + encoded(text) + ' ' + picture);
            } else {
                answer("error unknown command");
            }
        }
    });
    return app.exec();
}
