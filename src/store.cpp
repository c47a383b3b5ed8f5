#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "cancel.hpp"

namespace korvane::store {
namespace {

// Internal outcome of an attempted replacement: none can be made here, the
// file is to be written in place.
constexpr int kWriteInPlace = -2;

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes, reporting a failure of the close itself (a deferred write error).
    int close_checked() noexcept {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && errno != EINTR) return errno;
        return 0;
    }

private:
    int fd_ = -1;
};

// A system call that blocks on a pipe or device may fail with EINTR when a
// signal arrives. The host's check then decides: the call ends with
// Interrupted, or the system call is made again.
template <class F>
auto retrying(F&& call) {
    while (true) {
        const auto r = call();
        if (r >= 0 || errno != EINTR) return r;
        interruption_point();
    }
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    return retrying([&] { return ::open(path, flags, mode); });
}

// A signal that arrives once part of the data is through cuts the write short
// instead of failing it with EINTR; its handler has run, so the host is asked
// before the next write blocks, possibly for good (as Python's own buffered
// writer does).
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = retrying([&] { return ::write(fd, data.data(), data.size()); });
        if (n < 0) return errno;
        data.remove_prefix(static_cast<std::size_t>(n));
        if (!data.empty()) interruption_point();
    }
    return 0;
}

int sync_file(int fd) {
    if (retrying([&] { return ::fsync(fd); }) == 0) return 0;
    return (errno == EINVAL || errno == ENOTSUP) ? 0 : errno;
}

std::string dir_of(const std::string& p) {
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string base_of(const std::string& p) {
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// ------------------------------------------------------------ symbolic links

// The kernel's protected_symlinks rule, applied whatever the system setting
// says: a symbolic link in a sticky, world-writable directory (/tmp) is
// followed only by the link's owner, or when the directory's owner owns the
// link. Anyone can plant a link there; following it would let them choose
// the file that a save truncates.
bool may_follow(const std::string& link, const struct stat& st) {
    if (st.st_uid == ::geteuid()) return true;
    struct stat dir;
    if (::stat(dir_of(link).c_str(), &dir) != 0) return true;  // the open reports it
    if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    return dir.st_uid == st.st_uid;
}

// Checks every link of the chain that the kernel will follow from `path`
// (the path's own directories are the kernel's business). The links are
// read only to be checked: the file is opened by the original path.
int check_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
        if (!may_follow(path, st)) return EACCES;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        while (true) {
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0) return 0;  // gone or unreadable: the open reports it
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        path = (!target.empty() && target[0] == '/') ? target : dir_of(path) + "/" + target;
    }
    return 0;  // a loop: the open reports ELOOP
}

// Extended attributes other than the security label (ACLs, user attributes):
// a replacement would not carry them over.
bool has_extended_attributes(const std::string& path) {
    const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return false;
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
    if (n < 0) return true;  // changed meanwhile: stay on the safe side
    names.resize(static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < names.size();) {
        const std::size_t end = names.find('\0', at);
        const std::string_view name(names.data() + at, (end == std::string::npos ? names.size() : end) - at);
        if (!name.empty() && name != "security.selinux") return true;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return false;
}

// ------------------------------------------------------------ in place

// Space for n bytes of the file, so that a full disk is reported before the
// old content is touched. File systems without preallocation go without.
int reserve_space(int fd, std::size_t n) {
    if (n == 0) return 0;
    if (retrying([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(n)); }) == 0) return 0;
    const int err = errno;
    return (err == ENOSPC || err == EDQUOT || err == EFBIG) ? err : 0;
}

// Plain whole-file write: create, or overwrite and cut to the new length.
// `follow`: the last component may be a symbolic link for the kernel to
// follow (it was checked); otherwise a link found there now is refused.
int write_in_place(const std::string& path, std::string_view data, bool follow) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    Fd fd(open_retrying(path.c_str(), flags, 0666));
    if (!fd) return errno;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return errno;
    const bool regular = S_ISREG(st.st_mode);
    // New content shorter than the old file is written padded with spaces
    // to the old length, made durable, and only then cut to its own length:
    // a crash between the write and the cut leaves the new content followed
    // by blanks (which a JSON reader skips), never by the old content's tail.
    std::string padded;
    std::string_view content = data;
    if (regular && st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > data.size()) {
        padded.reserve(static_cast<std::size_t>(st.st_size));
        padded.assign(data);
        padded.append(static_cast<std::size_t>(st.st_size) - data.size(), ' ');
        content = padded;
    }
    if (regular) {
        if (int err = reserve_space(fd.get(), content.size())) return err;
    }
    if (int err = write_all(fd.get(), content)) return err;
    if (regular && content.size() != data.size()) {
        if (int err = sync_file(fd.get())) return err;
        if (::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) return errno;
    }
    return fd.close_checked();
}

// ------------------------------------------------------------ replacement

// Failures that say "no replacement can be made here", not "the save fails".
bool replacement_impossible(int err) {
    return err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG || err == EXDEV || err == EMLINK ||
           err == EBUSY;
}

int or_in_place(int err) { return replacement_impossible(err) ? kWriteInPlace : err; }

// ".<name>.tmp-<12 hex digits>", unique enough to be created with O_EXCL.
std::string temp_name(const std::string& base) {
    static std::atomic<std::uint64_t> counter{0};
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::uint64_t x = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(ts.tv_nsec) ^
                      (++counter * 0x9E3779B97F4A7C15ull);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%012llx", static_cast<unsigned long long>(x & 0xFFFFFFFFFFFFull));
    return "." + base.substr(0, 200) + ".tmp-" + suffix;
}

// The temporary file of a replacement: anonymous until just before the
// rename where the file system allows (nothing to clean up after a crash),
// named from the start otherwise. A named one that is not renamed over the
// target is removed again.
struct Temp {
    int dir = -1;  // borrowed directory descriptor
    Fd fd;
    std::string name;  // empty while anonymous
    bool renamed = false;

    Temp() = default;
    Temp(const Temp&) = delete;
    Temp& operator=(const Temp&) = delete;
    ~Temp() {
        if (!name.empty() && !renamed) ::unlinkat(dir, name.c_str(), 0);
    }
};

int create_temp(Temp& t, const std::string& base, mode_t mode) {
    const int fd = ::openat(t.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
        t.fd.reset(fd);
        return 0;
    }
    // Without O_TMPFILE support (file system or kernel): a named file.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temp_name(base);
        const int named = ::openat(t.dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (named >= 0) {
            t.fd.reset(named);
            t.name = std::move(name);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// Gives an anonymous temporary file its name, through /proc (any user) or
// AT_EMPTY_PATH (privileged callers where /proc is not mounted).
int name_temp(Temp& t, const std::string& base) {
    if (!t.name.empty()) return 0;
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", t.fd.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temp_name(base);
        int r = ::linkat(AT_FDCWD, proc_path, t.dir, name.c_str(), AT_SYMLINK_FOLLOW);
        if (r != 0 && errno == ENOENT) r = ::linkat(t.fd.get(), "", t.dir, name.c_str(), AT_EMPTY_PATH);
        if (r == 0) {
            t.name = std::move(name);
            return 0;
        }
        if (errno == ENOENT) return EPERM;  // neither way is open to this caller
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// Gives the temporary file the old file's owner, group and mode, and checks
// that it has them: a caller who may not give a file away, or whose chmod
// would drop a set-group-ID bit, gets EPERM.
int take_attributes(int fd, const struct stat& old) {
    struct stat cur;
    if (::fstat(fd, &cur) != 0) return errno;
    if ((cur.st_uid != old.st_uid || cur.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        return errno;
    if (::fchmod(fd, old.st_mode & 07777) != 0) return errno;
    if (::fstat(fd, &cur) != 0) return errno;
    if (cur.st_uid != old.st_uid || cur.st_gid != old.st_gid || (cur.st_mode & 07777) != (old.st_mode & 07777))
        return EPERM;
    return 0;
}

void sync_directory(const std::string& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

// Atomic replacement of `path` (whose old state is `old`, or null for a new
// file). Returns 0, an error number, or kWriteInPlace.
int replace(const std::string& path, std::string_view data, const struct stat* old) {
    const std::string dir_path = dir_of(path), base = base_of(path);
    Fd dir(::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return or_in_place(errno);
    Temp t;
    t.dir = dir.get();
    // Private from the start; a new file gets what a plain create would give
    // (0666 less the umask, or the directory's default ACL) at once, as its
    // content is no secret from those who may read the finished file.
    if (int err = create_temp(t, base, old ? 0600 : 0666)) return or_in_place(err);
    if (old) {
        if (int err = take_attributes(t.fd.get(), *old)) return or_in_place(err);
    }
    if (int err = write_all(t.fd.get(), data)) return err;
    if (int err = sync_file(t.fd.get())) return err;
    if (int err = name_temp(t, base)) return or_in_place(err);
    if (int err = t.fd.close_checked()) return err;
    if (::renameat(t.dir, t.name.c_str(), t.dir, base.c_str()) != 0) return or_in_place(errno);
    t.renamed = true;
    // Make the rename itself durable; a failure here leaves a complete file.
    sync_directory(dir_path);
    return 0;
}

// A save through a symbolic link (its chain checked) replaces the file the
// kernel resolves it to, when that is a file a replacement can reproduce:
// the final target is opened by the kernel, its name found through
// /proc/self/fd and checked to be that same file still, and replaced in its
// own directory. Returns kWriteInPlace where this cannot be done (a dangling
// link, no /proc, further hard links, a file that is not regular, extended
// attributes, a directory where no replacement can be made).
int replace_link_target(const std::string& path, std::string_view data) {
    Fd target(open_retrying(path.c_str(), O_PATH | O_CLOEXEC));
    if (!target) return kWriteInPlace;  // the plain write creates it or reports why not
    struct stat st;
    if (::fstat(target.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return kWriteInPlace;
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", target.get());
    std::string real(4096, '\0');
    const ssize_t n = ::readlink(proc_path, real.data(), real.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= real.size()) return kWriteInPlace;
    real.resize(static_cast<std::size_t>(n));
    if (real[0] != '/') return kWriteInPlace;  // not a path name ("anon_inode:...")
    struct stat now;
    if (::lstat(real.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return kWriteInPlace;
    if (::faccessat(AT_FDCWD, real.c_str(), W_OK, AT_EACCESS) != 0) return errno;
    if (has_extended_attributes(real)) return kWriteInPlace;
    return replace(real, data, &st);
}

int replace_or_write_in_place(const std::string& path, std::string_view data, const struct stat* old) {
    const int r = replace(path, data, old);
    return r == kWriteInPlace ? write_in_place(path, data, false) : r;
}

}  // namespace

int write_file(const std::string& path, std::string_view data) {
    if (path.find('\0') != std::string::npos) return kNulInPath;
    // Paths naming no file of their own fail (or succeed) as a plain write would.
    if (path.empty() || path.back() == '/') return write_in_place(path, data, true);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno;
        return replace_or_write_in_place(path, data, nullptr);
    }
    if (S_ISLNK(st.st_mode)) {
        if (int err = check_links(path)) return err;
        const int r = replace_link_target(path, data);
        return r == kWriteInPlace ? write_in_place(path, data, true) : r;
    }
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // Devices, pipes and sockets cannot be replaced; they are written.
    if (!S_ISREG(st.st_mode)) return write_in_place(path, data, false);
    // A file the caller may not write stays protected, as with a plain write.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return errno;
    // A replacement would part further hard links from the new content and
    // lose extended attributes.
    if (st.st_nlink > 1 || has_extended_attributes(path)) return write_in_place(path, data, false);
    return replace_or_write_in_place(path, data, &st);
}

int read_file(const std::string& path, std::string& out) {
    if (path.find('\0') != std::string::npos) return kNulInPath;
    Fd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    out.clear();
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size) + 1);
    constexpr std::size_t kChunk = 64 * 1024;
    while (true) {
        const std::size_t have = out.size();
        out.resize(have + kChunk);
        const ssize_t n = retrying([&] { return ::read(fd.get(), out.data() + have, kChunk); });
        if (n < 0) {
            const int err = errno;
            out.resize(have);
            return err;
        }
        out.resize(have + static_cast<std::size_t>(n));
        if (n == 0) return 0;
        // A signal that came with the data is not seen by the next read.
        interruption_point();
    }
}

}  // namespace korvane::store
