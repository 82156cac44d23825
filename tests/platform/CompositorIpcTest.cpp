#include "platform/wayland/CompositorIpc.h"
#include "platform/wayland/WaylandClient.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace parlen;

namespace {

QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

TEST(SwayIpc, FramesSurviveAnyChunkingAndGarbageEndsTheStream)
{
    const QByteArray stream = swayipc::encode(swayipc::getTree, "{\"a\":1}") + swayipc::encode(swayipc::windowEvent, "{}")
                            + swayipc::encode(swayipc::subscribe, "");
    for (int chunk : { 1, 3, 14, 1000 }) {
        swayipc::Decoder decoder;
        std::vector<swayipc::Message> messages;
        for (qsizetype at = 0; at < stream.size(); at += chunk) {
            ASSERT_TRUE(decoder.feed(stream.mid(at, chunk)));
            while (auto message = decoder.next())
                messages.push_back(*message);
        }
        ASSERT_EQ(messages.size(), 3u) << chunk;
        EXPECT_EQ(messages[0].type, quint32(swayipc::getTree));
        EXPECT_EQ(messages[0].payload, QByteArray("{\"a\":1}"));
        EXPECT_EQ(messages[1].type, quint32(swayipc::windowEvent));
        EXPECT_TRUE(messages[2].payload.isEmpty());
    }
    swayipc::Decoder garbage;
    EXPECT_FALSE(garbage.feed("HTTP/1.1 200 OK\r\n"));
    EXPECT_FALSE(garbage.next());
    // A frame claiming a gigabyte is not waited for.
    swayipc::Decoder huge;
    QByteArray header("i3-ipc");
    const quint32 length = 0x40000000u, type = 4;
    header.append(reinterpret_cast<const char*>(&length), 4).append(reinterpret_cast<const char*>(&type), 4);
    EXPECT_FALSE(huge.feed(header));
}

TEST(SwayIpc, FindsTheFocusedWindowNativeOrXWayland)
{
    const QJsonObject tree = json(R"({"id":1,"type":"root","nodes":[{"id":3,"type":"output","nodes":[
        {"id":4,"type":"workspace","nodes":[
            {"id":7,"type":"con","pid":400,"app_id":"org.gnome.TextEditor","name":"Notes","focused":false,
             "shell":"xdg_shell","window":null},
            {"id":8,"type":"con","nodes":[
                {"id":9,"type":"con","pid":500,"app_id":null,"name":"Terminal","shell":"xwayland","window":4194305,
                 "window_properties":{"class":"XTerm","instance":"xterm"},"focused":true}]}],
         "floating_nodes":[]}]}]})");
    const TargetWindow focused = swayipc::focusedWindowOfTree(tree);
    EXPECT_EQ(focused.id, 9u);
    EXPECT_EQ(focused.pid, 500);
    EXPECT_EQ(focused.className, QStringLiteral("XTerm"));
    EXPECT_EQ(focused.instanceName, QStringLiteral("xterm"));
    EXPECT_TRUE(focused.isTerminal());
    // XWayland's own window for the X program's one; none for a native window.
    EXPECT_EQ(swayipc::x11WindowOfNode(swayipc::focusedNodeOfTree(tree)), 4194305u);
    EXPECT_EQ(
        swayipc::x11WindowOfNode(json(R"({"id":7,"type":"con","pid":400,"app_id":"foot","shell":"xdg_shell","window":null})")),
        0u);
    EXPECT_EQ(swayipc::x11WindowOfNode(json(R"({"id":4,"type":"workspace","shell":"xwayland","window":5})")), 0u)
        << "not a window";

    const TargetWindow native = swayipc::windowOfNode(json(R"({"id":7,"type":"con","pid":400,"app_id":"foot","name":"~"})"));
    EXPECT_EQ(native.className, QStringLiteral("foot"));
    EXPECT_TRUE(native.isTerminal()) << "terminals by app_id get the terminal chord";

    // The focus on an empty workspace, a split container, and garbage: no window.
    EXPECT_FALSE(swayipc::focusedWindowOfTree(json(R"({"type":"root","nodes":[{"type":"workspace","focused":true}]})")).isValid());
    EXPECT_FALSE(swayipc::windowOfNode(json(R"({"id":8,"type":"con","nodes":[]})")).isValid());
    EXPECT_FALSE(swayipc::focusedWindowOfTree(QJsonObject()).isValid());
}

TEST(HyprlandIpc, ActiveWindowAndEvents)
{
    const TargetWindow window = hyprland::windowOfActiveWindow(
        R"({"address":"0x55d1c2a3b4c0","class":"kitty","initialClass":"kitty","title":"~","pid":1234})");
    EXPECT_TRUE(window.isValid());
    EXPECT_EQ(window.pid, 1234);
    EXPECT_EQ(window.className, QStringLiteral("kitty"));
    EXPECT_TRUE(window.isTerminal());
    EXPECT_TRUE(window.isSameWindow(hyprland::windowOfActiveWindow(R"({"address":"0x55d1c2a3b4c0","pid":1234})")));
    for (const char* none : { "{}", "", "not json", R"({"address":"nonsense","pid":1})" })
        EXPECT_FALSE(hyprland::windowOfActiveWindow(none).isValid()) << none;

    EXPECT_TRUE(hyprland::isFocusEvent("activewindowv2>>55d1c2a3b4c0"));
    EXPECT_TRUE(hyprland::isFocusEvent("activewindow>>kitty,~"));
    EXPECT_FALSE(hyprland::isFocusEvent("openlayer>>notifications"));
}

TEST(HyprlandIpc, SocketPathStaysInItsFolder)
{
    QTemporaryDir runtime;
    QDir(runtime.path()).mkpath(QStringLiteral("hypr/abc_1/"));
    QFile socket(runtime.filePath(QStringLiteral("hypr/abc_1/.socket.sock")));
    ASSERT_TRUE(socket.open(QIODevice::WriteOnly));
    EXPECT_EQ(hyprland::socketPath(runtime.path(), QStringLiteral("abc_1"), QStringLiteral(".socket.sock")), socket.fileName());
    for (const char* instance : { "", "../abc_1", ".", "a/b" })
        EXPECT_TRUE(hyprland::socketPath(runtime.path(), QString::fromLatin1(instance), QStringLiteral(".socket.sock")).isEmpty())
            << instance;
}

TEST(WaylandClipboard, ReadsTextFromTheBestOfferedType)
{
    using wayland::textFormatOf;
    EXPECT_EQ(textFormatOf({ QStringLiteral("text/html"), QStringLiteral("text/plain"), QStringLiteral("UTF8_STRING") }),
              QStringLiteral("UTF8_STRING"));
    EXPECT_EQ(textFormatOf({ QStringLiteral("TEXT/PLAIN;CHARSET=UTF-8"), QStringLiteral("STRING") }),
              QStringLiteral("TEXT/PLAIN;CHARSET=UTF-8"));
    EXPECT_TRUE(textFormatOf({ QStringLiteral("image/png"), QStringLiteral("text/uri-list") }).isEmpty());
}

} // namespace
