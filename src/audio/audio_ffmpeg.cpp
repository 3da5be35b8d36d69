// The fallback of the audio loader: the external ffmpeg program converts the file into a
// temporary 16 kHz mono 16-bit WAV, which is read back and removed.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio/audio.h"
#include "audio/little_endian.h"
#include "audio/resampler.h"
#include "base/logging.h"
#include "base/process_exit.h"
#include "base/process_signals.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace fs = std::filesystem;
using log_targets::kAudio;

namespace {

fs::path temp_wav_path() {
    // Taken as it stands: "" leaves the bare name (the working directory), and path's
    // join adds no second separator after a trailing "/".
    const char* dir = std::getenv("TMPDIR");
    return fs::path(dir ? dir : "/tmp") / fmt::format("zorvanthel_{}.wav", ::getpid());
}

}  // namespace

std::string ffmpeg_path_argument(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    const size_t colon = path.find(':');
    const bool protocol = colon != std::string::npos && colon < path.find('/');
    if (path.front() == '-' || protocol) return "./" + path;
    return path;
}

namespace {

// What a stop signal during a conversion must clean up, kept where its handler can
// reach it without locks or allocation. One conversion runs at a time.
std::atomic<pid_t> g_child{0};  // the running ffmpeg; claimed by whoever reaps it
char g_temp_path[PATH_MAX];
std::atomic<bool> g_temp_owned{false};  // the temporary file exists and is ours
// Set by the first stop signal taken; the process is then ending by that signal.
std::atomic<bool> g_ending{false};

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The engine is ending by this signal: ffmpeg is stopped and reaped first, so that it
// cannot create the file again, then the file goes, and the signal's own default ends
// the process with its usual status. The first stop signal taken decides that status:
// the others are ignored from then on (which drops them if they are pending already),
// and one that a library's thread took meanwhile waits there for the end (the
// engine's own threads never take them).
void end_conversion_on_signal(int signum) {
    if (g_ending.exchange(true)) block_forever();
    const int saved = errno;
    ignore_other_stop_signals(signum);
    if (pid_t child = g_child.exchange(0); child > 0) {
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (g_temp_owned.load()) ::unlink(g_temp_path);
    end_by_default_action(signum);
    errno = saved;
}

// For the length of one conversion, the stop signals remove the temporary
// file and stop ffmpeg before they end the process. The handler touches the file only
// once own_file() has said it exists.
class ConversionCleanup {
  public:
    explicit ConversionCleanup(const fs::path& temp) : temp_(temp) {
        if (temp.native().size() < sizeof g_temp_path) {
            std::memcpy(g_temp_path, temp.c_str(), temp.native().size() + 1);
            path_fits_ = true;
        }
    }

    ConversionCleanup(const ConversionCleanup&) = delete;
    ConversionCleanup& operator=(const ConversionCleanup&) = delete;

    // Removes the temporary file on every way out, a failed conversion included; the
    // signals get their actions back only afterwards, when `handlers_` ends.
    ~ConversionCleanup() {
        if (owned_) ::unlink(temp_.c_str());
        g_temp_owned.store(false);
    }

    // The file is ours from now on (created, not merely named). A path too long for
    // the handler's buffer could not have been created.
    void own_file() {
        owned_ = true;
        if (path_fits_) g_temp_owned.store(true);
    }

  private:
    const fs::path& temp_;
    bool path_fits_ = false;
    bool owned_ = false;
    StopSignalHandlers handlers_{end_conversion_on_signal};
};

std::string taken_by(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "the name is taken by a symbolic link";
    if (S_ISDIR(st.st_mode)) return "the name is taken by a directory";
    if (!S_ISREG(st.st_mode)) return "the name is taken by a special file";
    return "the name is taken by a file of another user";
}

// The name is predictable and its directory may be shared with other users. Creating the
// file here, new and private, means ffmpeg's "-y" only ever truncates a file of ours and
// never follows a link that someone planted under that name. The descriptor stays open
// to watch the file grow while ffmpeg writes it.
Result<UniqueFd> create_temp_file(const fs::path& temp) {
    auto failure = [&](std::string cause) {
        return Report(fmt::format("Failed to create temporary file: {}", path_display(temp)))
            .cause(std::move(cause));
    };
    struct stat st {};
    if (::lstat(temp.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return failure(taken_by(st));
        // Left behind by an earlier process with the same id.
        if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
            return failure(system_error_text(errno));
        }
    } else if (errno != ENOENT) {
        return failure(system_error_text(errno));
    }
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return failure(system_error_text(errno));
    // ffmpeg opens the file again to write it: an inherited umask such as 0277 would have
    // left the owner no write permission, which only root gets past.
    if (::fchmod(fd.get(), 0600) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return failure(system_error_text(err));
    }
    return fd;
}

struct ChildOutcome {
    int wait_status = 0;
    std::string stderr_bytes;
    bool overgrown = false;  // stopped: its output file grew past OutputWatch's bound
};

// The file the child writes, looked at while it runs: ffmpeg converts whatever the input
// holds, and a header that claims a rate of 1 Hz turns each input sample into 16000.
struct OutputWatch {
    int fd = -1;
    uint64_t most_bytes = UINT64_MAX;
};

// How often the output's size is looked at while the child writes nothing to its pipes.
constexpr int kWatchIntervalMs = 100;

// The bytes taken from a pipe or the file in one read. Buffers this large live on the
// heap: a parent may hand down a hard stack limit of a few dozen KiB, which the engine
// cannot raise and which bounds the main thread that converts.
constexpr size_t kReadChunkBytes = 64 * 1024;

bool overgrown(const OutputWatch& watch) {
    struct stat st {};
    return watch.fd >= 0 && ::fstat(watch.fd, &st) == 0 &&
           static_cast<uint64_t>(st.st_size) > watch.most_bytes;
}

Report run_failure(int err) {
    return Report("Failed to run ffmpeg. Is it installed?").cause(system_error_text(err));
}

// Reads both pipes to their end together, so the child never blocks on a full one.
// Standard output is not needed and is dropped as it arrives. Returns 0 or an errno;
// sets `grown` and returns 0 as soon as the watched output passes its bound.
int drain(int out_fd, int err_fd, const OutputWatch& watch, std::string& stderr_bytes,
          bool& grown) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open = 2;
    const auto buf = std::make_unique_for_overwrite<char[]>(kReadChunkBytes);
    while (open > 0) {
        const int ready = ::poll(fds, 2, kWatchIntervalMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (overgrown(watch)) {
            grown = true;
            return 0;
        }
        for (pollfd& p : fds) {
            if (p.fd < 0 || p.revents == 0) continue;
            const ssize_t got = ::read(p.fd, buf.get(), kReadChunkBytes);
            if (got > 0) {
                if (p.fd == err_fd) stderr_bytes.append(buf.get(), static_cast<size_t>(got));
            } else if (got == 0) {
                p.fd = -1;  // poll skips negative descriptors
                --open;
            } else if (errno != EINTR && errno != EAGAIN) {
                return errno;
            }
        }
    }
    return 0;
}

// Waits for the child to end without reaping it, so that a stop signal's handler never
// kills a process id that was already given back; then claims and reaps it. When the
// handler has claimed it first, the process is ending by that signal.
int reap_child(pid_t pid, int& status) {
    siginfo_t info{};
    while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) return errno;
    }
    if (g_child.exchange(0) != pid) block_forever();
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Between fork and exec: only async-signal-safe calls (glibc's execvp allocates nothing).
[[noreturn]] void exec_child(pid_t parent, const int (&stdio)[3], int report_fd, char** argv) {
    // The child dies with the engine's thread that forked it; when that has already
    // happened, nobody would ever read its output.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    int e = 0;
    for (int fd = 0; fd < 3 && e == 0; ++fd) {
        if (::dup2(stdio[fd], fd) < 0) e = errno;  // the copies lose FD_CLOEXEC
    }
    if (e == 0) {
        // The engine ignores kIgnoredSignals and its threads may block signals: the child
        // starts clean, and no handler of the engine's can run in it before the exec.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        ::sigemptyset(&fallback.sa_mask);
        for (int signum = 1; signum < NSIG; ++signum) {
            struct sigaction current {};
            if (::sigaction(signum, nullptr, &current) != 0) continue;
            const bool handled = (current.sa_flags & SA_SIGINFO) ||
                                 (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
            if (handled) ::sigaction(signum, &fallback, nullptr);
        }
        for (int signum : kIgnoredSignals) ::sigaction(signum, &fallback, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvp(argv[0], argv);
        e = errno;
    }
    while (::write(report_fd, &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

Result<ChildOutcome> run_ffmpeg(const std::vector<std::string>& args, const OutputWatch& watch) {
    int out[2], err[2], report[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run_failure(errno);
    UniqueFd out_read(out[0]), out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return run_failure(errno);
    UniqueFd err_read(err[0]), err_write(err[1]);
    // Carries the exec's errno back; closed by a successful exec.
    if (::pipe2(report, O_CLOEXEC) != 0) return run_failure(errno);
    UniqueFd report_read(report[0]), report_write(report[1]);
    UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.get() < 0) return run_failure(errno);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("ffmpeg"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int stdio[3] = {null_in.get(), out_write.get(), err_write.get()};

    // No signal reaches this thread until the child is on record for the stop handler.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(parent, stdio, report_write.get(), argv.data());
    const int fork_error = errno;
    if (pid > 0) g_child.store(pid);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return run_failure(fork_error);
    out_write.reset();
    err_write.reset();
    report_write.reset();
    null_in.reset();

    ChildOutcome outcome;
    int exec_error = 0;
    ssize_t got;
    while ((got = ::read(report_read.get(), &exec_error, sizeof exec_error)) < 0 &&
           errno == EINTR) {
    }
    if (got == sizeof exec_error) {
        (void)reap_child(pid, outcome.wait_status);
        return run_failure(exec_error);
    }
    const int drained =
        drain(out_read.get(), err_read.get(), watch, outcome.stderr_bytes, outcome.overgrown);
    if (drained != 0 || outcome.overgrown) {
        // Nothing is left running: the child is stopped and reaped before the call returns.
        ::kill(pid, SIGKILL);
        (void)reap_child(pid, outcome.wait_status);
        if (drained != 0) return run_failure(drained);
        return outcome;
    }
    if (int e = reap_child(pid, outcome.wait_status); e != 0) return run_failure(e);
    return outcome;
}

// ---------------------------------------------------------------- WAV reader

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// A RIFF/WAVE file positioned at the start of its data chunk.
class WavReader {
  public:
    static Result<WavReader> open(const fs::path& path);

    uint32_t sample_rate() const { return sample_rate_; }

    // The samples that the bytes from the data chunk's start to the file's end hold, in
    // the formats read_samples reads (0 for the others). ffmpeg leaves the data size at
    // its placeholder, 0xFFFFFFFF, when the data passes 4 GiB: only the file's length
    // tells how much it wrote.
    uint64_t samples_present() const;

    // One attempt for each sample the header announces; only samples that fit a signed
    // 16-bit integer are read, each as v / 32768, and unreadable ones are left out.
    std::vector<float> read_samples();

  private:
    std::unique_ptr<FILE, FileClose> file_;
    uint16_t format_ = 0;
    uint16_t channels_ = 0;
    uint16_t block_align_ = 0;
    uint32_t sample_rate_ = 0;
    uint32_t data_bytes_ = 0;
    off_t data_start_ = 0;
};

Result<WavReader> WavReader::open(const fs::path& path) {
    WavReader wav;
    wav.file_.reset(std::fopen(path.c_str(), "rbe"));
    if (!wav.file_) return Report(system_error_text(errno));
    FILE* f = wav.file_.get();
    auto read_exact = [f](unsigned char* buf, size_t n) { return std::fread(buf, 1, n, f) == n; };

    unsigned char riff[12];
    if (!read_exact(riff, sizeof riff)) return Report("file too short for a WAV header");
    if (std::memcmp(riff, "RIFF", 4) != 0) return Report("no RIFF tag found");
    if (std::memcmp(riff + 8, "WAVE", 4) != 0) return Report("no WAVE tag found");

    bool have_format = false;
    for (;;) {
        unsigned char header[8];
        if (!read_exact(header, sizeof header)) return Report("no data chunk found");
        const uint32_t size = le32(header + 4);
        if (std::memcmp(header, "data", 4) == 0) {
            if (!have_format) return Report("data chunk before the fmt chunk");
            wav.data_bytes_ = size;
            wav.data_start_ = ftello(f);
            break;
        }
        uint64_t skip = uint64_t{size} + (size & 1);
        if (std::memcmp(header, "fmt ", 4) == 0) {
            unsigned char fmt_chunk[40] = {};
            const size_t take = std::min<uint32_t>(size, sizeof fmt_chunk);
            if (size < 16 || !read_exact(fmt_chunk, take)) return Report("invalid fmt chunk");
            skip -= take;
            wav.format_ = le16(fmt_chunk);
            wav.channels_ = le16(fmt_chunk + 2);
            wav.sample_rate_ = le32(fmt_chunk + 4);
            wav.block_align_ = le16(fmt_chunk + 12);
            if (wav.format_ == kFormatExtensible) {
                if (take < 26) return Report("invalid extensible fmt chunk");
                wav.format_ = le16(fmt_chunk + 24);  // the sub-format GUID starts with the tag
            }
            if (wav.format_ != kFormatPcm && wav.format_ != kFormatFloat) {
                return Report(fmt::format("unsupported format tag {}", wav.format_));
            }
            if (wav.channels_ == 0) return Report("no channels");
            if (wav.block_align_ < wav.channels_) return Report("invalid block alignment");
            have_format = true;
        }
        if (skip > 0 && fseeko(f, static_cast<off_t>(skip), SEEK_CUR) != 0) {
            return Report("no data chunk found");
        }
    }
    return wav;
}

uint64_t WavReader::samples_present() const {
    const size_t width = block_align_ / channels_;
    if (format_ != kFormatPcm || (width != 1 && width != 2)) return 0;
    struct stat st {};
    if (::fstat(fileno(file_.get()), &st) != 0 || data_start_ < 0 || st.st_size < data_start_) {
        return 0;
    }
    return static_cast<uint64_t>(st.st_size - data_start_) / width;
}

std::vector<float> WavReader::read_samples() {
    const size_t width = block_align_ / channels_;
    std::vector<float> out;
    if (format_ != kFormatPcm || (width != 1 && width != 2)) return out;
    size_t remaining = data_bytes_ / width;
    struct stat st {};
    const off_t at = ftello(file_.get());
    if (::fstat(fileno(file_.get()), &st) == 0 && at >= 0 && st.st_size >= at) {
        out.reserve(std::min(remaining, static_cast<size_t>(st.st_size - at) / width));
    }
    const auto buf = std::make_unique_for_overwrite<unsigned char[]>(kReadChunkBytes);
    while (remaining > 0) {
        const size_t want = std::min(remaining, kReadChunkBytes / width);
        const size_t got = std::fread(buf.get(), width, want, file_.get());
        for (size_t i = 0; i < got; ++i) {
            const int v = width == 2 ? static_cast<int16_t>(le16(buf.get() + 2 * i)) : buf[i] - 128;
            out.push_back(static_cast<float>(v) / 32768.0f);
        }
        if (got < want) break;  // end of data: the remaining attempts all fail
        remaining -= got;
    }
    return out;
}

}  // namespace

// The converter's output is 16-bit mono, two bytes a sample, behind a header that takes
// far less than this even with the input's tags copied into it: a file longer than the
// header and `max_samples` samples holds more than the limit.
constexpr uint64_t kHeaderAllowance = uint64_t{64} << 20;

Result<std::vector<float>> load_with_ffmpeg(const fs::path& path) {
    return load_with_ffmpeg(path, kMaxAudioSamples);
}

Result<std::vector<float>> load_with_ffmpeg(const fs::path& path, size_t max_samples) {
    log_info(kAudio, "Using ffmpeg for audio conversion");
    const fs::path temp = temp_wav_path();
    if (!is_valid_utf8(path.native())) return Report("input audio path is not valid UTF-8");
    if (!is_valid_utf8(temp.native())) return Report("temp file path is not valid UTF-8");

    ConversionCleanup cleanup(temp);
    Result<UniqueFd> created = create_temp_file(temp);
    if (!created) return std::move(created).error();
    cleanup.own_file();

    // ffmpeg is stopped once its output is past the limit: the file would otherwise
    // take the disk's space for a result that is refused anyway.
    const uint64_t most_bytes = max_samples < (UINT64_MAX - kHeaderAllowance) / 2
                                    ? kHeaderAllowance + uint64_t{max_samples} * 2
                                    : UINT64_MAX;
    const OutputWatch watch{created->get(), most_bytes};
    Result<ChildOutcome> child =
        run_ffmpeg({"-y", "-i", ffmpeg_path_argument(path.native()), "-ar", "16000", "-ac", "1",
                    "-f", "wav", ffmpeg_path_argument(temp.native())},
                   watch);
    if (!child) return std::move(child).error();
    if (child->overgrown) return too_long(max_samples);
    const int status = child->wait_status;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return Report(fmt::format("ffmpeg failed: {}", lossy_utf8(child->stderr_bytes)));
    }

    Result<WavReader> wav = WavReader::open(temp);
    if (!wav) {
        return std::move(wav).error().context(
            fmt::format("Failed to open WAV file: {}", path_display(temp)));
    }
    if (wav->samples_present() > max_samples) return too_long(max_samples);
    std::vector<float> samples = wav->read_samples();
    const uint32_t rate = wav->sample_rate();
    log_info(kAudio, "Loaded {} samples ({:.2f}s at {}Hz) via ffmpeg", samples.size(),
             static_cast<double>(samples.size()) / rate, rate);
    return samples;
}
