// Measures what the server adds per chunk beyond the transcription itself: the same
// one-second chunks go through a running `tarvikd server` (request written, reply line
// read back) and through transcribe_samples in this process, each side on its own fresh
// decoding state, so both decode exactly the same tokens and the replies must match.
// The two timings of a chunk are taken back to back, in alternating order, and printed
// as one JSON line per pair for bench/paired.py (round 0 warms caches, not printed).
//
// Two processes decode at speeds of their own (memory placement alone moves them by
// milliseconds), so each side's time is taken beyond its own count of milliseconds: the
// round trip beyond the reply's "time_ms", the call beyond its processing_time_ms. Both
// counts are truncated the same way, so the difference of the two is what the server
// adds. Run pinned to one core (taskset); the server inherits the pinning, and after
// each reply the driver sleeps until the server is idle, so that work the server does
// after its reply counts as its own and never slows this process's call.
//
// A third side is the floor of any child process: this program itself, started with
// --serve, reading the same requests from a pipe and answering them with the same call
// and nothing else (no watchdogs, no logging, no checks). What it costs beyond the
// in-process call is what the pipe and the switches between two processes cost on this
// machine; the server's cost beyond it is what the server's own code adds. The three
// calls of a chunk go in rotating order.
//
//   bench_server TARVIKD MODEL WAV [ROUNDS] [THREADS]
//   bench_server --serve MODEL THREADS     (the floor child; requests on stdin)
// THREADS "default" gives no count to any side, so each takes the engine's default.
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
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "base/json_out.h"
#include "server/server.h"
#include "transcribe/transcribe.h"
#include "whisper_driver.h"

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

ServerProcess start_server(std::vector<std::string> args) {
    int to_server[2], from_server[2];
    if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_server[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_server[1], STDOUT_FILENO);
    // whisper.cpp's lines go nowhere, as they do for this process's own runs.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ServerProcess server;
    if (int e = posix_spawn(&server.pid, argv[0], &actions, nullptr, argv.data(), environ)) {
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

// Whether the process's main thread is asleep (state S): blocked in a read or a wait.
bool main_thread_asleep(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Waits until the server has done everything it does after a reply (asleep, and no CPU
// time counted across a short sleep) and returns its CPU time then. Sleeping, not
// spinning, leaves the shared core to it.
double cpu_seconds_once_idle(pid_t pid) {
    double last = process_cpu_seconds(pid);
    for (;;) {
        const timespec pause{0, 100000};  // 0.1 ms
        ::nanosleep(&pause, nullptr);
        const double now = process_cpu_seconds(pid);
        if (now == last && main_thread_asleep(pid)) return now;
        last = now;
    }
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

// The whole milliseconds of "time_ms" in a success reply, or none.
std::optional<double> reply_time_ms(const std::string& reply) {
    const size_t at = reply.rfind("\"time_ms\":");
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(reply.c_str() + at + 10, nullptr);
}

bool read_fully(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A THREADS argument: a count, or none for "default".
std::optional<int32_t> thread_count(const std::string& threads) {
    if (threads == "default") return std::nullopt;
    return std::atoi(threads.c_str());
}

// The floor child: requests in, the same call, replies out; nothing else.
int serve(const char* model_path, std::optional<int32_t> threads) {
    quiet_whisper_driver_logging();
    auto loaded = load_model(model_path, GpuMode::force_cpu());
    if (!loaded) return 1;
    auto instance = create_instance(loaded->first);
    if (!instance) return 1;
    const std::string ready = ready_reply() + '\n';
    write_fully(STDOUT_FILENO, ready.data(), ready.size());
    std::vector<float> samples;
    for (uint32_t count = 0; read_fully(STDIN_FILENO, &count, sizeof count);) {
        std::string reply = empty_chunk_reply();
        if (count > 0) {
            samples.resize(count);
            if (!read_fully(STDIN_FILENO, samples.data(), count * sizeof(float))) return 1;
            TranscribeOptions options;
            options.threads = threads;
            auto result = transcribe_samples(*instance, samples, options);
            if (!result) return 1;
            reply = transcript_reply(*result);
        }
        reply += '\n';
        write_fully(STDOUT_FILENO, reply.data(), reply.size());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) {
        return serve(argv[2], thread_count(argv[3]));
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s TARVIKD MODEL WAV [ROUNDS] [THREADS]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 7;
    const std::string threads = argc > 5 ? argv[5] : "1";
    quiet_whisper_driver_logging();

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

    std::vector<double> empty_us;
    long pair = 0;
    for (int round = 0; round <= rounds; ++round) {  // round 0 warms caches, not counted
        ServerProcess server =
            start_server(threads == "default"
                             ? std::vector<std::string>{argv[1], "--cpu", "server", "-m", argv[2]}
                             : std::vector<std::string>{argv[1], "--cpu", "--threads", threads,
                                                        "server", "-m", argv[2]});
        ServerProcess floor = start_server({"/proc/self/exe", "--serve", argv[2], threads});
        auto instance = create_instance(model);
        if (!instance) return 1;
        (void)cpu_seconds_once_idle(server.pid);
        (void)cpu_seconds_once_idle(floor.pid);
        for (size_t i = 0; i < kChunks; ++i, ++pair) {
            struct Served {
                std::string reply;
                double seconds = 0, cpu = 0;
            };
            auto through = [&](ServerProcess& child, Served& out) {
                const double cpu_before = process_cpu_seconds(child.pid);
                const auto start = Clock::now();
                out.reply = child.round_trip(chunk(i));
                out.seconds = seconds_since(start);
                // Whatever the child does after its reply is its cost too, and must
                // not fall into the next call on the shared core.
                out.cpu = cpu_seconds_once_idle(child.pid) - cpu_before;
            };
            Served served, floored;
            std::optional<Result<TranscriptionResult>> result;
            double direct = 0, direct_cpu = 0;
            auto in_this_process = [&] {
                TranscribeOptions options;
                options.threads = thread_count(threads);
                ::dup2(dev_null, STDERR_FILENO);
                const double cpu_before = own_cpu_seconds();
                const auto start = Clock::now();
                result = transcribe_samples(*instance, chunk(i), options);
                direct = seconds_since(start);
                direct_cpu = own_cpu_seconds() - cpu_before;
                ::dup2(saved_stderr, STDERR_FILENO);
            };
            // Rotating which side goes first keeps the order out of the differences.
            const std::function<void()> sides[] = {[&] { through(server, served); },
                                                   [&] { through(floor, floored); },
                                                   in_this_process};
            static constexpr const char* kNames[] = {"server", "floor", "in process"};
            const int first = static_cast<int>(pair % 3);
            for (int k = 0; k < 3; ++k) sides[(first + k) % 3]();
            if (!*result) return 1;
            const std::optional<double> time_ms = reply_time_ms(served.reply);
            const std::optional<double> floor_ms = reply_time_ms(floored.reply);
            if (!time_ms || !floor_ms) {
                std::fprintf(stderr, "a child failed a chunk: %s / %s\n", served.reply.c_str(),
                             floored.reply.c_str());
                return 1;
            }
            // All sides must have decoded the same tokens: each reply is the one this
            // process would write, but for the child's own time.
            const auto same_as_here = [&](const std::string& reply, double ms) {
                TranscriptionResult expected = **result;
                expected.processing_time_ms = static_cast<uint64_t>(ms);
                return reply == transcript_reply(expected);
            };
            const bool same =
                same_as_here(served.reply, *time_ms) && same_as_here(floored.reply, *floor_ms);
            if (round == 0) continue;
            // Each side's time beyond its own count of milliseconds: a round trip beyond
            // its "time_ms", the call beyond its processing_time_ms. The counts are
            // truncated the same way, so the differences are what the pipe and the
            // server add, free of how fast each process decodes.
            const double server_beyond = served.seconds - *time_ms / 1e3;
            const double floor_beyond = floored.seconds - *floor_ms / 1e3;
            const double direct_beyond =
                direct - static_cast<double>((*result)->processing_time_ms) / 1e3;
            std::printf(
                "{\"project\":%.9f,\"reference\":%.9f,\"first\":\"%s\",\"same\":%s,"
                "\"overhead\":%.9f,\"floor_overhead\":%.9f,\"beyond_floor\":%.9f,"
                "\"cpu_difference\":%.9f}\n",
                served.seconds, direct, kNames[first], same ? "true" : "false",
                server_beyond - direct_beyond, floor_beyond - direct_beyond,
                server_beyond - floor_beyond, served.cpu - floored.cpu);
        }
        const auto start = Clock::now();
        for (int i = 0; i < kEmptyRequests; ++i) server.round_trip({});
        if (round > 0) empty_us.push_back(seconds_since(start) / kEmptyRequests * 1e6);
        stop_server(floor);
        stop_server(server);
        std::fflush(stdout);
    }
    std::printf("%zu chunks of 1 s per round, %d rounds, CPU, %s thread(s)\n", kChunks, rounds,
                threads.c_str());
    std::printf("empty request round trip: %.1f us (median of the rounds)\n", median(empty_us));
    return 0;
}
