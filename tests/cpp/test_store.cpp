// Whole-file store input and output: atomic replacement where the old file
// can be reproduced, in-place writes everywhere else, no temporary files
// left behind, a full disk reported before anything is touched, signals
// during blocking pipe input and output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cancel.hpp"
#include "store.hpp"

namespace fs = std::filesystem;
using korvane::store::read_file;
using korvane::store::write_file;

namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korvane-store-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static void put(const std::string& p, const std::string& text, mode_t mode = 0644) {
        {
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out << text;
        }
        ::chmod(p.c_str(), mode);
    }

    static struct stat lstat_of(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st;
    }

    std::string dir_;
};

// ------------------------------------------------------------ replacement

TEST_F(StoreTest, NewFileIsCreatedWithTheUmaskAndReadsBack) {
    const mode_t old_mask = ::umask(027);
    const int err = write_file(path("new.json"), "[]");
    ::umask(old_mask);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(lstat_of(path("new.json")).st_mode & 07777, 0640u);
    std::string text;
    ASSERT_EQ(read_file(path("new.json"), text), 0);
    EXPECT_EQ(text, "[]");
    EXPECT_EQ(listing(), std::vector<std::string>{"new.json"});
}

TEST_F(StoreTest, RegularFileIsReplacedWithItsModeKept) {
    for (mode_t mode : {0600u, 0640u, 0664u, 02640u}) {
        const std::string p = path("store.json");
        put(p, "old content", mode);
        const ino_t before = lstat_of(p).st_ino;
        ASSERT_EQ(write_file(p, "new"), 0) << std::oct << mode;
        const struct stat after = lstat_of(p);
        EXPECT_NE(after.st_ino, before) << "replaced, not rewritten";
        EXPECT_EQ(after.st_mode & 07777, mode);
        EXPECT_EQ(slurp(p), "new");
        EXPECT_EQ(listing(), std::vector<std::string>{"store.json"});
        ::unlink(p.c_str());
    }
}

TEST_F(StoreTest, LongPathLeavesRoomForTheTemporaryFile) {
    // A short name in a directory whose path takes the path to 4090 bytes,
    // close to PATH_MAX: the temporary name is longer than the name.
    const std::string name = "store.json";
    const std::size_t dir_length = 4090 - 1 - name.size();
    std::string p = dir_;
    auto descend = [&](std::size_t n) {
        p += "/" + std::string(n, 'd');
        ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
    };
    while (dir_length - p.size() > 402) descend(200);
    const std::size_t rest = dir_length - p.size();
    descend(rest / 2 - 1);
    descend(rest - rest / 2 - 1);
    ASSERT_EQ(p.size(), dir_length);
    p += "/" + name;
    put(p, "old");
    ASSERT_EQ(write_file(p, "new"), 0);
    EXPECT_EQ(slurp(p), "new");
}

TEST_F(StoreTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    const std::string p = path("store.json");
    put(p, "old content");
    struct rlimit old_limit;
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    struct rlimit small = old_limit;
    small.rlim_cur = 4096;
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    const int err = write_file(p, std::string(10000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(err, EFBIG);
    EXPECT_EQ(slurp(p), "old content");
    EXPECT_EQ(listing(), std::vector<std::string>{"store.json"});
}

TEST_F(StoreTest, PathErrorsCreateNothing) {
    put(path("file"), "x");
    const struct {
        std::string path;
        int err;
    } cases[] = {
        {path("missing/store.json"), ENOENT},
        {path("file/store.json"), ENOTDIR},
        {dir_, EISDIR},
        {dir_ + "/", EISDIR},
        {"", ENOENT},
        {std::string("a\0b", 3), korvane::store::kNulInPath},
    };
    for (const auto& c : cases) EXPECT_EQ(write_file(c.path, "[]"), c.err) << c.path;
    EXPECT_EQ(listing(), std::vector<std::string>{"file"});
}

// ------------------------------------------------------------ in place

TEST_F(StoreTest, SymbolicLinkTargetIsReplacedAndTheLinkKept) {
    const std::string target = path("target.json"), link = path("link.json");
    put(target, "old content, longer than the new one");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(::symlink("target.json", link.c_str()), 0);
    const ino_t before = lstat_of(target).st_ino;
    ASSERT_EQ(write_file(link, "new"), 0);
    EXPECT_TRUE(S_ISLNK(lstat_of(link).st_mode));
    EXPECT_NE(lstat_of(target).st_ino, before);  // replaced, never cut
    EXPECT_EQ(lstat_of(target).st_mode & 07777, 0640u);
    EXPECT_EQ(slurp(target), "new");
    // A link to a hard-linked file is written through in place.
    ASSERT_EQ(::link(target.c_str(), path("second-name.json").c_str()), 0);
    const ino_t linked = lstat_of(target).st_ino;
    ASSERT_EQ(write_file(link, "newer"), 0);
    EXPECT_EQ(lstat_of(target).st_ino, linked);
    EXPECT_EQ(slurp(path("second-name.json")), "newer");
    // A dangling link creates the file it names.
    ASSERT_EQ(::symlink("created.json", path("dangling.json").c_str()), 0);
    ASSERT_EQ(write_file(path("dangling.json"), "[]"), 0);
    EXPECT_EQ(slurp(path("created.json")), "[]");
}

TEST_F(StoreTest, HardLinkedFileIsWrittenInPlace) {
    const std::string p = path("store.json"), other = path("other-name.json");
    put(p, "old content, longer than the new one");
    ASSERT_EQ(::link(p.c_str(), other.c_str()), 0);
    const ino_t before = lstat_of(p).st_ino;
    ASSERT_EQ(write_file(p, "new"), 0);
    EXPECT_EQ(lstat_of(p).st_ino, before);
    EXPECT_EQ(slurp(other), "new");
    ASSERT_EQ(write_file(p, "a longer content than before"), 0);
    EXPECT_EQ(slurp(other), "a longer content than before");
}

TEST_F(StoreTest, FileWithExtendedAttributesIsWrittenInPlace) {
    const std::string p = path("store.json");
    put(p, "old");
    if (::setxattr(p.c_str(), "user.origin", "lab", 3, 0) != 0) GTEST_SKIP() << "no user attributes here";
    const ino_t before = lstat_of(p).st_ino;
    ASSERT_EQ(write_file(p, "new"), 0);
    EXPECT_EQ(lstat_of(p).st_ino, before);
    char value[8] = {};
    EXPECT_EQ(::getxattr(p.c_str(), "user.origin", value, sizeof value), 3);
    EXPECT_EQ(slurp(p), "new");
}

TEST_F(StoreTest, ForeignSymbolicLinkInStickyDirectoryIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    const std::string sticky = path("sticky");
    ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const std::string victim = path("victim"), link = sticky + "/store.json";
    put(victim, "precious");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    EXPECT_EQ(write_file(link, "[]"), EACCES);
    EXPECT_EQ(slurp(victim), "precious");
    // The same link in a directory that is not sticky, or owned by the
    // caller, is followed as usual.
    ASSERT_EQ(::chmod(sticky.c_str(), 0777), 0);
    EXPECT_EQ(write_file(link, "[1]"), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
    EXPECT_EQ(write_file(link, "[2]"), 0);
    EXPECT_EQ(slurp(victim), "[2]");
}

// --------------------------------------------------------- a full disk

// Runs `body` in a child with a private mount namespace and a small tmpfs
// mounted at `where`; the child's exit code is its verdict.
int in_small_tmpfs(const std::string& where, void (*body)(const std::string&)) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        if (::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=256k") != 0) ::_exit(77);
        body(where);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void fill(const std::string& dir) {
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

void full_disk_keeps_old_files(const std::string& dir) {
    const std::string replaced = dir + "/store.json", in_place = dir + "/linked.json";
    const std::string old(1000, 'o');
    for (const std::string& p : {replaced, in_place}) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
        EXPECT_EQ(::write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
        ::close(fd);
    }
    ::link(in_place.c_str(), (dir + "/second-name").c_str());
    fill(dir);
    const std::string bigger(64 * 1024, 'n');
    for (const std::string& p : {replaced, in_place}) {
        EXPECT_EQ(write_file(p, bigger), ENOSPC) << p;
        std::string text;
        EXPECT_EQ(read_file(p, text), 0);
        EXPECT_EQ(text, old) << p;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"filler", "linked.json", "second-name", "store.json"}));
}

TEST_F(StoreTest, FullDiskIsReportedWithTheOldFileUntouched) {
    const int verdict = in_small_tmpfs(dir_, full_disk_keeps_old_files);
    if (verdict == 77) GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(verdict, 0);
}

// ------------------------------------------------------------ reading

TEST_F(StoreTest, ReadsLargeFilesWhole) {
    std::string big;
    for (int i = 0; big.size() < 300 * 1024; ++i) big += std::to_string(i) + ",";
    put(path("big.json"), big);
    std::string text = "stale";
    ASSERT_EQ(read_file(path("big.json"), text), 0);
    EXPECT_EQ(text, big);
    EXPECT_EQ(read_file(path("absent.json"), text), ENOENT);
    EXPECT_EQ(read_file(dir_, text), EISDIR);
}

void* read_on_small_stack(void* arg) {
    auto* p = static_cast<std::pair<std::string, int>*>(arg);
    std::string text;
    p->second = read_file(p->first, text);
    return nullptr;
}

TEST_F(StoreTest, ReadsOnA64KiBStack) {
    put(path("store.json"), std::string(200000, 'x'));
    std::pair<std::string, int> arg{path("store.json"), -100};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, read_on_small_stack, &arg), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(arg.second, 0);
}

// --------------------------------------------------- signals on a pipe

std::atomic<int> g_checks{0};
std::atomic<bool> g_stop{false};

bool counting_check() {
    ++g_checks;
    return g_stop.load();
}

// Helper threads leave the alarm to the thread under test.
void block_alarm() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// SIGALRM with a handler and without SA_RESTART, as an interpreter installs
// its handlers: a blocking system call fails with EINTR.
class PipeTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        fifo_ = path("pipe");
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGALRM, &sa, &old_action_);
        g_checks = 0;
        g_stop = false;
        korvane::set_interrupt_check(&counting_check);
    }
    void TearDown() override {
        korvane::set_interrupt_check(nullptr);
        struct itimerval off {};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &old_action_, nullptr);
        StoreTest::TearDown();
    }
    static void alarm_every(long usec) {
        struct itimerval t {};
        t.it_value.tv_usec = usec;
        t.it_interval.tv_usec = usec;
        ::setitimer(ITIMER_REAL, &t, nullptr);
    }

    std::string fifo_;
    struct sigaction old_action_ {};
};

TEST_F(PipeTest, StopRequestEndsABlockedReadAndWrite) {
    g_stop = true;
    alarm_every(50000);
    std::string text;
    // No writer ever comes: the open blocks until the signal.
    EXPECT_THROW(read_file(fifo_, text), korvane::Interrupted);
    // A reader that never reads: the write blocks once the pipe is full.
    std::thread reader([&] {
        block_alarm();
        const int fd = ::open(fifo_.c_str(), O_RDONLY);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ::close(fd);
    });
    EXPECT_THROW(write_file(fifo_, std::string(1 << 20, 'x')), korvane::Interrupted);
    reader.join();
    EXPECT_GE(g_checks.load(), 2);
}

TEST_F(PipeTest, SignalsWithoutStopRequestAreSitOut) {
    alarm_every(20000);
    std::thread writer([&] {
        block_alarm();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const int fd = ::open(fifo_.c_str(), O_WRONLY);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(::write(fd, "[1, 2]", 6), 6);
        ::close(fd);
    });
    std::string text;
    EXPECT_EQ(read_file(fifo_, text), 0);
    writer.join();
    EXPECT_EQ(text, "[1, 2]");
    EXPECT_GT(g_checks.load(), 0);
}

}  // namespace
