// A small text window for the X11 tests to paste into. It reads commands on
// standard input, one per line, and answers on standard output, one line per
// command; texts travel percent-encoded (UTF-8).
//
//   text            -> "text <text of the field>"
//   set <text>      -> "ok"       (field text, caret at the end)
//   focus           -> "focus 1"  when the window is active and the field has the focus, else "focus 0"
//   keys            -> "keys <chords pressed in the field, comma-separated>"
//   setclip <text>  -> "ok"       (clipboard: the text and a 4x3 picture)
//   getclip         -> "clip <formats> <text> <picture as WxH#rrggbb, or none>"
//
// When the window is on screen it prints "ready <window id> <process id>".

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMimeData>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <cstdio>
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

class KeyRecorder : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() != Qt::Key_Control && key->key() != Qt::Key_Shift)
                chords << QKeySequence(key->keyCombination()).toString(QKeySequence::PortableText);
        }
        return false;
    }
    QStringList chords;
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

    QWidget window;
    window.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    layout->addWidget(field);
    KeyRecorder recorder;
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
            } else if (command == "focus") {
                answer(window.isActiveWindow() && field->hasFocus() ? "focus 1" : "focus 0");
            } else if (command == "keys") {
                answer("keys " + encoded(recorder.chords.join(QLatin1Char(','))));
            } else if (command == "setclip") {
                auto* data = new QMimeData;
                data->setText(decoded(argument));
                QImage picture(4, 3, QImage::Format_RGB32);
                picture.fill(pictureColor);
                data->setImageData(picture);
                clipboard->setMimeData(data);
                answer("ok");
            } else if (command == "getclip") {
                const QMimeData* data = clipboard->mimeData();
                QByteArray picture = "none";
                QString text;
                QStringList formats;
                if (data) {
                    formats = data->formats();
                    text = data->text();
                    if (data->hasImage()) {
                        const QImage image = qvariant_cast<QImage>(data->imageData());
                        if (!image.isNull())
                            picture = QByteArray::number(image.width()) + 'x' + QByteArray::number(image.height())
                                + QColor(image.pixel(0, 0)).name().toLatin1();
                    }
                }
                answer("clip " + encoded(formats.join(QLatin1Char(','))) + ' ' + encoded(text) + ' ' + picture);
            } else {
                answer("error unknown command");
            }
        }
    });
    return app.exec();
}
