#include "platform/X11SelectionReader.h"

#include "platform/Clipboard.h"

#include "base/OwnThread.h"

#include <QElapsedTimer>
#include <QPromise>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <poll.h>

namespace parlen::x11 {

namespace {

// Names an owner lists next to its formats that are not content (see
// isTransferTarget), and Qt's stand-in for "an image" (the real image formats
// are listed too).
bool isTransferTarget(const QByteArray& name)
{
    return name == "application/x-qt-image" || parlen::isTransferTarget(QString::fromLatin1(name));
}

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

enum class Fetched { ok, refused, tooLarge, outOfTime };

// How long an owner may take over each piece of a transfer that is read on
// only to its end, and over all of them; and how long an owner that has not
// answered within the time budget may still take to begin its answer.
constexpr qint64 readOnPieceWaitMs = 3000;
constexpr qint64 readOnLimitMs = 60000;
constexpr qint64 lateAnswerWaitMs = 60000;

class Reader {
public:
    static bool isNotifyFor(const xcb_generic_event_t* event, xcb_window_t window)
    {
        return (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY
            && reinterpret_cast<const xcb_selection_notify_event_t*>(event)->requestor == window;
    }

    auto pieceAddedTo(xcb_window_t window) const
    {
        return [window, property = m_property](const xcb_generic_event_t* event) {
            if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
                return false;
            const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            return change->window == window && change->atom == property && change->state == XCB_PROPERTY_NEW_VALUE;
        };
    }

    Reader(xcb_connection_t* c, xcb_window_t root, int budgetMs, const std::atomic_bool* stop)
        : m_c(c), m_root(root), m_budgetMs(budgetMs), m_stop(stop)
    {
        m_elapsed.start();
        m_property = atom("PARLEN_SELECTION_SNAPSHOT");
        m_incr = atom("INCR");
    }

    xcb_atom_t atom(const char* name)
    {
        Reply<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(strlen(name)), name), nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

    QByteArray atomName(xcb_atom_t atom)
    {
        Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(m_c, xcb_get_atom_name(m_c, atom), nullptr));
        if (!reply)
            return {};
        return QByteArray(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
    }

    xcb_window_t owner(xcb_atom_t selection)
    {
        Reply<xcb_get_selection_owner_reply_t> reply(
            xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, selection), nullptr));
        return reply ? reply->owner : XCB_NONE;
    }

    // The content of `selection` in `target`, at most `limit` bytes. Each
    // fetch gets a window of its own: a fetch given up before the owner
    // answered ends with that window, and nothing of it reaches the next one.
    // A fetch not kept whose transfer is still under way (the owner has yet to
    // answer, or hands its content over piece by piece) keeps its window: the
    // transfer is finished by `finishPending`, and no other fetch may come
    // before that.
    Fetched fetch(xcb_atom_t selection, xcb_atom_t target, qsizetype limit, QByteArray& out)
    {
        out.clear();
        m_ending = Ending::notStopped;
        const xcb_window_t window = xcb_generate_id(m_c);
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, window, m_root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        m_window = window;
        const Fetched result = fetchInto(window, selection, target, limit, out);
        if (result != Fetched::ok)
            out.clear();
        if (m_pending == Pending::none)
            endWindow();
        return result;
    }

    // The last fetch left a transfer under way.
    bool hasPending() const { return m_pending != Pending::none; }

    // Ends the transfer the last fetch left under way, unkept: waits for an
    // owner's late answer and reads what it hands over piece by piece on to
    // its last piece (an owner left in the middle of a transfer may stop
    // serving its selection). Stops early when asked to.
    void finishPending()
    {
        if (m_pending == Pending::answer) {
            Reply<xcb_generic_event_t> notify = waitFor(
                [&](const xcb_generic_event_t* event) { return isNotifyFor(event, m_window); },
                m_elapsed.elapsed() + lateAnswerWaitMs);
            if (!notify) {
                m_ending = Ending::leftUnfinished;
            } else if (reinterpret_cast<const xcb_selection_notify_event_t*>(notify.get())->property != XCB_NONE) {
                Reply<xcb_get_property_reply_t> head(xcb_get_property_reply(
                    m_c, xcb_get_property(m_c, 0, m_window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
                if (head && head->type == m_incr) {
                    xcb_delete_property(m_c, m_window, m_property);
                    xcb_flush(m_c);
                    readOn();
                }
            }
        } else if (m_pending == Pending::pieces) {
            readOn();
        }
        m_pending = Pending::none;
        endWindow();
    }

    // How the last fetch's piece-by-piece transfer ended.
    enum class Ending {
        notStopped, // kept to its end, or not handed over piece by piece
        readOn, // stopped keeping it, and read on to the owner's last piece
        leftUnfinished, // the owner stopped handing over pieces before its last one
    };
    Ending lastEnding() const { return m_ending; }
    // Reading was asked to stop (the program quits).
    bool stopped() const { return m_stopped; }

private:
    Fetched fetchInto(xcb_window_t window, xcb_atom_t selection, xcb_atom_t target, qsizetype limit, QByteArray& out)
    {
        xcb_convert_selection(m_c, window, selection, target, m_property, XCB_CURRENT_TIME);
        xcb_flush(m_c);
        Reply<xcb_generic_event_t> notify
            = waitFor([&](const xcb_generic_event_t* event) { return isNotifyFor(event, window); }, m_budgetMs);
        if (!notify) {
            // The owner may answer yet, and then writes to this window.
            if (!m_stopped)
                m_pending = Pending::answer;
            return Fetched::outOfTime;
        }
        if (reinterpret_cast<const xcb_selection_notify_event_t*>(notify.get())->property == XCB_NONE)
            return Fetched::refused;

        // The size first: a content over the limit is not read at all.
        Reply<xcb_get_property_reply_t> head(
            xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr));
        if (!head)
            return Fetched::refused;
        if (head->type == m_incr)
            return fetchPieces(window, head.get(), limit, out);
        const qsizetype size = qsizetype(xcb_get_property_value_length(head.get())) + qsizetype(head->bytes_after);
        if (size > limit)
            return Fetched::tooLarge;
        Reply<xcb_get_property_reply_t> whole(xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 1, window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0, uint32_t((size + 3) / 4)), nullptr));
        if (!whole)
            return Fetched::refused;
        out = QByteArray(static_cast<const char*>(xcb_get_property_value(whole.get())),
                         xcb_get_property_value_length(whole.get()));
        return Fetched::ok;
    }

    // A content the owner hands over piece by piece: deleting the property
    // asks for the next piece, and an empty piece ends the transfer. Once the
    // owner has begun, it waits for the transfer to end: an owner left in the
    // middle of one writes its next piece to a window that is gone (which
    // ends xclip) or keeps waiting and answers nobody else. So a content that
    // is not kept (larger than the limit, or not read in time) is left under
    // way, to be read on to its end by `finishPending`.
    Fetched fetchPieces(xcb_window_t window, const xcb_get_property_reply_t* head, qsizetype limit, QByteArray& out)
    {
        // What the owner announces is at least the content's size: one over
        // the limit is known not to be kept before any of it is taken.
        quint32 announced = 0;
        if (xcb_get_property_value_length(head) >= int(sizeof announced))
            memcpy(&announced, xcb_get_property_value(head), sizeof announced);
        Fetched result = qsizetype(announced) > limit ? Fetched::tooLarge : Fetched::ok;
        xcb_delete_property(m_c, window, m_property);
        xcb_flush(m_c);
        // Kept while it fits within the limit and the time.
        while (result == Fetched::ok) {
            if (!waitFor(pieceAddedTo(window), m_budgetMs)) {
                result = Fetched::outOfTime; // the piece asked for may still come
                break;
            }
            // Read whole, a piece is deleted by the reading.
            Reply<xcb_get_property_reply_t> piece(
                xcb_get_property_reply(m_c,
                                       xcb_get_property(m_c, 1, window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                        std::numeric_limits<uint32_t>::max() / 4),
                                       nullptr));
            if (!piece)
                return Fetched::refused;
            const int length = xcb_get_property_value_length(piece.get());
            if (length == 0)
                return Fetched::ok;
            if (out.size() + length > limit)
                result = Fetched::tooLarge;
            else
                out.append(static_cast<const char*>(xcb_get_property_value(piece.get())), length);
        }
        out.clear();
        if (m_stopped)
            m_ending = Ending::leftUnfinished;
        else
            m_pending = Pending::pieces;
        return result;
    }

    // Reads the pending transfer on to the owner's empty last piece, each
    // piece deleted unread.
    void readOn()
    {
        const qint64 readOnSince = m_elapsed.elapsed();
        while (true) {
            if (!waitFor(pieceAddedTo(m_window),
                         std::min(m_elapsed.elapsed() + readOnPieceWaitMs, readOnSince + readOnLimitMs))) {
                m_ending = Ending::leftUnfinished;
                return;
            }
            // Its size only; the empty last piece is deleted by this reading.
            Reply<xcb_get_property_reply_t> piece(xcb_get_property_reply(
                m_c, xcb_get_property(m_c, 1, m_window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
            if (!piece) {
                m_ending = Ending::leftUnfinished;
                return;
            }
            if (piece->bytes_after == 0) {
                m_ending = Ending::readOn;
                return;
            }
            xcb_delete_property(m_c, m_window, m_property);
            xcb_flush(m_c);
        }
    }

    void endWindow()
    {
        if (m_window == XCB_NONE)
            return;
        xcb_destroy_window(m_c, m_window);
        xcb_flush(m_c);
        m_window = XCB_NONE;
    }

    // The next event `wanted` accepts; none once `deadlineMs` (counted from
    // the reader's start) has passed, the connection broke, or reading was
    // asked to stop.
    template <typename F>
    Reply<xcb_generic_event_t> waitFor(F&& wanted, qint64 deadlineMs)
    {
        while (true) {
            if (m_stop && m_stop->load()) {
                m_stopped = true;
                return nullptr;
            }
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_c)) {
                Reply<xcb_generic_event_t> owned(event);
                if (wanted(event))
                    return owned;
            }
            if (xcb_connection_has_error(m_c))
                return nullptr;
            const qint64 left = deadlineMs - m_elapsed.elapsed();
            if (left <= 0)
                return nullptr;
            pollfd descriptor { xcb_get_file_descriptor(m_c), POLLIN, 0 };
            poll(&descriptor, 1, int(std::min<qint64>(left, 100)));
        }
    }

    xcb_connection_t* m_c;
    xcb_window_t m_root;
    int m_budgetMs;
    const std::atomic_bool* m_stop;
    QElapsedTimer m_elapsed;
    xcb_atom_t m_property = XCB_NONE;
    xcb_atom_t m_incr = XCB_NONE;
    // The last fetch's window, while it lasts.
    xcb_window_t m_window = XCB_NONE;
    // What the last fetch left under way on its window.
    enum class Pending { none, answer, pieces };
    Pending m_pending = Pending::none;
    Ending m_ending = Ending::notStopped;
    bool m_stopped = false;
};

} // namespace

std::optional<SelectionContent> readSelection(const char* selection, int budgetMs, qsizetype formatLimit, qsizetype totalLimit,
                                             const std::function<void(const std::optional<SelectionContent>&)>& decided,
                                             const std::atomic_bool* stop)
{
    const auto decide = [&](const std::optional<SelectionContent>& content) {
        if (decided)
            decided(content);
    };
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        decide(std::nullopt);
        return std::nullopt;
    }
    const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(c, xcb_disconnect);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem) {
        decide(std::nullopt);
        return std::nullopt;
    }
    Reader reader(c, screens.data->root, budgetMs, stop);
    const xcb_atom_t selectionAtom = reader.atom(selection);
    const xcb_atom_t utf8 = reader.atom("UTF8_STRING");
    const xcb_atom_t text = reader.atom("TEXT");

    SelectionContent content;
    const xcb_window_t owner = reader.owner(selectionAtom);
    // The formats whose transfer is left under way, to be ended once the
    // content is decided.
    QString pending;
    // The content is decided: what a transfer left under way brings is not
    // kept, so it is read on to its end only after the caller has the rest.
    const auto finish = [&]() -> std::optional<SelectionContent> {
        content.underWay = reader.hasPending();
        content.stopped = reader.stopped();
        decide(content);
        if (!reader.hasPending())
            return content;
        reader.finishPending();
        if (reader.lastEnding() == Reader::Ending::readOn)
            content.readOn << pending;
        else if (reader.lastEnding() == Reader::Ending::leftUnfinished)
            content.leftUnfinished << pending;
        content.stopped = reader.stopped();
        if (!content.stopped && (!content.readOn.isEmpty() || !content.leftUnfinished.isEmpty()))
            content.ownerChanged = reader.owner(selectionAtom) != owner;
        return content;
    };

    QByteArray data;
    const Fetched listed = reader.fetch(selectionAtom, reader.atom("TARGETS"), 1 << 20, data);
    if (listed == Fetched::outOfTime) {
        content.dropped << QStringLiteral("TARGETS (out of time)");
        // What the owner holds is not even known: none of it is kept.
        content.notKept << QStringLiteral("TARGETS");
        pending = QStringLiteral("TARGETS");
    }
    if (listed != Fetched::ok)
        return finish(); // nobody owns it, or the owner lists nothing
    QList<xcb_atom_t> offered;
    for (qsizetype i = 0; i + qsizetype(sizeof(xcb_atom_t)) <= data.size(); i += sizeof(xcb_atom_t)) {
        xcb_atom_t atom;
        memcpy(&atom, data.constData() + i, sizeof atom);
        if (atom != XCB_NONE && !offered.contains(atom))
            offered << atom;
    }

    // Qt names the three text targets "text/plain" and reads the first of
    // them offered, in this order, as UTF-8 or Latin-1.
    const QList<xcb_atom_t> textTargets { utf8, XCB_ATOM_STRING, text };
    const auto textTarget = [&]() -> xcb_atom_t {
        for (const xcb_atom_t atom : textTargets) {
            if (offered.contains(atom))
                return atom;
        }
        return XCB_NONE;
    };
    QStringList names;
    qsizetype total = 0;
    bool outOfTime = false;
    for (const xcb_atom_t atom : std::as_const(offered)) {
        const QByteArray atomName = reader.atomName(atom);
        if (atomName.isEmpty() || isTransferTarget(atomName))
            continue;
        const bool isText = textTargets.contains(atom) || atomName == "text/plain";
        const QString name = isText ? QStringLiteral("text/plain") : QString::fromLatin1(atomName);
        if (names.contains(name))
            continue;
        names << name;
        if (outOfTime) {
            content.notKept << name;
            continue;
        }
        // A transfer left under way holds the owner (xclip answers nobody
        // else meanwhile): what follows it is not fetched, and the content
        // cannot be whole anyway.
        if (reader.hasPending()) {
            content.dropped << name + QStringLiteral(" (not read: the clipboard cannot be kept whole)");
            content.notKept << name;
            continue;
        }
        const xcb_atom_t target = isText && textTarget() != XCB_NONE ? textTarget() : atom;
        const qsizetype limit = std::min(formatLimit, totalLimit - total);
        const Fetched fetched = reader.fetch(selectionAtom, target, limit, data);
        if (reader.hasPending())
            pending = name;
        else if (reader.lastEnding() == Reader::Ending::leftUnfinished)
            content.leftUnfinished << name;
        switch (fetched) {
        case Fetched::ok:
            break;
        case Fetched::refused:
            content.dropped << name + QStringLiteral(" (refused by its owner)");
            continue;
        case Fetched::tooLarge:
            content.dropped << name + QStringLiteral(" (larger than %1 MB)").arg(limit / (1024 * 1024));
            content.notKept << name;
            continue;
        case Fetched::outOfTime:
            content.dropped << name + QStringLiteral(" (not read within %1 s, nor what follows it)").arg(budgetMs / 1000.0);
            content.notKept << name;
            outOfTime = true;
            continue;
        }
        if (target == XCB_ATOM_STRING)
            data = QString::fromLatin1(data).toUtf8();
        total += data.size();
        content.formats.append({ name, data });
    }
    return finish();
}

QFuture<std::optional<SelectionContent>> readSelectionOnOwnThread(const char* selection, int budgetMs,
                                                                 qsizetype formatLimit, qsizetype totalLimit,
                                                                 std::function<void(const SelectionContent&)> ended)
{
    auto promise = std::make_shared<QPromise<std::optional<SelectionContent>>>();
    QFuture<std::optional<SelectionContent>> future = promise->future();
    promise->start();
    startOwnThread(
        [promise, selection = QByteArray(selection), budgetMs, formatLimit, totalLimit,
         ended = std::move(ended)](const std::atomic_bool& stop) {
            bool given = false;
            const auto give = [&](const std::optional<SelectionContent>& content) {
                if (given)
                    return;
                given = true;
                promise->addResult(content);
                promise->finish();
            };
            const std::optional<SelectionContent> content
                = readSelection(selection.constData(), budgetMs, formatLimit, totalLimit, give, &stop);
            give(content);
            if (content && !content->stopped && ended)
                ended(*content);
        },
        QStringLiteral("Selection reader"));
    return future;
}

} // namespace parlen::x11
