// A small text window for the X11 tests to paste into. It reads commands on
// standard input, one per line, and answers on standard output, one line per
// command; texts travel percent-encoded (UTF-8).
//
//   text            -> "text <text of the field>"
//   set <text>      -> "ok"       (field text, caret at the end)
//   select <s> <n>  -> "ok"       (n characters from s selected, also as the primary selection)
//   selected        -> "selected <the selected text of the field>"
//   focus           -> "focus 1"  when the window is active and the field has the focus, else "focus 0"
//   keys            -> "keys <chords pressed in the field, comma-separated>"
//   setclip <text>  -> "ok"       (clipboard: the text and a 4x3 picture)
//   setlongclip <n> -> "ok"       (clipboard: a text of n characters, "0123456789" over and over)
//   getclip         -> "clip <targets> <text> <picture as WxH#rrggbb, or none>"
//   paste           -> "ok"       (with --hold-paste: a held paste chord, or the next one, pastes now)
//   seen            -> "seen <n> <m> <c> <d>"  (with --follow-owner or --desktop-process: new owners of
//                                  the clipboard n and of the primary selection m noticed; copies of
//                                  them c and d taken for the program at the other end)
//   farcopy         -> "farcopy <text>"  (with --far-clipboard-program: the copy of the clipboard kept
//                                  at the other end)
//   ask             -> "asked"    (with --ask-when-told: the reader's request for the clipboard has
//                                  reached the X server; its answer is taken afterwards)
//   pictures        -> "pictures <pictures pasted, as WxH#rrggbb, comma-separated>"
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
// the clipboard, Shift+Insert the primary selection in a window that plays a
// terminal (started with "-name" or "--app-id"), else the clipboard, as
// the text field does by itself.
//
// Two ways another reader stands between the window and the clipboard:
// "--follow-owner" makes the window's program read as a remote-desktop
// viewer or ssh forwarding does, for the programs at the other end: it
// follows the owners of the clipboard and of the primary selection (asking
// each new one for its list of formats), and a paste chord reads the
// selection then, for the window at the other end. With
// "--far-clipboard-program" a clipboard program runs at the other end too:
// every new owner's text is read at once and kept there, and a paste chord
// pastes that copy without reading anything; with "--far-copy-after-keys"
// the reader asks nothing of a new owner before the window's first paste
// chord (the program at the other end is slow to ask), and asks at once
// after it. "--desktop-process" puts the
// reading in a process of its own, as Wine's desktop process serves every
// Wine window: it asks each new owner of the clipboard for its formats, and
// reads the text when the window pastes.
// With "--ask-when-told" the reader does not notice new owners by itself:
// the command "ask" makes it send its request for the clipboard now (the
// desktop process asks for the formats; the reader of --follow-owner
// --far-clipboard-program asks for the text, its copy for the other end),
// and "asked" says that the request has reached the X server, before anyone
// answered it. From then on the reader follows the owners by itself.
//
// With "--shell-dialog" the window plays a dialog of the desktop's own
// shell (a run dialog, a menu's search field): no window manager manages it,
// so the window named active stays the one before it, and its field holds
// the keyboard (a grab): every key goes to it, whatever has the focus. It is
// "ready" once the grab is held.
//
// With "--paste-picture" Ctrl+V pastes the way a program that takes pictures
// does, through Qt's clipboard (which keeps the list of formats of the owner
// it last saw until a new one is announced): a picture when the clipboard
// offers one (listed by "pictures"), else the text.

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
#include <xcb/xfixes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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

// Whether a grab of the keyboard is refused to another connection now: this
// program's own grab holds.
bool keyboardHeldElsewhere()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_grab_keyboard_reply_t* grab = xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 0, screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    const bool given = grab && grab->status == XCB_GRAB_STATUS_SUCCESS;
    free(grab);
    xcb_disconnect(c);
    return !given;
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
        send(target, selection);
        return receive();
    }
    // Sends the request for `target`; once this returns, the X server has it.
    void send(const char* target, const char* selection = "CLIPBOARD")
    {
        xcb_convert_selection(m_connection, m_window, atom(selection), atom(target), m_property, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }
    // The answer to the request sent last.
    std::optional<QByteArray> receive()
    {
        // Only a guard against an owner that never answers: on a busy
        // machine an answer may take seconds.
        QElapsedTimer elapsed;
        elapsed.start();
        while (elapsed.elapsed() < 60000) {
            xcb_generic_event_t* event = xcb_poll_for_event(m_connection);
            if (!event) {
                // The owner may be this window: its Qt side answers the
                // request only from the event loop.
                if (QCoreApplication::instance())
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

    QStringList targets(const char* selection = "CLIPBOARD")
    {
        QStringList names;
        const auto list = fetch("TARGETS", selection);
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

// Tells when the clipboard or the primary selection gets a new owner
// (XFixes), on a connection of its own.
class OwnerWatcher {
public:
    OwnerWatcher()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const xcb_window_t window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        free(xcb_xfixes_query_version_reply(m_connection, xcb_xfixes_query_version(m_connection, 5, 0), nullptr));
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(m_connection, &xcb_xfixes_id);
        m_eventBase = extension ? extension->first_event : 0;
        for (const char* name : { "CLIPBOARD", "PRIMARY" }) {
            xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
                m_connection, xcb_intern_atom(m_connection, 0, uint16_t(strlen(name)), name), nullptr);
            const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
            free(reply);
            m_atoms.push_back(atom);
            xcb_xfixes_select_selection_input(m_connection, window, atom, XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
        }
        xcb_flush(m_connection);
    }
    ~OwnerWatcher() { xcb_disconnect(m_connection); }

    int descriptor() const { return xcb_get_file_descriptor(m_connection); }
    // After this, every event the server sent before has arrived.
    void sync() { free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr)); }
    // The selections (0: the clipboard, 1: the primary selection) that got
    // a new owner since the last call, in order.
    std::vector<int> changes()
    {
        std::vector<int> changed;
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            if (m_eventBase && (event->response_type & 0x7f) == m_eventBase + XCB_XFIXES_SELECTION_NOTIFY) {
                const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
                for (size_t i = 0; i < m_atoms.size(); ++i) {
                    if (notify->owner != XCB_NONE && notify->selection == m_atoms[i])
                        changed.push_back(int(i));
                }
            }
            free(event);
        }
        return changed;
    }

private:
    xcb_connection_t* m_connection;
    uint8_t m_eventBase = 0;
    std::vector<xcb_atom_t> m_atoms;
};

const char* const selectionNames[2] = { "CLIPBOARD", "PRIMARY" };

bool writeLine(int descriptor, const QByteArray& line)
{
    const QByteArray whole = line + '\n';
    return write(descriptor, whole.constData(), size_t(whole.size())) == whole.size();
}

// The desktop process (see the top of this file): follows the owners on
// its own connections, tells the window "noticed <selection>" after asking a
// new owner for its formats, and answers "paste <selection>" with
// "text <text>", read then.
[[noreturn]] void runDesktopProcess(int commands, int answers, bool askWhenTold)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    OwnerWatcher watcher;
    ClipboardReader reader;
    QByteArray pending;
    while (true) {
        for (const int selection : watcher.changes()) {
            if (askWhenTold)
                continue;
            reader.targets(selectionNames[selection]);
            writeLine(answers, QByteArray("noticed ") + selectionNames[selection]);
        }
        pollfd descriptors[2] = { { watcher.descriptor(), POLLIN, 0 }, { commands, POLLIN, 0 } };
        if (poll(descriptors, 2, -1) < 0)
            continue;
        if (!(descriptors[1].revents & (POLLIN | POLLHUP)))
            continue;
        char buffer[1024];
        const ssize_t n = read(commands, buffer, sizeof buffer);
        if (n <= 0)
            _exit(0);
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (line.startsWith("paste ")) {
                const QByteArray selection = line.mid(6);
                const QByteArray text = reader.fetch("UTF8_STRING", selection.constData()).value_or(QByteArray());
                writeLine(answers, "text " + encoded(QString::fromUtf8(text)));
            } else if (line == "ask") {
                reader.send("TARGETS");
                writeLine(answers, "asked");
                reader.receive();
                writeLine(answers, "noticed CLIPBOARD");
                askWhenTold = false;
            }
        }
    }
}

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

// What stands between the window and the selections (see the top of this
// file), and what it has seen: new owners noticed and copies taken, by
// selection (0: the clipboard, 1: the primary selection).
struct Readers {
    bool followOwner = false;
    bool farClipboardProgram = false;
    bool farCopyAfterKeys = false;
    bool askWhenTold = false;
    int noticed[2] = { 0, 0 };
    int copied[2] = { 0, 0 };
    QByteArray farCopy[2];
    bool chordSeen = false;
    // The desktop process: its command pipe, and the field its next text goes to.
    int desktopCommands = -1;
    QPointer<QLineEdit> desktopPaste;
    std::vector<int> noticing; // new owners not yet asked for their formats
    OwnerWatcher* watcher = nullptr;

    void takeFarCopy(int selection)
    {
        farCopy[selection] = readClipboard([selection](ClipboardReader& reader) {
                                 return reader.fetch("UTF8_STRING", selectionNames[selection]);
                             }).value_or(QByteArray());
        ++copied[selection];
    }
    // Asks each new owner for its formats (once no other read is under way)
    // and, with a clipboard program at the other end, for its text.
    void notice(std::vector<int> changes)
    {
        noticing.insert(noticing.end(), changes.begin(), changes.end());
        QTimer::singleShot(0, [this] {
            if (readingClipboard) {
                notice({});
                return;
            }
            noticeNow();
        });
    }
    void noticeNow()
    {
        // The program at the other end that is slow to ask makes the reader
        // wait for it before the first paste chord.
        if (farCopyAfterKeys && !chordSeen)
            return;
        // The reader that asks when told noticed nothing by itself until then.
        if (askWhenTold) {
            noticing.clear();
            return;
        }
        while (!noticing.empty()) {
            const int selection = noticing.front();
            noticing.erase(noticing.begin());
            readClipboard([selection](ClipboardReader& reader) { return reader.targets(selectionNames[selection]); });
            ++noticed[selection];
            if (farClipboardProgram)
                takeFarCopy(selection);
        }
    }
    // Everything the X server has told of new owners until now is acted on
    // (a window that was busy gets to its paste only after that).
    void catchUp()
    {
        if (!watcher)
            return;
        watcher->sync();
        std::vector<int> changes = watcher->changes();
        noticing.insert(noticing.end(), changes.begin(), changes.end());
        noticeNow();
    }
    // A paste chord arrived (whether or not the window acts on it yet).
    void keysArrived()
    {
        chordSeen = true;
        noticeNow();
    }
    // Pastes `selection` into `field` the way the reader between them does.
    void paste(QPointer<QLineEdit> field, const char* selection)
    {
        const int index = strcmp(selection, "PRIMARY") == 0 ? 1 : 0;
        if (desktopCommands >= 0) {
            desktopPaste = field;
            writeLine(desktopCommands, QByteArray("paste ") + selection);
        } else if (farClipboardProgram) {
            if (field)
                field->insert(QString::fromUtf8(farCopy[index]));
        } else {
            pasteLater(field, selection);
        }
    }
    bool stands() const { return followOwner || desktopCommands >= 0; }
    // The reader's request for the clipboard goes out now ("ask"); `sent`
    // is called once the X server has it, before the answer is taken.
    void ask(const std::function<void()>& sent)
    {
        if (desktopCommands >= 0) {
            askedSent = sent;
            writeLine(desktopCommands, "ask");
            return;
        }
        const bool taking = commandInput && commandInput->isEnabled();
        if (taking)
            commandInput->setEnabled(false);
        readingClipboard = true;
        clipboardReader().send("UTF8_STRING");
        sent();
        farCopy[0] = clipboardReader().receive().value_or(QByteArray());
        ++noticed[0];
        ++copied[0];
        readingClipboard = false;
        askWhenTold = false;
        if (taking)
            commandInput->setEnabled(true);
    }
    std::function<void()> askedSent; // the desktop process's "asked"
};

Readers readers;

class KeyRecorder : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            // A modifier pressed alone is no chord (a desktop's trigger key
            // bound at its release reaches the window as well).
            static const QList<int> modifiers { Qt::Key_Control, Qt::Key_Shift, Qt::Key_Meta, Qt::Key_Super_L, Qt::Key_Super_R };
            if (!modifiers.contains(key->key()))
                chords << QKeySequence(key->keyCombination()).toString(QKeySequence::PortableText);
            auto* field = qobject_cast<QLineEdit*>(watched);
            const bool controlV = key->key() == Qt::Key_V && key->modifiers() == Qt::ControlModifier;
            // Terminals paste with Ctrl+Shift+V; so does this window when it plays one.
            const bool terminalPaste = key->key() == Qt::Key_V && key->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier);
            const bool shiftInsert = key->key() == Qt::Key_Insert && key->modifiers() == Qt::ShiftModifier;
            const bool pasteChord = controlV || terminalPaste || shiftInsert;
            // Terminals paste the primary selection with Shift+Insert, text
            // fields the clipboard.
            const char* selection = shiftInsert && playsTerminal ? "PRIMARY" : "CLIPBOARD";
            if (pasteChord && readers.followOwner)
                readers.keysArrived();
            if (pastePicture && controlV && !holdPaste) {
                pasteThroughQt(field);
                return true;
            }
            if (holdPaste && pasteChord) {
                if (field) {
                    heldPaste = field;
                    heldSelection = selection;
                    if (pasteReleased)
                        releasePaste();
                }
                return true;
            }
            if (readers.stands() && pasteChord) {
                readers.paste(field, selection);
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
        if (readers.followOwner)
            readers.catchUp();
        if (readers.stands())
            readers.paste(heldPaste, heldSelection);
        else
            pasteLater(heldPaste, heldSelection);
        heldPaste = nullptr;
        holdPaste = pasteReleased = false;
    }
    // Pastes a picture the clipboard offers, else its text, as Qt tells them.
    void pasteThroughQt(QLineEdit* field)
    {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        if (data && data->hasImage()) {
            const QImage image = qvariant_cast<QImage>(data->imageData());
            pictures << QString::number(image.width()) + QLatin1Char('x') + QString::number(image.height())
                    + QColor(image.pixel(0, 0)).name();
        } else if (data && field) {
            field->insert(data->text());
        }
    }
    QStringList chords;
    QStringList pictures;
    bool pastePicture = false;
    bool holdPaste = false;
    bool pasteOnSecondConnection = false;
    bool playsTerminal = false;
    bool pasteReleased = false;
    QPointer<QLineEdit> heldPaste;
    const char* heldSelection = "CLIPBOARD";
};

} // namespace

int main(int argc, char** argv)
{
    // The desktop process is started before anything else (no thread runs yet).
    int desktopAnswers = -1;
    bool askWhenTold = false;
    for (int i = 1; i < argc; ++i)
        askWhenTold = askWhenTold || strcmp(argv[i], "--ask-when-told") == 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--desktop-process") != 0)
            continue;
        int commands[2];
        int answers[2];
        if (pipe(commands) != 0 || pipe(answers) != 0)
            return 1;
        const pid_t child = fork();
        if (child < 0)
            return 1;
        if (child == 0) {
            close(commands[1]);
            close(answers[0]);
            runDesktopProcess(commands[0], answers[1], askWhenTold);
        }
        close(commands[0]);
        close(answers[1]);
        readers.desktopCommands = commands[1];
        desktopAnswers = answers[0];
    }
    // Read before Qt takes its own arguments ("-name") away.
    bool playsTerminal = false;
    for (int i = 1; i < argc; ++i)
        playsTerminal = playsTerminal || strcmp(argv[i], "-name") == 0 || strcmp(argv[i], "--app-id") == 0;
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
    recorder.playsTerminal = playsTerminal;
    readers.followOwner = arguments.contains(QStringLiteral("--follow-owner"));
    readers.farClipboardProgram = arguments.contains(QStringLiteral("--far-clipboard-program"));
    readers.farCopyAfterKeys = arguments.contains(QStringLiteral("--far-copy-after-keys"));
    readers.askWhenTold = askWhenTold;
    recorder.pastePicture = arguments.contains(QStringLiteral("--paste-picture"));
    std::optional<OwnerWatcher> watcher;
    std::optional<QSocketNotifier> ownerChanges;
    if (readers.followOwner) {
        watcher.emplace();
        readers.watcher = &*watcher;
        ownerChanges.emplace(watcher->descriptor(), QSocketNotifier::Read);
        QObject::connect(&*ownerChanges, &QSocketNotifier::activated, [&] { readers.notice(watcher->changes()); });
        readers.notice(watcher->changes());
    }
    QByteArray desktopPending;
    std::optional<QSocketNotifier> desktopLines;
    if (desktopAnswers >= 0) {
        desktopLines.emplace(desktopAnswers, QSocketNotifier::Read);
        QObject::connect(&*desktopLines, &QSocketNotifier::activated, [&] {
            char buffer[4096];
            const ssize_t n = read(desktopAnswers, buffer, sizeof buffer);
            if (n <= 0) {
                desktopLines->setEnabled(false);
                return;
            }
            desktopPending.append(buffer, n);
            qsizetype end;
            while ((end = desktopPending.indexOf('\n')) >= 0) {
                const QByteArray line = desktopPending.left(end);
                desktopPending.remove(0, end + 1);
                if (line == "asked" && readers.askedSent) {
                    readers.askedSent();
                    readers.askedSent = nullptr;
                } else if (line == "noticed CLIPBOARD") {
                    ++readers.noticed[0];
                } else if (line == "noticed PRIMARY") {
                    ++readers.noticed[1];
                } else if (line.startsWith("text ") && readers.desktopPaste) {
                    readers.desktopPaste->insert(decoded(line.mid(5)));
                    readers.desktopPaste = nullptr;
                }
            }
        });
    }
    field->installEventFilter(&recorder);
    const bool shellDialog = arguments.contains(QStringLiteral("--shell-dialog"));
    if (shellDialog)
        window.setWindowFlags(Qt::Window | Qt::X11BypassWindowManagerHint | Qt::FramelessWindowHint);
    window.resize(420, 80);
    window.show();
    field->setFocus();

    QTimer readiness;
    QObject::connect(&readiness, &QTimer::timeout, [&] {
        if (window.windowHandle() && window.windowHandle()->isExposed()) {
            if (shellDialog) {
                field->grabKeyboard();
                if (!keyboardHeldElsewhere())
                    return;
            }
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
            } else if (command == "selected") {
                answer("selected " + encoded(field->selectedText()));
            } else if (command == "focus") {
                answer(window.isActiveWindow() && field->hasFocus() ? "focus 1" : "focus 0");
            } else if (command == "keys") {
                answer("keys " + encoded(recorder.chords.join(QLatin1Char(','))));
            } else if (command == "seen") {
                answer("seen " + QByteArray::number(readers.noticed[0]) + ' ' + QByteArray::number(readers.noticed[1]) + ' '
                       + QByteArray::number(readers.copied[0]) + ' ' + QByteArray::number(readers.copied[1]));
            } else if (command == "paste") {
                recorder.releasePaste();
                answer("ok");
            } else if (command == "farcopy") {
                answer("farcopy " + encoded(QString::fromUtf8(readers.farCopy[0])));
            } else if (command == "ask") {
                readers.ask([] { answer("asked"); });
            } else if (command == "pictures") {
                answer("pictures " + encoded(recorder.pictures.join(QLatin1Char(','))));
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
