#include "platform/AtspiAccessibility.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QList>
#include <QMap>
#include <QUuid>

#include <qcoro/qcorodbus.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace parlen {

namespace {

const QString registryService = QStringLiteral("org.a11y.atspi.Registry");
const QString rootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString accessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");
const QString textInterface = QStringLiteral("org.a11y.atspi.Text");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString documentInterface = QStringLiteral("org.a11y.atspi.Document");
const QString editableTextInterface = QStringLiteral("org.a11y.atspi.EditableText");

// AT-SPI state bits (AtspiStateType) and roles used here.
constexpr int stateActive = 1;
constexpr int stateDefunct = 6;
constexpr int stateEditable = 7;
constexpr int stateFocused = 12;
constexpr int stateShowing = 25;
constexpr int stateManagesDescendants = 31;
constexpr uint rolePasswordText = 40;
constexpr uint roleText = 61;
constexpr uint roleToolBar = 63;
constexpr uint roleEntry = 79;
constexpr uint roleDocumentFrame = 82;
constexpr uint roleDocumentWeb = 95;
// An address field's text is read up to this many characters.
constexpr int maxAddressCharacters = 8192;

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
QCoro::Task<FocusedField> focusedTextElement(std::optional<QDBusConnection> bus, TargetWindow window)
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

// ---- browser address ----

// The address a web document gives as one of its attributes: Firefox names
// it "DocURL", Chromium "URI".
QCoro::Task<std::optional<QString>> documentAddress(QDBusConnection bus, Element document)
{
    const QDBusMessage stateReply = co_await callAsync(bus, document, accessibleInterface, QLatin1String("GetState"));
    const auto states = statesFrom(stateReply);
    if (!states || states->has(stateDefunct) || !states->has(stateShowing))
        co_return std::nullopt;
    const QDBusMessage reply = co_await callAsync(bus, document, documentInterface, QLatin1String("GetAttributes"));
    const auto arguments = replyArguments(reply);
    if (!arguments || arguments->isEmpty() || !arguments->first().canConvert<QDBusArgument>())
        co_return std::nullopt;
    QMap<QString, QString> attributes;
    const QDBusArgument map = arguments->first().value<QDBusArgument>();
    if (map.currentType() != QDBusArgument::MapType)
        co_return std::nullopt;
    map >> attributes;
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
        const QString key = it.key();
        if ((key.compare(QLatin1String("DocURL"), Qt::CaseInsensitive) == 0
             || key.compare(QLatin1String("URI"), Qt::CaseInsensitive) == 0
             || key.compare(QLatin1String("URL"), Qt::CaseInsensitive) == 0)
            && !it.value().trimmed().isEmpty())
            co_return it.value().trimmed();
    }
    co_return std::nullopt;
}

// Text that can be an address: one word with a scheme or a dot in it.
bool looksLikeAddress(const QString& text)
{
    if (text.isEmpty() || text.contains(QLatin1Char(' ')) || text.contains(QLatin1Char('\n')))
        return false;
    return text.contains(QLatin1String("://")) || text.contains(QLatin1Char('.')) || text.startsWith(QLatin1String("about:"));
}

struct AddressElements {
    std::optional<Element> document;     // the first showing web document
    std::optional<Element> addressField; // the first text field inside a tool bar
};

// A breadth-first walk down the application's active window (all showing
// windows when none says it is active) through showing elements, not into
// web documents, looking for the page's document and the address field.
QCoro::Task<AddressElements> addressElementsOf(QDBusConnection bus, Element application)
{
    struct Node {
        Element element;
        bool inToolBar = false;
    };
    AddressElements found;
    std::vector<Node> level { { application, false } };
    int visited = 0;
    for (int depth = 0; depth < AtspiAccessibility::maxDepth && !level.empty(); ++depth) {
        std::vector<QDBusPendingCall> childCalls;
        for (const Node& node : level)
            childCalls.push_back(callAsync(bus, node.element, accessibleInterface, QLatin1String("GetChildren")));
        std::vector<Node> children;
        for (size_t i = 0; i < childCalls.size(); ++i) {
            const QDBusMessage reply = co_await childCalls[i];
            const auto arguments = replyArguments(reply);
            if (!arguments || arguments->isEmpty())
                continue;
            for (Element& child : elementsFrom(arguments->first())) {
                if (visited + int(children.size()) >= AtspiAccessibility::maxVisitedElements)
                    break;
                children.push_back({ std::move(child), level[i].inToolBar });
            }
        }
        visited += int(children.size());

        std::vector<QDBusPendingCall> stateCalls;
        std::vector<QDBusPendingCall> roleCalls;
        for (const Node& child : children) {
            stateCalls.push_back(callAsync(bus, child.element, accessibleInterface, QLatin1String("GetState")));
            roleCalls.push_back(callAsync(bus, child.element, accessibleInterface, QLatin1String("GetRole")));
        }
        std::vector<Node> next;
        std::vector<Node> showingWindows;
        for (size_t i = 0; i < children.size(); ++i) {
            const QDBusMessage stateReply = co_await stateCalls[i];
            const QDBusMessage roleReply = co_await roleCalls[i];
            const auto states = statesFrom(stateReply);
            const auto role = replyArguments(roleReply);
            if (!states || states->has(stateDefunct))
                continue;
            const uint roleValue = role && !role->isEmpty() ? role->first().toUInt() : 0;
            Node child = children[i];
            if (depth == 0) {
                if (states->has(stateActive))
                    next.push_back(child);
                else if (states->has(stateShowing))
                    showingWindows.push_back(child);
                continue;
            }
            if (!states->has(stateShowing))
                continue;
            if (roleValue == roleDocumentWeb) {
                if (!found.document)
                    found.document = child.element;
                continue;
            }
            if (roleValue == roleDocumentFrame)
                continue;
            const bool editableText = roleValue == roleEntry || (roleValue == roleText && states->has(stateEditable));
            if (editableText && child.inToolBar && !found.addressField)
                found.addressField = child.element;
            if (states->has(stateManagesDescendants))
                continue;
            child.inToolBar = child.inToolBar || roleValue == roleToolBar;
            next.push_back(child);
        }
        if (depth == 0 && next.empty())
            next = std::move(showingWindows);
        // The document is what counts; the walk goes on only while it is missing.
        if (found.document || visited >= AtspiAccessibility::maxVisitedElements)
            break;
        level = std::move(next);
    }
    co_return found;
}

QCoro::Task<std::optional<QString>> addressFieldText(QDBusConnection bus, Element field)
{
    const auto count = co_await property(bus, field, textInterface, QLatin1String("CharacterCount"));
    if (!count || count->toInt() <= 0)
        co_return std::nullopt;
    const auto text = co_await textRange(bus, field, 0, std::min(count->toInt(), maxAddressCharacters));
    if (!text || !looksLikeAddress(text->trimmed()))
        co_return std::nullopt;
    co_return text->trimmed();
}

// ---- editable text ----

// AT-SPI counts characters as code points, but some toolkits (Qt) report
// UTF-16 units; the callers count UTF-16 units. Which one a field uses shows
// when its character count is compared with the length of its text.
int codePointsBefore(const QString& text, int utf16Offset)
{
    utf16Offset = std::clamp(utf16Offset, 0, int(text.size()));
    int count = 0;
    for (int i = 0; i < utf16Offset; ++i) {
        if (!(text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate()))
            ++count;
    }
    return count;
}

int utf16Offset(const QString& text, int codePoints)
{
    int i = 0;
    for (int seen = 0; i < text.size() && seen < codePoints; ++seen)
        i += text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate() ? 2 : 1;
    return i;
}

bool answeredTrue(const QDBusMessage& reply)
{
    const auto arguments = replyArguments(reply);
    return arguments && !arguments->isEmpty() && arguments->first().toBool();
}

class AtspiTextField : public AccessibleTextField {
public:
    AtspiTextField(QDBusConnection bus, Element element) : m_bus(std::move(bus)), m_element(std::move(element)) { }

    QCoro::Task<std::optional<QString>> text() override
    {
        const auto count = co_await property(m_bus, m_element, textInterface, QLatin1String("CharacterCount"));
        if (!count || count->toInt() < 0)
            co_return std::nullopt;
        if (count->toInt() == 0)
            co_return QString();
        const std::optional<QString> whole = co_await textRange(m_bus, m_element, 0, count->toInt());
        if (whole)
            m_utf16Units = count->toInt() == whole->size();
        co_return whole;
    }

    QCoro::Task<std::optional<std::pair<int, int>>> selection() override
    {
        const std::optional<QString> current = co_await text();
        if (!current)
            co_return std::nullopt;
        const auto points = co_await selectionInFieldUnits();
        if (!points)
            co_return std::nullopt;
        co_return std::pair { toUtf16(*current, points->first), toUtf16(*current, points->second) };
    }

    QCoro::Task<bool> setSelection(int start, int end) override
    {
        const std::optional<QString> current = co_await text();
        if (!current)
            co_return false;
        const int from = fromUtf16(*current, std::min(start, end));
        const int to = fromUtf16(*current, std::max(start, end));
        const QDBusMessage countReply = co_await callAsync(m_bus, m_element, textInterface, QLatin1String("GetNSelections"));
        const auto count = replyArguments(countReply);
        const bool hasSelection = count && !count->isEmpty() && count->first().toInt() > 0;
        if (from == to) {
            if (hasSelection) {
                const QVariantList first { 0 };
                co_await callAsync(m_bus, m_element, textInterface, QLatin1String("RemoveSelection"), first);
            }
            const QVariantList caret { from };
            const QDBusMessage reply = co_await callAsync(m_bus, m_element, textInterface, QLatin1String("SetCaretOffset"), caret);
            co_return answeredTrue(reply);
        }
        if (hasSelection) {
            const QVariantList range { 0, from, to };
            const QDBusMessage reply = co_await callAsync(m_bus, m_element, textInterface, QLatin1String("SetSelection"), range);
            co_return answeredTrue(reply);
        }
        const QVariantList range { from, to };
        const QDBusMessage reply = co_await callAsync(m_bus, m_element, textInterface, QLatin1String("AddSelection"), range);
        co_return answeredTrue(reply);
    }

    QCoro::Task<bool> replaceSelection(QString replacement) override
    {
        // Reading the text tells the units of the field's offsets.
        if (!co_await text())
            co_return false;
        const auto points = co_await selectionInFieldUnits();
        if (!points)
            co_return false;
        if (points->first != points->second) {
            const QVariantList range { points->first, points->second };
            const QDBusMessage reply = co_await callAsync(m_bus, m_element, editableTextInterface, QLatin1String("DeleteText"), range);
            if (!answeredTrue(reply))
                co_return false;
        }
        if (replacement.isEmpty())
            co_return true;
        const int length = m_utf16Units ? int(replacement.size()) : int(replacement.toUcs4().size());
        const QVariantList insertion { points->first, replacement, length };
        const QDBusMessage reply = co_await callAsync(m_bus, m_element, editableTextInterface, QLatin1String("InsertText"), insertion);
        co_return answeredTrue(reply);
    }

    QCoro::Task<bool> setText(QString text) override
    {
        const QVariantList contents { text };
        const QDBusMessage reply = co_await callAsync(m_bus, m_element, editableTextInterface, QLatin1String("SetTextContents"), contents);
        co_return answeredTrue(reply);
    }

private:
    // The first selection, else the caret, in the field's own units.
    QCoro::Task<std::optional<std::pair<int, int>>> selectionInFieldUnits()
    {
        if (const auto selected = co_await firstSelection(m_bus, m_element))
            co_return selected;
        const auto caret = co_await property(m_bus, m_element, textInterface, QLatin1String("CaretOffset"));
        if (!caret || caret->toInt() < 0)
            co_return std::nullopt;
        co_return std::pair { caret->toInt(), caret->toInt() };
    }

    int toUtf16(const QString& text, int offset) const { return m_utf16Units ? offset : utf16Offset(text, offset); }
    int fromUtf16(const QString& text, int offset) const { return m_utf16Units ? offset : codePointsBefore(text, offset); }

    QDBusConnection m_bus;
    Element m_element;
    // The field counts UTF-16 units rather than code points (learnt at each read of its text).
    bool m_utf16Units = false;
};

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
    const FocusedField field = co_await focusedTextElement(connection, window);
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
    const FocusedField field = co_await focusedTextElement(connection, window);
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

QCoro::Task<std::optional<QString>> AtspiAccessibility::browserAddress(TargetWindow window)
{
    const std::optional<QDBusConnection> bus = co_await accessibilityBus();
    if (!bus || !window.isValid() || window.pid <= 0)
        co_return std::nullopt;
    if (m_lastDocument && m_lastDocument->pid == window.pid && m_lastDocument->windowId == window.id) {
        const Element known { m_lastDocument->service, m_lastDocument->path };
        if (const auto address = co_await documentAddress(*bus, known))
            co_return address;
        m_lastDocument.reset();
    }
    const std::vector<Element> applications = co_await applicationsOf(*bus, window.pid);
    for (const Element& application : applications) {
        const AddressElements found = co_await addressElementsOf(*bus, application);
        if (found.document) {
            if (const auto address = co_await documentAddress(*bus, *found.document)) {
                m_lastDocument = KnownDocument { window.pid, window.id, found.document->service, found.document->path };
                co_return address;
            }
        }
        if (found.addressField) {
            if (const auto address = co_await addressFieldText(*bus, *found.addressField))
                co_return address;
        }
    }
    co_return std::nullopt;
}

} // namespace parlen

namespace parlen {

QCoro::Task<FocusedTextField> AtspiAccessibility::focusedTextField(TargetWindow window)
{
    using Status = FocusedTextField::Status;
    const std::optional<QDBusConnection> connection = co_await accessibilityBus();
    const FocusedField found = co_await focusedTextElement(connection, window);
    if (found.reach != Reach::ok)
        co_return FocusedTextField { unreached<Status>(found.reach), nullptr };
    const QDBusMessage interfacesReply = co_await callAsync(*found.bus, found.element, accessibleInterface, QLatin1String("GetInterfaces"));
    const auto interfaces = replyArguments(interfacesReply);
    if (!interfaces || interfaces->isEmpty() || !interfaces->first().toStringList().contains(editableTextInterface))
        co_return FocusedTextField { Status::noTextValue, nullptr };
    co_return FocusedTextField { Status::ok, std::make_shared<AtspiTextField>(*found.bus, found.element) };
}

QCoro::Task<ProgramAnswer> AtspiAccessibility::askProgram(TargetWindow window, Milliseconds limit)
{
    const std::optional<QDBusConnection> bus = co_await accessibilityBus();
    if (!bus || window.pid <= 0)
        co_return ProgramAnswer::unreachable;
    const std::vector<Element> applications = co_await applicationsOf(*bus, window.pid);
    if (applications.empty())
        co_return ProgramAnswer::unreachable;
    const QDBusMessage request = QDBusMessage::createMethodCall(applications.front().service, applications.front().path,
                                                                accessibleInterface, QLatin1String("GetRole"));
    const int timeout = int(std::clamp<qint64>(limit.count(), 1, std::numeric_limits<int>::max()));
    const QDBusMessage reply = co_await bus->asyncCall(request, timeout);
    if (reply.type() == QDBusMessage::ReplyMessage)
        co_return ProgramAnswer::answered;
    // An error the program itself sent is an answer too; the bus answers
    // for a program that is gone, and for one that did not answer in time.
    const QString error = reply.errorName();
    if (error == QLatin1String("org.freedesktop.DBus.Error.NoReply")
        || error == QLatin1String("org.freedesktop.DBus.Error.Timeout")
        || error == QLatin1String("org.freedesktop.DBus.Error.TimedOut"))
        co_return ProgramAnswer::noAnswer;
    if (error.isEmpty() || error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")
        || error == QLatin1String("org.freedesktop.DBus.Error.Disconnected"))
        co_return ProgramAnswer::unreachable;
    co_return ProgramAnswer::answered;
}

} // namespace parlen
