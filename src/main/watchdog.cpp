#include "main/watchdog.h"

#include <dirent.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/crash.h"
#include "base/logging.h"
#include "base/process_exit.h"
#include "base/standard_error.h"

namespace {

using log_targets::kMain;

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Not exit(): static destructors would run under the main thread's feet (model
// and GPU state still in use), so the process ends without them.
[[noreturn]] void end_process() {
    finish_stderr();
    ::_exit(0);
}

void sleep_monotonic(time_t seconds) {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    // An interrupted sleep resumes towards the same deadline.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void sleep_millis(long millis) {
    timespec t{millis / 1000, (millis % 1000) * 1000000};
    while (::nanosleep(&t, &t) == -1 && errno == EINTR) {
    }
}

bool is_dev_null(const struct stat& st) {
    return S_ISCHR(st.st_mode) && ::major(st.st_rdev) == 1 && ::minor(st.st_rdev) == 3;
}

std::optional<pid_t> parse_pid(std::string_view text) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

WatchdogSet watchdogs_for(const Args& args) {
    bool record = args.command && std::holds_alternative<commands::Record>(*args.command);
    if (record) return {.stdin_watchdog = false, .parent_pid_watchdog = true};
    if (is_server_mode(args)) return {.stdin_watchdog = true, .parent_pid_watchdog = true};
    return {};
}

void spawn_watchdogs(const Args& args) {
    WatchdogSet set = watchdogs_for(args);
    if (set.stdin_watchdog) spawn_thread("", stdin_watchdog).detach();
    if (set.parent_pid_watchdog) spawn_thread("", parent_pid_watchdog).detach();
}

void wait_for_end_of_input(int fd, InputHold& hold) {
    const auto at_once = [] { return true; };
    struct stat st {};
    // An error counts as the end.
    if (::fstat(fd, &st) != 0 || is_dev_null(st)) {
        hold.close_if(at_once);
        return;
    }
    if (S_ISREG(st.st_mode)) {
        // A file has no hang-up: only one that is already exhausted has ended. The
        // reader of a longer one sees its end itself.
        if (hold.close_if([&] { return ::lseek(fd, 0, SEEK_CUR) >= st.st_size; })) return;
        block_forever();
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode) && !S_ISCHR(st.st_mode)) block_forever();

    // No POLLIN: waiting for hang-up alone does not wake for data the reader has
    // not taken yet. A hang-up with unread bytes left waits for the reader.
    const auto nothing_unread = [fd] {
        int unread = 0;
        return ::ioctl(fd, FIONREAD, &unread) != 0 || unread <= 0;
    };
    pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
    for (;;) {
        int n = ::poll(&p, 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            hold.close_if(at_once);
            return;
        }
        if ((p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) == 0) continue;
        if (hold.close_if(nothing_unread)) return;
        sleep_millis(20);
    }
}

void stdin_watchdog() {
    wait_for_end_of_input(STDIN_FILENO, stdin_hold());
    if (!claim_process_exit()) block_forever();
    log_warn(kMain, "Stdin closed (EOF received). Parent process likely died. Exiting...");
    end_process();
}

std::optional<std::vector<pid_t>> read_process_table() {
    const std::unique_ptr<DIR, DirClose> dir(::opendir("/proc"));
    if (!dir) return std::nullopt;
    std::vector<pid_t> pids;
    // readdir tells its end from a failure only through errno.
    errno = 0;
    while (dirent* entry = ::readdir(dir.get())) {
        if (auto pid = parse_pid(entry->d_name)) pids.push_back(*pid);
    }
    if (errno != 0) return std::nullopt;
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool parent_gone(const std::optional<std::vector<pid_t>>& table, pid_t parent) {
    return table && !std::binary_search(table->begin(), table->end(), parent);
}

std::optional<pid_t> read_parent_pid(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    std::string ppid;
    if (!(rest >> state >> ppid)) return std::nullopt;
    return parse_pid(ppid);
}

void parent_pid_watchdog() {
    const pid_t self = ::getpid();
    std::optional<std::vector<pid_t>> table = read_process_table();
    std::optional<pid_t> parent;
    if (table && std::binary_search(table->begin(), table->end(), self)) {
        parent = read_parent_pid(self);
    }
    if (!parent) {
        log_warn(kMain, "Could not determine parent PID; secondary watchdog disabled.");
        return;
    }
    log_debug(kMain, "Secondary watchdog monitoring parent PID {}", *parent);
    for (;;) {
        sleep_monotonic(10);
        if (!parent_gone(read_process_table(), *parent)) continue;
        log_warn(kMain, "Parent process {} no longer exists. Exiting...", *parent);
        // The hook lets the recorder finish its file; the main thread may end the
        // process meanwhile, so the exit is claimed only afterwards.
        run_exit_hook();
        if (!claim_process_exit()) block_forever();
        end_process();
    }
}
