// Measures what the server adds per chunk beyond the transcription itself: the same
// one-second chunks go through a running `tarvikd server` (request written, reply
// line read back) and through transcribe_samples in this process, each side on its
// own fresh decoding state, so both decode exactly the same tokens. The two timings of
// a chunk are taken back to back (in alternating order) and the median of their
// differences is reported, in wall time (what the client waits) and in CPU time (the
// server's from the scheduler's counts). On a busy machine single rounds still swing
// by tens of milliseconds either way; empty requests, which never reach whisper.cpp,
// give the cost of the protocol round trip alone.
//
//   bench_server TARVIKD MODEL WAV [ROUNDS] [THREADS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <whisper.h>

#include "audio/audio.h"
#include "base/json_out.h"
#include "base/logging.h"
#include "server/server.h"
#include "transcribe/transcribe.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunks = 50;
constexpr size_t kChunkSamples = 16000;
constexpr int kEmptyRequests = 2000;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

void write_fully(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n <= 0) fail("write to the server");
        p += n;
        size -= static_cast<size_t>(n);
    }
}

// A running server: its stdin to write requests to, its stdout to read replies from.
struct ServerProcess {
    pid_t pid = -1;
    int requests = -1;
    int replies = -1;
    std::string pending;  // bytes read past the last line

    std::string read_line() {
        for (;;) {
            if (size_t nl = pending.find('\n'); nl != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return line;
            }
            char buf[4096];
            ssize_t n = ::read(replies, buf, sizeof buf);
            if (n <= 0) fail("read from the server");
            pending.append(buf, static_cast<size_t>(n));
        }
    }

    std::string round_trip(std::span<const float> samples) {
        const auto count = static_cast<uint32_t>(samples.size());
        write_fully(requests, &count, sizeof count);
        write_fully(requests, samples.data(), samples.size_bytes());
        return read_line();
    }
};

ServerProcess start_server(const char* binary, const char* model, const std::string& threads) {
    int to_server[2], from_server[2];
    if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_server[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_server[1], STDOUT_FILENO);
    // whisper.cpp's lines go nowhere, as they do for this process's own runs.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {binary, "--cpu", "--threads", threads, "server", "-m", model};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ServerProcess server;
    if (int e = posix_spawn(&server.pid, binary, &actions, nullptr, argv.data(), environ)) {
        errno = e;
        fail("posix_spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_server[0]);
    ::close(from_server[1]);
    server.requests = to_server[1];
    server.replies = from_server[0];
    if (server.read_line() != R"({"status":"ready"})") {
        std::fprintf(stderr, "the server did not start\n");
        std::exit(1);
    }
    return server;
}

void stop_server(ServerProcess& server) {
    ::close(server.requests);
    int status = 0;
    ::waitpid(server.pid, &status, 0);
    ::close(server.replies);
}

// CPU time of every thread of a process so far, from the scheduler's nanosecond counts.
double process_cpu_seconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long on_cpu_ns = 0;
        in >> on_cpu_ns;
        total += static_cast<double>(on_cpu_ns) * 1e-9;
    }
    return total;
}

double own_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s TARVIKD MODEL WAV [ROUNDS] [THREADS]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    const std::string threads = argc > 5 ? argv[5] : "1";
    install_logger(Level::Error, false);
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

    auto loaded_audio = load_audio(argv[3]);
    if (!loaded_audio) {
        std::fprintf(stderr, "%s\n", render_report(loaded_audio.error()).c_str());
        return 1;
    }
    const std::vector<float>& audio = *loaded_audio;
    if (audio.size() < kChunks * kChunkSamples) {
        std::fprintf(stderr, "%s: needs %zu s of audio\n", argv[3], kChunks);
        return 1;
    }
    auto chunk = [&](size_t i) {
        return std::span<const float>(audio).subspan(i * kChunkSamples, kChunkSamples);
    };
    auto loaded = load_model(argv[2], GpuMode::force_cpu());
    if (!loaded) {
        std::fprintf(stderr, "%s\n", render_report(loaded.error()).c_str());
        return 1;
    }
    const WhisperModel model = loaded->first;

    // The detected-language line of transcribe_samples goes where the server's goes.
    const int saved_stderr = ::dup(STDERR_FILENO);
    const int dev_null = ::open("/dev/null", O_WRONLY);

    // Chunk by chunk, alternately: the server, then this process, each on its own
    // decoding state. Pairing the two timings of one chunk cancels the drift of a busy
    // machine; the median of the differences is the server's own cost.
    std::vector<double> server_s, direct_s, differences_ms, cpu_differences_ms, empty_us;
    bool same_text = true;
    for (int round = 0; round <= rounds; ++round) {  // round 0 warms caches, not counted
        ServerProcess server = start_server(argv[1], argv[2], threads);
        auto instance = create_instance(model);
        if (!instance) return 1;
        double through_server = 0, in_process = 0;
        std::vector<double> round_differences, round_cpu_differences;
        for (size_t i = 0; i < kChunks; ++i) {
            std::string reply;
            double served = 0, served_cpu = 0;
            auto through_the_server = [&] {
                const double cpu_before = process_cpu_seconds(server.pid);
                const auto start = Clock::now();
                reply = server.round_trip(chunk(i));
                served = seconds_since(start);
                served_cpu = process_cpu_seconds(server.pid) - cpu_before;
            };
            std::optional<Result<TranscriptionResult>> result;
            double direct = 0, direct_cpu = 0;
            auto in_this_process = [&] {
                TranscribeOptions options;
                options.threads = std::atoi(threads.c_str());
                ::dup2(dev_null, STDERR_FILENO);
                const double cpu_before = own_cpu_seconds();
                const auto start = Clock::now();
                result = transcribe_samples(*instance, chunk(i), options);
                direct = seconds_since(start);
                direct_cpu = own_cpu_seconds() - cpu_before;
                ::dup2(saved_stderr, STDERR_FILENO);
            };
            // Alternating which side goes first keeps the order out of the difference.
            if (i % 2 == 0) {
                through_the_server();
                in_this_process();
            } else {
                in_this_process();
                through_the_server();
            }
            if (!*result) return 1;
            // Both sides must have decoded the same tokens for the pair to compare.
            const std::string expected_start =
                "{\"text\":" + OrderedJson(joined_text((*result)->segments)).dump() + ",";
            same_text = same_text && reply.rfind(expected_start, 0) == 0;

            through_server += served;
            in_process += direct;
            round_differences.push_back((served - direct) * 1e3);
            round_cpu_differences.push_back((served_cpu - direct_cpu) * 1e3);
        }
        auto start = Clock::now();
        for (int i = 0; i < kEmptyRequests; ++i) server.round_trip({});
        const double empty = seconds_since(start) / kEmptyRequests;
        stop_server(server);

        std::printf(
            "round %d%s: server %.3f s, in process %.3f s, median difference %+.3f ms wall, "
            "%+.3f ms CPU, empty request %.1f us\n",
            round, round == 0 ? " (warm-up)" : "", through_server, in_process,
            median(round_differences), median(round_cpu_differences), empty * 1e6);
        if (round > 0) {
            server_s.push_back(through_server);
            direct_s.push_back(in_process);
            differences_ms.insert(differences_ms.end(), round_differences.begin(),
                                  round_differences.end());
            cpu_differences_ms.insert(cpu_differences_ms.end(), round_cpu_differences.begin(),
                                      round_cpu_differences.end());
            empty_us.push_back(empty * 1e6);
        }
    }

    std::printf("%zu chunks of 1 s, CPU, %s thread(s), %d rounds        median\n", kChunks,
                threads.c_str(), rounds);
    std::printf("through the server (round trips)           %8.3f s\n", median(server_s));
    std::printf("transcribe_samples in process              %8.3f s\n", median(direct_s));
    std::printf("overhead per chunk (target < 1 ms)         %+8.3f ms wall (median of pairs)\n",
                median(differences_ms));
    std::printf("                                           %+8.3f ms CPU (median of pairs)\n",
                median(cpu_differences_ms));
    std::printf("empty request round trip                   %8.1f us\n", median(empty_us));
    std::printf("identical texts                            %s\n", same_text ? "yes" : "no");
    return 0;
}
