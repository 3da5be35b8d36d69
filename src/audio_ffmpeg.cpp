// The fallback of the audio loader: the external ffmpeg program converts the file into a
// temporary 16 kHz mono 16-bit WAV, which is read back and removed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio.h"
#include "logging.h"
#include "text.h"

extern char** environ;

namespace fs = std::filesystem;
using log_targets::kAudio;

namespace {

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

fs::path temp_wav_path() {
    // Taken as it stands: "" leaves the bare name (the working directory), and path's
    // join adds no second separator after a trailing "/".
    const char* dir = std::getenv("TMPDIR");
    return fs::path(dir ? dir : "/tmp") / fmt::format("zorvanthel_{}.wav", ::getpid());
}

// ffmpeg reads "name:rest" as a protocol and an input; "./" keeps a relative path a file.
std::string ffmpeg_input_argument(const std::string& path) {
    if (!path.empty() && path.front() != '/' && path.find(':') != std::string::npos) {
        return "./" + path;
    }
    return path;
}

std::string taken_by(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "the name is taken by a symbolic link";
    if (S_ISDIR(st.st_mode)) return "the name is taken by a directory";
    if (!S_ISREG(st.st_mode)) return "the name is taken by a special file";
    return "the name is taken by a file of another user";
}

// The name is predictable and its directory may be shared with other users. Creating the
// file here, new and private, means ffmpeg's "-y" only ever truncates a file of ours and
// never follows a link that someone planted under that name.
Status create_temp_file(const fs::path& temp) {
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
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failure(system_error_text(errno));
    ::close(fd);
    return {};
}

// Removes the temporary file on every way out once it is ours: a failed conversion
// leaves nothing behind either.
struct RemoveOnExit {
    const fs::path& path;
    ~RemoveOnExit() { ::unlink(path.c_str()); }
};

struct ChildOutcome {
    int wait_status = 0;
    std::string stderr_bytes;
};

Report run_failure(int err) {
    return Report("Failed to run ffmpeg. Is it installed?").cause(system_error_text(err));
}

// Reads both pipes to their end together, so the child never blocks on a full one.
// Standard output is not needed and is dropped as it arrives. Returns 0 or an errno.
int drain(int out_fd, int err_fd, std::string& stderr_bytes) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open = 2;
    char buf[64 * 1024];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (pollfd& p : fds) {
            if (p.fd < 0 || p.revents == 0) continue;
            const ssize_t got = ::read(p.fd, buf, sizeof buf);
            if (got > 0) {
                if (p.fd == err_fd) stderr_bytes.append(buf, static_cast<size_t>(got));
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

int wait_child(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

Result<ChildOutcome> run_ffmpeg(const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run_failure(errno);
    UniqueFd out_read(out[0]), out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return run_failure(errno);
    UniqueFd err_read(err[0]), err_write(err[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    // The engine ignores SIGPIPE and threads may block signals; the child starts clean.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setsigdefault(&attr, &default_signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("ffmpeg"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "ffmpeg", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return run_failure(spawned);
    out_write.reset();
    err_write.reset();

    ChildOutcome outcome;
    if (int e = drain(out_read.get(), err_read.get(), outcome.stderr_bytes); e != 0) {
        // Nothing is left running: the child is stopped and reaped before the error returns.
        ::kill(pid, SIGKILL);
        int ignored = 0;
        (void)wait_child(pid, ignored);
        return run_failure(e);
    }
    if (int e = wait_child(pid, outcome.wait_status); e != 0) return run_failure(e);
    return outcome;
}

// ---------------------------------------------------------------- WAV reader

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// A RIFF/WAVE file positioned at the start of its data chunk.
class WavReader {
  public:
    static Result<WavReader> open(const fs::path& path);

    uint32_t sample_rate() const { return sample_rate_; }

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
    unsigned char buf[64 * 1024];
    while (remaining > 0) {
        const size_t want = std::min(remaining, sizeof buf / width);
        const size_t got = std::fread(buf, width, want, file_.get());
        for (size_t i = 0; i < got; ++i) {
            const int v = width == 2 ? static_cast<int16_t>(le16(buf + 2 * i)) : buf[i] - 128;
            out.push_back(static_cast<float>(v) / 32768.0f);
        }
        if (got < want) break;  // end of data: the remaining attempts all fail
        remaining -= got;
    }
    return out;
}

}  // namespace

Result<std::vector<float>> load_with_ffmpeg(const fs::path& path) {
    log_info(kAudio, "Using ffmpeg for audio conversion");
    const fs::path temp = temp_wav_path();
    if (!is_valid_utf8(path.native())) return Report("input audio path is not valid UTF-8");
    if (!is_valid_utf8(temp.native())) return Report("temp file path is not valid UTF-8");

    if (Status created = create_temp_file(temp); !created) return std::move(created).error();
    const RemoveOnExit remove_temp{temp};

    Result<ChildOutcome> child =
        run_ffmpeg({"-y", "-i", ffmpeg_input_argument(path.native()), "-ar", "16000", "-ac", "1",
                    "-f", "wav", temp.native()});
    if (!child) return std::move(child).error();
    const int status = child->wait_status;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return Report(fmt::format("ffmpeg failed: {}", lossy_utf8(child->stderr_bytes)));
    }

    Result<WavReader> wav = WavReader::open(temp);
    if (!wav) {
        return std::move(wav).error().context(
            fmt::format("Failed to open WAV file: {}", path_display(temp)));
    }
    std::vector<float> samples = wav->read_samples();
    const uint32_t rate = wav->sample_rate();
    log_info(kAudio, "Loaded {} samples ({:.2f}s at {}Hz) via ffmpeg", samples.size(),
             static_cast<double>(samples.size()) / rate, rate);
    return samples;
}
