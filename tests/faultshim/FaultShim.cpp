// A small fault shim for tests: it stands in front of the C library's file
// calls and makes chosen calls on chosen files fail, for the errors no file
// system on a test machine gives (an input/output error, a refused read for a
// process that runs as root, a write that gets no byte through).
//
// Linked into a test binary, its functions take the place of the C library's
// for the whole process; preloaded (LD_PRELOAD) into the program, it reads its
// faults from PARLEN_TEST_FAULTS. With no fault armed every call goes straight
// through. The control functions and the text form of a fault are described in
// tests/support/FaultShim.h.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

enum class Call { Open, Read, Write, Fsync, Rename, Close };

struct Rule {
    int id = 0;
    Call call = Call::Open;
    std::string path;
    int error = EIO;
    int skip = 0;
    int times = 1;
    long long room = -1;
    bool zeroWrite = false;
    bool endOfFile = false;
    bool fromEnvironment = false;
    int seen = 0;
    int failed = 0;
    long long written = 0;
    int hits = 0;
};

std::mutex& rulesLock()
{
    static std::mutex lock;
    return lock;
}
std::vector<Rule>& rules()
{
    static std::vector<Rule> all;
    return all;
}
// The paths of the descriptors opened while a fault was armed.
std::unordered_map<int, std::string>& openFiles()
{
    static std::unordered_map<int, std::string> files;
    return files;
}
// Test code run at a call on a file: the test acts as another program would
// at that moment.
struct Watch {
    int id = 0;
    Call call = Call::Open;
    std::string path;
    void (*action)(void* context, const char* path) = nullptr;
    void* context = nullptr;
};
std::vector<Watch>& watches()
{
    static std::vector<Watch> all;
    return all;
}
// The calls a watch's own action makes go straight through.
thread_local bool inWatch = false;
std::atomic<int> armedCount { 0 };
std::atomic<int> nextId { 1 };

template <typename F>
F real(const char* name)
{
    F function = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    if (!function) {
        static const char message[] = "[fault shim] a C library function is missing\n";
        (void)!::syscall(1, 2, message, sizeof message - 1);
        abort();
    }
    return function;
}

#define REAL(name, type) static const auto real_##name = real<type>(#name)

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using CreatFn = int (*)(const char*, mode_t);
using ReadFn = ssize_t (*)(int, void*, size_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
using ReadvFn = ssize_t (*)(int, const struct iovec*, int);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using WritevFn = ssize_t (*)(int, const struct iovec*, int);
using FsyncFn = int (*)(int);
using RenameFn = int (*)(const char*, const char*);
using RenameAtFn = int (*)(int, const char*, int, const char*);
using RenameAt2Fn = int (*)(int, const char*, int, const char*, unsigned int);
using CloseFn = int (*)(int);

bool armed()
{
    return !inWatch && armedCount.load(std::memory_order_acquire) > 0;
}

// Runs the actions watching `call` on `path`, outside the lock.
void runWatches(Call call, const std::string& path)
{
    if (path.empty())
        return;
    std::vector<Watch> matching;
    {
        std::lock_guard guard(rulesLock());
        for (const Watch& watch : watches())
            if (watch.call == call && path.find(watch.path) != std::string::npos)
                matching.push_back(watch);
    }
    if (matching.empty())
        return;
    inWatch = true;
    for (const Watch& watch : matching)
        watch.action(watch.context, path.c_str());
    inWatch = false;
}

void tell(const Rule& rule, const char* callName, const std::string& path, const char* what)
{
    if (!rule.fromEnvironment)
        return;
    std::string line = std::string("[fault shim] ") + callName + " " + path + ": " + what + "\n";
    REAL(write, WriteFn);
    (void)!real_write(2, line.data(), line.size());
}

const char* callName(Call call)
{
    switch (call) {
    case Call::Open: return "open";
    case Call::Read: return "read";
    case Call::Write: return "write";
    case Call::Fsync: return "fsync";
    case Call::Rename: return "rename";
    case Call::Close: return "close";
    }
    return "?";
}

enum class Verdict { Pass, Fail, Cut, EndOfFile };
struct Judgement {
    Verdict verdict = Verdict::Pass;
    int error = 0;
    bool zeroWrite = false;
    size_t allowed = 0;
    // A read under a fault with room: the fault's id, to give back what the read did not use.
    int roomOf = 0;
};

// Decides one call on `path` (and `other`, a rename's second name) that
// would move `size` bytes. The first fault that matches decides.
Judgement judge(Call call, const std::string& path, const std::string& other = {}, size_t size = 0)
{
    std::lock_guard guard(rulesLock());
    for (Rule& rule : rules()) {
        if (rule.call != call)
            continue;
        if (path.find(rule.path) == std::string::npos && (other.empty() || other.find(rule.path) == std::string::npos))
            continue;
        const std::string& named = path.find(rule.path) != std::string::npos ? path : other;
        if (call == Call::Read && rule.room >= 0) {
            // Counted up front as if the read got all it may ask for; the
            // caller gives back what it did not get (at the file's end).
            long long left = rule.room - rule.written;
            if (left > 0) {
                size_t allowed = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(size)));
                rule.written += static_cast<long long>(allowed);
                if (allowed < size) {
                    ++rule.hits;
                    tell(rule, callName(call), named, "cut short");
                }
                return { allowed < size ? Verdict::Cut : Verdict::Pass, 0, false, allowed, rule.id };
            }
        } else if (call == Call::Write && rule.room >= 0) {
            long long left = rule.room - rule.written;
            if (left >= static_cast<long long>(size)) {
                rule.written += static_cast<long long>(size);
                return {};
            }
            if (left > 0) {
                rule.written = rule.room;
                ++rule.hits;
                tell(rule, callName(call), named, "cut short");
                return { Verdict::Cut, 0, false, static_cast<size_t>(left) };
            }
        } else if (++rule.seen <= rule.skip) {
            return {};
        }
        if (rule.times >= 0 && rule.failed >= rule.times)
            return {};
        ++rule.failed;
        ++rule.hits;
        if (call == Call::Read && rule.endOfFile) {
            tell(rule, callName(call), named, "end of file");
            return { Verdict::EndOfFile };
        }
        tell(rule, callName(call), named, rule.zeroWrite && call == Call::Write ? "0 bytes written" : strerror(rule.error));
        return { Verdict::Fail, rule.error, rule.zeroWrite && call == Call::Write, 0 };
    }
    return {};
}

// A read under a fault with room got `unused` bytes fewer than it was let
// have (the file ended): they are left for the next read, and a read that
// was cut short but ended there anyway is no hit.
void giveBackRoom(int id, long long unused, bool wasCut)
{
    std::lock_guard guard(rulesLock());
    for (Rule& rule : rules()) {
        if (rule.id != id)
            continue;
        rule.written -= unused;
        if (wasCut && unused > 0)
            --rule.hits;
    }
}

std::string pathOf(int fd)
{
    std::lock_guard guard(rulesLock());
    auto found = openFiles().find(fd);
    return found == openFiles().end() ? std::string() : found->second;
}

void remember(int fd, const char* given)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    ssize_t length = readlink(link, target, sizeof target - 1);
    std::string path = length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string(given ? given : "");
    std::lock_guard guard(rulesLock());
    openFiles()[fd] = path;
}

void forget(int fd)
{
    std::lock_guard guard(rulesLock());
    openFiles().erase(fd);
}

bool needsMode(int flags) { return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE; }

// An open that the faults may refuse; `open` does the real one.
template <typename Open>
int guardedOpen(const char* path, Open open)
{
    if (!armed())
        return open();
    runWatches(Call::Open, path ? path : "");
    Judgement judgement = judge(Call::Open, path ? path : "");
    if (judgement.verdict == Verdict::Fail) {
        errno = judgement.error;
        return -1;
    }
    int fd = open();
    if (fd >= 0)
        remember(fd, path);
    return fd;
}

// A read or a fsync of `fd` that the faults may refuse.
template <typename Do>
auto guardedOn(Call call, int fd, Do doIt) -> decltype(doIt())
{
    if (!armed())
        return doIt();
    std::string path = pathOf(fd);
    if (path.empty())
        return doIt();
    Judgement judgement = judge(call, path);
    if (judgement.verdict == Verdict::Fail) {
        errno = judgement.error;
        return -1;
    }
    return doIt();
}

// A read of up to `size` bytes from `fd`; `doIt(n)` reads up to n of them.
template <typename Do>
ssize_t guardedRead(int fd, size_t size, Do doIt)
{
    if (!armed())
        return doIt(size);
    std::string path = pathOf(fd);
    if (path.empty())
        return doIt(size);
    runWatches(Call::Read, path);
    Judgement judgement = judge(Call::Read, path, {}, size);
    if (judgement.verdict == Verdict::Fail) {
        errno = judgement.error;
        return -1;
    }
    if (judgement.verdict == Verdict::EndOfFile)
        return 0;
    if (judgement.roomOf == 0)
        return doIt(size);
    ssize_t got = doIt(judgement.allowed);
    giveBackRoom(judgement.roomOf, static_cast<long long>(judgement.allowed) - (got > 0 ? got : 0),
                 judgement.verdict == Verdict::Cut);
    return got;
}

ssize_t readvAtMost(int fd, const struct iovec* vectors, int count, size_t limit)
{
    REAL(readv, ReadvFn);
    std::vector<struct iovec> cut;
    for (int i = 0; i < count && limit > 0; ++i) {
        struct iovec part = vectors[i];
        part.iov_len = std::min(part.iov_len, limit);
        limit -= part.iov_len;
        cut.push_back(part);
    }
    return real_readv(fd, cut.data(), static_cast<int>(cut.size()));
}

// A write of `size` bytes to `fd`; `doIt(n)` writes the first n of them.
template <typename Do>
ssize_t guardedWrite(int fd, size_t size, Do doIt)
{
    if (!armed() || size == 0)
        return doIt(size);
    std::string path = pathOf(fd);
    if (path.empty())
        return doIt(size);
    Judgement judgement = judge(Call::Write, path, {}, size);
    switch (judgement.verdict) {
    case Verdict::Pass: return doIt(size);
    case Verdict::Cut: return doIt(judgement.allowed);
    case Verdict::Fail:
        if (judgement.zeroWrite)
            return 0;
        errno = judgement.error;
        return -1;
    }
    return doIt(size);
}

ssize_t writevAtMost(int fd, const struct iovec* vectors, int count, size_t limit)
{
    REAL(writev, WritevFn);
    std::vector<struct iovec> cut;
    for (int i = 0; i < count && limit > 0; ++i) {
        struct iovec part = vectors[i];
        part.iov_len = std::min(part.iov_len, limit);
        limit -= part.iov_len;
        cut.push_back(part);
    }
    return real_writev(fd, cut.data(), static_cast<int>(cut.size()));
}

size_t totalOf(const struct iovec* vectors, int count)
{
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += vectors[i].iov_len;
    return total;
}

int errorNamed(const std::string& name)
{
    static const struct {
        const char* name;
        int value;
    } names[] = { { "EIO", EIO }, { "ENOSPC", ENOSPC }, { "EDQUOT", EDQUOT }, { "EACCES", EACCES }, { "EROFS", EROFS },
                  { "EPERM", EPERM }, { "ENOENT", ENOENT }, { "EINTR", EINTR } };
    for (const auto& known : names)
        if (name == known.name)
            return known.value;
    return atoi(name.c_str());
}

bool parseRule(const std::string& text, Rule& rule)
{
    size_t start = 0;
    bool haveCall = false;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string field = text.substr(start, end - start);
        start = end + 1;
        size_t equals = field.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = field.substr(0, equals), value = field.substr(equals + 1);
        if (key == "call") {
            static const char* calls[] = { "open", "read", "write", "fsync", "rename", "close" };
            for (int i = 0; i < 6; ++i)
                if (value == calls[i]) {
                    rule.call = static_cast<Call>(i);
                    haveCall = true;
                }
        } else if (key == "path") {
            rule.path = value;
        } else if (key == "error") {
            rule.error = errorNamed(value);
        } else if (key == "skip") {
            rule.skip = atoi(value.c_str());
        } else if (key == "times") {
            rule.times = atoi(value.c_str());
        } else if (key == "room") {
            rule.room = atoll(value.c_str());
        } else if (key == "zero") {
            rule.zeroWrite = value == "1";
        } else if (key == "eof") {
            rule.endOfFile = value == "1";
        }
    }
    return haveCall;
}

int arm(const std::string& text, bool fromEnvironment)
{
    Rule rule;
    if (!parseRule(text, rule))
        return -1;
    rule.id = nextId++;
    rule.fromEnvironment = fromEnvironment;
    {
        std::lock_guard guard(rulesLock());
        rules().push_back(rule);
    }
    armedCount.fetch_add(1, std::memory_order_release);
    return rule.id;
}

__attribute__((constructor)) void armFromEnvironment()
{
    const char* faults = getenv("PARLEN_TEST_FAULTS");
    if (!faults)
        return;
    std::string all = faults;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos)
            end = all.size();
        if (end > start)
            arm(all.substr(start, end - start), true);
        start = end + 1;
    }
}

} // namespace

extern "C" {

// Arms a fault given in its text form; its id, or -1 when the text names no call.
__attribute__((visibility("default"))) int parlen_fault_shim_arm(const char* text)
{
    return arm(text ? text : "", false);
}

__attribute__((visibility("default"))) void parlen_fault_shim_disarm(int id)
{
    bool removed = false;
    {
        std::lock_guard guard(rulesLock());
        auto& all = rules();
        auto found = std::find_if(all.begin(), all.end(), [id](const Rule& rule) { return rule.id == id; });
        if (found != all.end()) {
            all.erase(found);
            removed = true;
        }
        if (all.empty() && watches().empty())
            openFiles().clear();
    }
    if (removed)
        armedCount.fetch_sub(1, std::memory_order_release);
}

// Runs `action` at every `call` ("open", "read" or "close") on a file whose
// path holds `path`: before the open or read, after the close. Its id.
__attribute__((visibility("default"))) int parlen_fault_shim_watch(const char* call, const char* path,
                                                                   void (*action)(void*, const char*), void* context)
{
    static const char* calls[] = { "open", "read", "write", "fsync", "rename", "close" };
    Watch watch;
    bool known = false;
    for (int i = 0; i < 6; ++i)
        if (call && strcmp(call, calls[i]) == 0) {
            watch.call = static_cast<Call>(i);
            known = true;
        }
    if (!known || !action)
        return -1;
    watch.id = nextId++;
    watch.path = path ? path : "";
    watch.action = action;
    watch.context = context;
    {
        std::lock_guard guard(rulesLock());
        watches().push_back(watch);
    }
    armedCount.fetch_add(1, std::memory_order_release);
    return watch.id;
}

__attribute__((visibility("default"))) void parlen_fault_shim_unwatch(int id)
{
    bool removed = false;
    {
        std::lock_guard guard(rulesLock());
        auto& all = watches();
        auto found = std::find_if(all.begin(), all.end(), [id](const Watch& watch) { return watch.id == id; });
        if (found != all.end()) {
            all.erase(found);
            removed = true;
        }
        if (all.empty() && rules().empty())
            openFiles().clear();
    }
    if (removed)
        armedCount.fetch_sub(1, std::memory_order_release);
}

// How many calls the fault made fail or cut short so far.
__attribute__((visibility("default"))) int parlen_fault_shim_hits(int id)
{
    std::lock_guard guard(rulesLock());
    for (const Rule& rule : rules())
        if (rule.id == id)
            return rule.hits;
    return 0;
}

#define OPEN_WITH_MODE(flags)                                                                                          \
    mode_t mode = 0;                                                                                                   \
    if (needsMode(flags)) {                                                                                            \
        va_list arguments;                                                                                             \
        va_start(arguments, flags);                                                                                    \
        mode = static_cast<mode_t>(va_arg(arguments, int));                                                           \
        va_end(arguments);                                                                                             \
    }

__attribute__((visibility("default"))) int open(const char* path, int flags, ...)
{
    OPEN_WITH_MODE(flags)
    REAL(open, OpenFn);
    return guardedOpen(path, [&] { return real_open(path, flags, mode); });
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...)
{
    OPEN_WITH_MODE(flags)
    REAL(open64, OpenFn);
    return guardedOpen(path, [&] { return real_open64(path, flags, mode); });
}

__attribute__((visibility("default"))) int openat(int dir, const char* path, int flags, ...)
{
    OPEN_WITH_MODE(flags)
    REAL(openat, OpenAtFn);
    return guardedOpen(path, [&] { return real_openat(dir, path, flags, mode); });
}

__attribute__((visibility("default"))) int openat64(int dir, const char* path, int flags, ...)
{
    OPEN_WITH_MODE(flags)
    REAL(openat64, OpenAtFn);
    return guardedOpen(path, [&] { return real_openat64(dir, path, flags, mode); });
}

__attribute__((visibility("default"))) int __open_2(const char* path, int flags)
{
    REAL(open, OpenFn);
    return guardedOpen(path, [&] { return real_open(path, flags); });
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags)
{
    REAL(open64, OpenFn);
    return guardedOpen(path, [&] { return real_open64(path, flags); });
}

__attribute__((visibility("default"))) int creat(const char* path, mode_t mode)
{
    REAL(creat, CreatFn);
    return guardedOpen(path, [&] { return real_creat(path, mode); });
}

__attribute__((visibility("default"))) int creat64(const char* path, mode_t mode)
{
    REAL(creat64, CreatFn);
    return guardedOpen(path, [&] { return real_creat64(path, mode); });
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t size)
{
    REAL(read, ReadFn);
    return guardedRead(fd, size, [&](size_t n) { return real_read(fd, buffer, n); });
}

// Temporary files made from a template: the C library opens them inside,
// out of the shim's reach, so the made file is remembered here.
#define MAKE_TEMPORARY(name, parameters, arguments)                                                                    \
    __attribute__((visibility("default"))) int name parameters                                                        \
    {                                                                                                                  \
        using Fn = int(*) parameters;                                                                                  \
        REAL(name, Fn);                                                                                                \
        return guardedOpen(pattern, [&] { return real_##name arguments; });                                           \
    }
MAKE_TEMPORARY(mkstemp, (char* pattern), (pattern))
MAKE_TEMPORARY(mkstemp64, (char* pattern), (pattern))
MAKE_TEMPORARY(mkostemp, (char* pattern, int flags), (pattern, flags))
MAKE_TEMPORARY(mkostemp64, (char* pattern, int flags), (pattern, flags))
MAKE_TEMPORARY(mkstemps, (char* pattern, int suffix), (pattern, suffix))
MAKE_TEMPORARY(mkostemps, (char* pattern, int suffix, int flags), (pattern, suffix, flags))

// The fortified reads that programs built with _FORTIFY_SOURCE call.
__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void* buffer, size_t size, size_t bufferSize)
{
    using ReadChkFn = ssize_t (*)(int, void*, size_t, size_t);
    REAL(__read_chk, ReadChkFn);
    return guardedRead(fd, size, [&](size_t n) { return real___read_chk(fd, buffer, n, bufferSize); });
}

__attribute__((visibility("default"))) ssize_t pread(int fd, void* buffer, size_t size, off_t offset)
{
    REAL(pread, PreadFn);
    return guardedRead(fd, size, [&](size_t n) { return real_pread(fd, buffer, n, offset); });
}

__attribute__((visibility("default"))) ssize_t pread64(int fd, void* buffer, size_t size, off_t offset)
{
    REAL(pread64, PreadFn);
    return guardedRead(fd, size, [&](size_t n) { return real_pread64(fd, buffer, n, offset); });
}

__attribute__((visibility("default"))) ssize_t readv(int fd, const struct iovec* vectors, int count)
{
    REAL(readv, ReadvFn);
    size_t total = totalOf(vectors, count);
    return guardedRead(
        fd, total, [&](size_t n) { return n == total ? real_readv(fd, vectors, count) : readvAtMost(fd, vectors, count, n); });
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buffer, size_t size)
{
    REAL(write, WriteFn);
    return guardedWrite(fd, size, [&](size_t n) { return real_write(fd, buffer, n); });
}

__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset)
{
    REAL(pwrite, PwriteFn);
    return guardedWrite(fd, size, [&](size_t n) { return real_pwrite(fd, buffer, n, offset); });
}

__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* buffer, size_t size, off_t offset)
{
    REAL(pwrite64, PwriteFn);
    return guardedWrite(fd, size, [&](size_t n) { return real_pwrite64(fd, buffer, n, offset); });
}

__attribute__((visibility("default"))) ssize_t writev(int fd, const struct iovec* vectors, int count)
{
    REAL(writev, WritevFn);
    size_t total = totalOf(vectors, count);
    return guardedWrite(fd, total, [&](size_t n) {
        return n == total ? real_writev(fd, vectors, count) : writevAtMost(fd, vectors, count, n);
    });
}

__attribute__((visibility("default"))) int fsync(int fd)
{
    REAL(fsync, FsyncFn);
    return guardedOn(Call::Fsync, fd, [&] { return real_fsync(fd); });
}

__attribute__((visibility("default"))) int fdatasync(int fd)
{
    REAL(fdatasync, FsyncFn);
    return guardedOn(Call::Fsync, fd, [&] { return real_fdatasync(fd); });
}

__attribute__((visibility("default"))) int rename(const char* from, const char* to)
{
    REAL(rename, RenameFn);
    if (armed()) {
        Judgement judgement = judge(Call::Rename, from ? from : "", to ? to : "");
        if (judgement.verdict == Verdict::Fail) {
            errno = judgement.error;
            return -1;
        }
    }
    return real_rename(from, to);
}

__attribute__((visibility("default"))) int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    REAL(renameat, RenameAtFn);
    if (armed()) {
        Judgement judgement = judge(Call::Rename, from ? from : "", to ? to : "");
        if (judgement.verdict == Verdict::Fail) {
            errno = judgement.error;
            return -1;
        }
    }
    return real_renameat(fromDir, from, toDir, to);
}

__attribute__((visibility("default"))) int renameat2(int fromDir, const char* from, int toDir, const char* to,
                                                     unsigned int flags)
{
    REAL(renameat2, RenameAt2Fn);
    if (armed()) {
        Judgement judgement = judge(Call::Rename, from ? from : "", to ? to : "");
        if (judgement.verdict == Verdict::Fail) {
            errno = judgement.error;
            return -1;
        }
    }
    return real_renameat2(fromDir, from, toDir, to, flags);
}

__attribute__((visibility("default"))) int close(int fd)
{
    REAL(close, CloseFn);
    if (!armed())
        return real_close(fd);
    std::string path = pathOf(fd);
    forget(fd);
    int result = real_close(fd);
    runWatches(Call::Close, path);
    if (result == 0 && !path.empty()) {
        Judgement judgement = judge(Call::Close, path);
        if (judgement.verdict == Verdict::Fail) {
            errno = judgement.error;
            return -1;
        }
    }
    return result;
}

} // extern "C"
