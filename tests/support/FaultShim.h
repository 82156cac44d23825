#pragma once
// Faults injected into the file calls of a test (or of the program it
// starts): an open, read, write, fsync, rename or close of a chosen file
// fails with a chosen error, a write or read gets fewer bytes through than
// it asked for, or a read finds the file's end early. For the errors no file system on a test machine gives: tests run
// as root, so a file of another user is still read; tmpfs never answers EIO.
//
// A binary that uses it links `parlen_fault_shim` (add it to the DEPS of its
// parlen_test). In the test's own process:
//
//     ScopedFault fault({ .call = Fault::Write, .path = "Parlen.conf", .room = 0, .zeroWrite = true });
//     ... the code under test ...
//     EXPECT_GT(fault.hits(), 0);
//
// For the program in a child process, `addFaultShim(environment, { … })`
// preloads the shim there with the faults; each fault that fires prints a line
// "[fault shim] <call> <path>: <what>" on the child's standard error.
//
// Only descriptors opened while some fault is armed are known to the shim:
// arm before the code opens the file (descriptors from mkstemp and mkostemp
// count). Streams of the C library (fopen) and
// mapped files are not covered.

#include <QProcessEnvironment>
#include <QString>

#include <cerrno>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

extern "C" {
int parlen_fault_shim_arm(const char* text);
void parlen_fault_shim_disarm(int id);
int parlen_fault_shim_hits(int id);
int parlen_fault_shim_watch(const char* call, const char* path, void (*action)(void*, const char*), void* context);
void parlen_fault_shim_unwatch(int id);
}

namespace parlen::test {

struct Fault {
    enum Call { Open, Read, Write, Fsync, Rename, Close };
    Call call = Open;
    // A part of the file's path: the path a descriptor was opened with (made
    // absolute), or either name of a rename. No ',' or ';' in it.
    std::string path;
    // The failing call's errno.
    int error = EIO;
    // Matching calls let through before the first failure.
    int skip = 0;
    // Failing calls before the fault goes quiet; -1 for every matching call.
    int times = 1;
    // Writes and reads: bytes let through over all matching calls; the call
    // that crosses the mark is cut short to what fits (a read returns the
    // part), and the ones after it fail.
    long long room = -1;
    // Writes only: a failing write answers 0 bytes written instead of -1.
    bool zeroWrite = false;
    // Reads only: a failing read answers 0 bytes, the end of the file,
    // instead of -1 (with room: the file seems to end at the mark).
    bool endOfFile = false;
};

// The text form of a fault, as PARLEN_TEST_FAULTS takes it (';' between faults).
inline std::string faultText(const Fault& fault)
{
    static const char* calls[] = { "open", "read", "write", "fsync", "rename", "close" };
    return std::string("call=") + calls[fault.call] + ",path=" + fault.path + ",error=" + std::to_string(fault.error)
        + ",skip=" + std::to_string(fault.skip) + ",times=" + std::to_string(fault.times) + ",room=" + std::to_string(fault.room)
        + ",zero=" + (fault.zeroWrite ? "1" : "0") + ",eof=" + (fault.endOfFile ? "1" : "0");
}

inline QString faultSpec(std::initializer_list<Fault> faults)
{
    std::string all;
    for (const Fault& fault : faults)
        all += (all.empty() ? "" : ";") + faultText(fault);
    return QString::fromStdString(all);
}

#ifdef PARLEN_FAULT_SHIM_PATH
inline QString faultShimLibrary() { return QStringLiteral(PARLEN_FAULT_SHIM_PATH); }

// Preloads the shim into a child started with `environment`, with `faults`.
inline void addFaultShim(QProcessEnvironment& environment, std::initializer_list<Fault> faults)
{
    QString preload = environment.value(QStringLiteral("LD_PRELOAD"));
    environment.insert(QStringLiteral("LD_PRELOAD"),
                       preload.isEmpty() ? faultShimLibrary() : faultShimLibrary() + QLatin1Char(':') + preload);
    environment.insert(QStringLiteral("PARLEN_TEST_FAULTS"), faultSpec(faults));
    // A sanitized child wants its runtime first among the preloaded libraries.
    QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("verify_asan_link_order=0"));
}
#endif

// A fault armed in this process while the object lives.
class ScopedFault {
public:
    explicit ScopedFault(const Fault& fault)
        : m_id(parlen_fault_shim_arm(faultText(fault).c_str()))
    {
    }
    ~ScopedFault() { disarm(); }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;

    // How many calls it made fail or cut short so far.
    int hits() const { return m_id > 0 ? parlen_fault_shim_hits(m_id) : 0; }
    void disarm()
    {
        if (m_id > 0)
            parlen_fault_shim_disarm(m_id);
        m_id = 0;
    }

private:
    int m_id = 0;
};

// Test code that runs at every open, read or close of a file in this process
// (before the open or the read, after the close) while the object lives: the
// test acts as another program would at that very moment. The calls the
// action makes itself go straight through; it runs on the thread that made
// the call, and gets the file's path.
class ScopedWatch {
public:
    ScopedWatch(Fault::Call call, const std::string& path, std::function<void(const std::string&)> action)
        : m_action(std::make_unique<std::function<void(const std::string&)>>(std::move(action)))
    {
        static const char* calls[] = { "open", "read", "write", "fsync", "rename", "close" };
        m_id = parlen_fault_shim_watch(calls[call], path.c_str(), &ScopedWatch::run, m_action.get());
    }
    ~ScopedWatch()
    {
        if (m_id > 0)
            parlen_fault_shim_unwatch(m_id);
    }
    ScopedWatch(const ScopedWatch&) = delete;
    ScopedWatch& operator=(const ScopedWatch&) = delete;

private:
    static void run(void* context, const char* path) { (*static_cast<std::function<void(const std::string&)>*>(context))(path); }
    std::unique_ptr<std::function<void(const std::string&)>> m_action;
    int m_id = 0;
};

} // namespace parlen::test
