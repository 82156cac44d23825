#pragma once
// The control side of the fake desktop portal that with-fake-portal.sh runs
// on this test's private bus: presses shortcuts, scripts refusals, closes
// sessions, and reads back what was typed and how often a person was asked.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QStringList>

#include <ostream>

namespace parlen::test {

class FakePortal {
public:
    FakePortal()
        : m_control(QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
                    QStringLiteral("org.parlen.test.FakePortal"), QDBusConnection::sessionBus())
    {
        qDBusRegisterMetaType<QList<QByteArray>>();
        qDBusRegisterMetaType<QList<qlonglong>>();
    }
    bool isThere() { return m_control.isValid(); }
    void press(const QString& session, const QString& id) { m_control.call(QStringLiteral("Press"), session, id); }
    void release(const QString& session, const QString& id) { m_control.call(QStringLiteral("Release"), session, id); }
    // The next call of `method` ("gs.CreateSession", "gs.BindShortcuts", "rd.Start", ...) answers `code`.
    void respondNext(const QString& method, uint code) { m_control.call(QStringLiteral("RespondNext"), method, code); }
    void closeSession(const QString& session) { m_control.call(QStringLiteral("CloseSession"), session); }
    // Key calls that arrive together are answered in any order, as the real
    // portal's frontend (a thread per call) may.
    void keysSideBySide(bool on) { m_control.call(QStringLiteral("KeysSideBySide"), on); }
    // Sessions are let go a moment after Close, which is answered then.
    void slowClose(bool on) { m_control.call(QStringLiteral("SlowClose"), on); }
    uint dialogs()
    {
        const QDBusReply<uint> reply = m_control.call(QStringLiteral("Dialogs"));
        return reply.isValid() ? reply.value() : 0;
    }
    // The key symbols typed so far (negative: key codes), with 1 for down and 0 for up.
    QList<QPair<int, uint>> typed()
    {
        QList<QPair<int, uint>> keys;
        const QDBusMessage reply = m_control.call(QStringLiteral("Typed"));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return keys;
        const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            int key = 0;
            uint state = 0;
            list.beginStructure();
            list >> key >> state;
            list.endStructure();
            keys.append({ key, state });
        }
        list.endArray();
        return keys;
    }
    // Another program copies `formats` onto the clipboard.
    void copy(const QList<QPair<QString, QByteArray>>& formats)
    {
        QStringList types;
        QList<QByteArray> datas;
        for (const auto& [type, data] : formats) {
            types << type;
            datas << data;
        }
        m_control.call(QStringLiteral("Copy"), types, QVariant::fromValue(datas));
    }
    // Another program copies formats it makes as they are read: `size` bytes
    // of "0123456789" over and over (see `generated`); one with `heldAfter`
    // stops after that many bytes until `serveOn` (or for good).
    struct Generated {
        QString type;
        qlonglong size = 0;
        qlonglong heldAfter = -1;
    };
    void copyGenerated(const QList<Generated>& formats)
    {
        QStringList types;
        QList<qlonglong> sizes;
        QList<qlonglong> holds;
        for (const Generated& format : formats) {
            types << format.type;
            sizes << format.size;
            holds << format.heldAfter;
        }
        m_control.call(QStringLiteral("CopyGenerated"), types, QVariant::fromValue(sizes), QVariant::fromValue(holds));
    }
    static QByteArray generated(qsizetype size)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            bytes[i] = char('0' + i % 10);
        return bytes;
    }
    // How many generated formats have stopped at their hold so far.
    uint heldBack()
    {
        const QDBusReply<uint> reply = m_control.call(QStringLiteral("HeldBack"));
        return reply.isValid() ? reply.value() : 0;
    }
    void serveOn() { m_control.call(QStringLiteral("ServeOn")); }
    // Another program pastes `type`; what it got appears in `pasted()`.
    void paste(const QString& type) { m_control.call(QStringLiteral("Paste"), type); }
    struct Pasted {
        QString type;
        QByteArray data;
        bool success = false;
        bool operator==(const Pasted&) const = default;
        friend void PrintTo(const Pasted& pasted, std::ostream* out)
        {
            *out << pasted.type.toStdString() << " " << pasted.data.size() << " bytes \"" << pasted.data.left(40).toStdString()
                 << "\"" << (pasted.success ? " handed over" : " refused");
        }
    };
    QList<Pasted> pasted()
    {
        QList<Pasted> result;
        const QDBusMessage reply = m_control.call(QStringLiteral("Pasted"));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return result;
        const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            Pasted item;
            list.beginStructure();
            list >> item.type >> item.data >> item.success;
            list.endStructure();
            result.append(item);
        }
        list.endArray();
        return result;
    }
    QStringList sessions()
    {
        const QDBusReply<QStringList> reply = m_control.call(QStringLiteral("Sessions"));
        return reply.isValid() ? reply.value() : QStringList();
    }

private:
    QDBusInterface m_control;
};

} // namespace parlen::test
