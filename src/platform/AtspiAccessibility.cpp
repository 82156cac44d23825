#include "platform/AtspiAccessibility.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QList>
#include <QUuid>

#include <qcoro/qcorodbus.h>

#include <algorithm>
#include <vector>

namespace parlen {

namespace {

const QString registryService = QStringLiteral("org.a11y.atspi.Registry");
const QString rootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString accessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");
const QString textInterface = QStringLiteral("org.a11y.atspi.Text");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// AT-SPI state bits (AtspiStateType) and roles used here.
constexpr int stateActive = 1;
constexpr int stateDefunct = 6;
constexpr int stateFocused = 12;
constexpr int stateShowing = 25;
constexpr int stateManagesDescendants = 31;
constexpr uint rolePasswordText = 40;

struct Element {
    QString service;
    QString path;
};

struct States {
    quint64 bits = 0;
    bool has(int state) const { return (bits >> state) & 1u; }
};

QDBusPendingCall callAsync(const QDBusConnection& bus, const Element& element, const QString& interface,
                           const QString& method, const QVariantList& arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(element.service, element.path, interface, method);
    message.setArguments(arguments);
    return bus.asyncCall(message, AtspiAccessibility::callTimeoutMs);
}

std::optional<QVariantList> replyArguments(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage)
        return std::nullopt;
    return reply.arguments();
}

std::vector<Element> elementsFrom(const QVariant& value)
{
    std::vector<Element> elements;
    if (!value.canConvert<QDBusArgument>())
        return elements;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentType() != QDBusArgument::ArrayType)
        return elements;
    argument.beginArray();
    while (!argument.atEnd()) {
        QString service;
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> service >> path;
        argument.endStructure();
        elements.push_back({ service, path.path() });
    }
    argument.endArray();
    return elements;
}

std::optional<States> statesFrom(const QDBusMessage& reply)
{
    const auto arguments = replyArguments(reply);
    if (!arguments || arguments->isEmpty())
        return std::nullopt;
    const QVariant value = arguments->first();
    QList<uint> words;
    if (value.canConvert<QDBusArgument>()) {
        value.value<QDBusArgument>() >> words;
    } else {
        words = value.value<QList<uint>>();
    }
    States states;
    for (int i = 0; i < words.size() && i < 2; ++i)
        states.bits |= quint64(words.at(i)) << (32 * i);
    return states;
}

QCoro::Task<std::optional<QVariant>> property(QDBusConnection bus, Element element, QString interface, QString name)
{
    // (Braced lists inside a co_await expression trip up GCC 12.)
    const QVariantList request { interface, name };
    const QDBusMessage reply = co_await callAsync(bus, element, propertiesInterface, QLatin1String("Get"), request);
    const auto arguments = replyArguments(reply);
    if (!arguments || arguments->isEmpty())
        co_return std::nullopt;
    co_return arguments->first().value<QDBusVariant>().variant();
}

// The applications on the bus whose connection belongs to `pid`.
QCoro::Task<std::vector<Element>> applicationsOf(QDBusConnection bus, qint64 pid)
{
    std::vector<Element> result;
    const Element registry { registryService, rootPath };
    const QDBusMessage reply = co_await callAsync(bus, registry, accessibleInterface, QLatin1String("GetChildren"));
    const auto arguments = replyArguments(reply);
    if (!arguments || arguments->isEmpty() || pid <= 0)
        co_return result;
    const std::vector<Element> applications = elementsFrom(arguments->first());
    std::vector<QDBusPendingCall> pids;
    for (const Element& application : applications) {
        QDBusMessage message = QDBusMessage::createMethodCall(QLatin1String("org.freedesktop.DBus"), QLatin1String("/org/freedesktop/DBus"),
                                                              QLatin1String("org.freedesktop.DBus"),
                                                              QLatin1String("GetConnectionUnixProcessID"));
        message.setArguments({ application.service });
        pids.push_back(bus.asyncCall(message, AtspiAccessibility::callTimeoutMs));
    }
    for (size_t i = 0; i < applications.size(); ++i) {
        const QDBusMessage answer = co_await pids[i];
        const auto values = replyArguments(answer);
        if (values && !values->isEmpty() && values->first().toLongLong() == pid)
            result.push_back(applications[i]);
    }
    co_return result;
}

// A breadth-first walk from the application down its active window (all
// showing windows when none says it is active), through showing elements,
// to the first element with the focused state.
QCoro::Task<std::optional<Element>> focusedElementOf(QDBusConnection bus, Element application)
{
    std::vector<Element> level { application };
    int visited = 0;
    for (int depth = 0; depth < AtspiAccessibility::maxDepth && !level.empty(); ++depth) {
        std::vector<QDBusPendingCall> childCalls;
        for (const Element& element : level)
            childCalls.push_back(callAsync(bus, element, accessibleInterface, QLatin1String("GetChildren")));
        std::vector<Element> children;
        for (QDBusPendingCall& call : childCalls) {
            const QDBusMessage reply = co_await call;
            const auto arguments = replyArguments(reply);
            if (!arguments || arguments->isEmpty())
                continue;
            for (Element& child : elementsFrom(arguments->first())) {
                if (visited + int(children.size()) >= AtspiAccessibility::maxVisitedElements)
                    break;
                children.push_back(std::move(child));
            }
        }
        visited += int(children.size());

        std::vector<QDBusPendingCall> stateCalls;
        for (const Element& child : children)
            stateCalls.push_back(callAsync(bus, child, accessibleInterface, QLatin1String("GetState")));
        std::vector<Element> next;
        std::vector<Element> showingWindows;
        for (size_t i = 0; i < children.size(); ++i) {
            const QDBusMessage reply = co_await stateCalls[i];
            const auto states = statesFrom(reply);
            if (!states || states->has(stateDefunct))
                continue;
            if (states->has(stateFocused))
                co_return children[i];
            if (depth == 0) {
                if (states->has(stateActive))
                    next.push_back(children[i]);
                else if (states->has(stateShowing))
                    showingWindows.push_back(children[i]);
            } else if (states->has(stateShowing) && !states->has(stateManagesDescendants)) {
                next.push_back(children[i]);
            }
        }
        if (depth == 0 && next.empty())
            next = std::move(showingWindows);
        if (visited >= AtspiAccessibility::maxVisitedElements)
            break;
        level = std::move(next);
    }
    co_return std::nullopt;
}

// The text in [start, end).
QCoro::Task<std::optional<QString>> textRange(QDBusConnection bus, Element element, int start, int end)
{
    const QVariantList request { start, end };
    const QDBusMessage reply = co_await callAsync(bus, element, textInterface, QLatin1String("GetText"), request);
    const auto arguments = replyArguments(reply);
    if (!arguments || arguments->isEmpty())
        co_return std::nullopt;
    co_return arguments->first().toString();
}

// How far a query got towards the focused text field of a window.
enum class Reach {
    ok,
    unavailable,      // no accessibility bus
    noApplication,    // the window's program is not on the bus
    noFocusedElement, // no focused element found in it
    noTextValue,      // the focused element has no readable text (or is a password field)
};

struct FocusedField {
    Reach reach = Reach::unavailable;
    std::optional<QDBusConnection> bus;
    Element element;
};

// The answer's status for a query that did not reach a text field.
template <typename Status>
Status unreached(Reach reach)
{
    switch (reach) {
    case Reach::noApplication:
        return Status::noApplication;
    case Reach::noFocusedElement:
        return Status::noFocusedElement;
    case Reach::noTextValue:
        return Status::noTextValue;
    case Reach::unavailable:
    case Reach::ok:
        break;
    }
    return Status::unavailable;
}

// The focused element of `window`'s program, when it is a text field whose
// text may be read.
QCoro::Task<FocusedField> focusedTextField(std::optional<QDBusConnection> bus, TargetWindow window)
{
    if (!bus)
        co_return FocusedField { Reach::unavailable, std::nullopt, {} };
    if (!window.isValid() || window.pid <= 0)
        co_return FocusedField { Reach::noApplication, std::nullopt, {} };
    const std::vector<Element> applications = co_await applicationsOf(*bus, window.pid);
    if (applications.empty())
        co_return FocusedField { Reach::noApplication, std::nullopt, {} };

    std::optional<Element> focused;
    for (const Element& application : applications) {
        focused = co_await focusedElementOf(*bus, application);
        if (focused)
            break;
    }
    if (!focused)
        co_return FocusedField { Reach::noFocusedElement, std::nullopt, {} };

    // A password field never gives its text, and an element without the
    // Text interface has none.
    const QDBusMessage roleReply = co_await callAsync(*bus, *focused, accessibleInterface, QLatin1String("GetRole"));
    const auto role = replyArguments(roleReply);
    if (!role || role->isEmpty() || role->first().toUInt() == rolePasswordText)
        co_return FocusedField { Reach::noTextValue, std::nullopt, {} };
    const QDBusMessage interfacesReply = co_await callAsync(*bus, *focused, accessibleInterface, QLatin1String("GetInterfaces"));
    const auto interfaces = replyArguments(interfacesReply);
    if (!interfaces || interfaces->isEmpty() || !interfaces->first().toStringList().contains(textInterface))
        co_return FocusedField { Reach::noTextValue, std::nullopt, {} };
    co_return FocusedField { Reach::ok, bus, *focused };
}

// The first selection of a text field as its (start, end) offsets; none
// when nothing is selected.
QCoro::Task<std::optional<std::pair<int, int>>> firstSelection(QDBusConnection bus, Element element)
{
    const QDBusMessage selectionsReply = co_await callAsync(bus, element, textInterface, QLatin1String("GetNSelections"));
    const auto selections = replyArguments(selectionsReply);
    if (!selections || selections->isEmpty() || selections->first().toInt() < 1)
        co_return std::nullopt;
    const QVariantList first { 0 };
    const QDBusMessage rangeReply = co_await callAsync(bus, element, textInterface, QLatin1String("GetSelection"), first);
    const auto range = replyArguments(rangeReply);
    if (!range || range->size() < 2)
        co_return std::nullopt;
    const int start = range->at(0).toInt();
    const int end = range->at(1).toInt();
    if (start == end)
        co_return std::nullopt;
    co_return std::pair { std::min(start, end), std::max(start, end) };
}

} // namespace

// The connection stays open until the process ends: the instance lives
// until static destruction, after Qt's D-Bus machinery is gone.
AtspiAccessibility::~AtspiAccessibility() = default;

QCoro::Task<std::optional<QDBusConnection>> AtspiAccessibility::accessibilityBus()
{
    if (!m_connectionName.isEmpty()) {
        QDBusConnection existing(m_connectionName);
        if (existing.isConnected())
            co_return existing;
        QDBusConnection::disconnectFromBus(m_connectionName);
        m_connectionName.clear();
    }
    QString address = qEnvironmentVariable("AT_SPI_BUS_ADDRESS");
    if (address.isEmpty()) {
        QDBusConnection session = QDBusConnection::sessionBus();
        if (!session.isConnected())
            co_return std::nullopt;
        QDBusMessage message = QDBusMessage::createMethodCall(QLatin1String("org.a11y.Bus"), QLatin1String("/org/a11y/bus"),
                                                              QLatin1String("org.a11y.Bus"), QLatin1String("GetAddress"));
        const QDBusMessage reply = co_await session.asyncCall(message, callTimeoutMs);
        const auto arguments = replyArguments(reply);
        if (!arguments || arguments->isEmpty())
            co_return std::nullopt;
        address = arguments->first().toString();
    }
    if (address.isEmpty())
        co_return std::nullopt;
    // Another query may have connected while this one waited.
    if (!m_connectionName.isEmpty())
        co_return QDBusConnection(m_connectionName);
    const QString name = QLatin1String("parlen-a11y-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QDBusConnection bus = QDBusConnection::connectToBus(address, name);
    if (!bus.isConnected()) {
        QDBusConnection::disconnectFromBus(name);
        co_return std::nullopt;
    }
    m_connectionName = name;
    co_return bus;
}

QCoro::Task<CaretText> AtspiAccessibility::textBeforeCaret(TargetWindow window)
{
    using Status = CaretText::Status;
    const std::optional<QDBusConnection> connection = co_await accessibilityBus();
    const FocusedField field = co_await focusedTextField(connection, window);
    if (field.reach != Reach::ok)
        co_return CaretText { unreached<Status>(field.reach), {} };
    const QDBusConnection* bus = &*field.bus;
    const Element* focused = &field.element;

    const auto caret = co_await property(*bus, *focused, textInterface, QLatin1String("CaretOffset"));
    if (!caret || caret->toInt() < 0)
        co_return CaretText { Status::noCaret, {} };
    int position = caret->toInt();
    if (const auto selection = co_await firstSelection(*bus, *focused))
        position = selection->first;
    if (position < 1)
        co_return CaretText { Status::atBeginning, {} };
    const auto count = co_await property(*bus, *focused, textInterface, QLatin1String("CharacterCount"));
    if (!count)
        co_return CaretText { Status::noTextValue, {} };
    if (position > count->toInt())
        co_return CaretText { Status::outOfBounds, {} };
    // A few characters, so that a character made of several code points
    // (an emoji, a letter with combining marks) arrives whole.
    const auto text = co_await textRange(*bus, *focused, std::max(0, position - 8), position);
    if (!text)
        co_return CaretText { Status::noTextValue, {} };
    if (text->isEmpty())
        co_return CaretText { Status::outOfBounds, {} };
    co_return CaretText { Status::ok, *text };
}

QCoro::Task<SelectedText> AtspiAccessibility::selectedText(TargetWindow window)
{
    using Status = SelectedText::Status;
    const std::optional<QDBusConnection> connection = co_await accessibilityBus();
    const FocusedField field = co_await focusedTextField(connection, window);
    if (field.reach != Reach::ok)
        co_return SelectedText { unreached<Status>(field.reach), {} };
    const auto selection = co_await firstSelection(*field.bus, field.element);
    if (!selection)
        co_return SelectedText { Status::noSelection, {} };
    const auto text = co_await textRange(*field.bus, field.element, selection->first, selection->second);
    if (!text)
        co_return SelectedText { Status::noTextValue, {} };
    if (text->isEmpty())
        co_return SelectedText { Status::noSelection, {} };
    co_return SelectedText { Status::ok, *text };
}

} // namespace parlen
