/*
 * Unit tests for the command-line parser and for the choices derived from its result. Each test
 * passes word lists to parse_args through the local helpers. Those helpers turn an unexpected
 * cli::Exit or a wrong subcommand into a non-fatal failure plus a default value, so one bad case
 * does not stop the rest of a table. Later tests hand the parsed Args to build_run_args,
 * select_gpu_mode, log_level_for and watchdogs_for. They check how top-level options and the
 * chosen subcommand together decide the run arguments, GPU mode, log level and watchdogs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "main/args.h"
#include "main/cli_main.h"
#include "main/watchdog.h"

namespace {

// Takes the words by value so that each table entry and each braced list can be passed directly.
std::variant<Args, cli::Exit> parse(std::vector<std::string> words) {
    return parse_args(words);
}

// Returns a default-constructed Args when parsing ends in an exit, so the caller's own
// expectations still run and report against defaults.
Args parse_ok(std::vector<std::string> words) {
    auto parsed = parse(words);
    if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
        // The rendered exit text goes into the failure message, which shows the parser's own usage
        // report for the case that failed.
        ADD_FAILURE() << "parse failed:\n" << exit->text.render(false);
        return {};
    }
    return std::get<Args>(std::move(parsed));
}

// Extracts the subcommand of type C. A missing or different subcommand records a failure and
// yields a default C instead of throwing from std::get.
template <class C>
C command_of(std::vector<std::string> words) {
    Args args = parse_ok(std::move(words));
    if (!args.command || !std::holds_alternative<C>(*args.command)) {
        ADD_FAILURE() << "unexpected subcommand";
        return {};
    }
    return std::get<C>(*args.command);
}

}  // namespace

// Without any words the parser gives no command, so every optional field stays empty. The GPU
// device is 0 and the top-level format is Text.
TEST(Args, NoArgumentsGiveEveryDefault) {
    Args a = parse_ok({});
    EXPECT_FALSE(a.command);
    EXPECT_FALSE(a.model);
    EXPECT_FALSE(a.audio);
    EXPECT_FALSE(a.server || a.gpu || a.cpu || a.translate || a.verbose || a.timing);
    EXPECT_FALSE(a.language);
    EXPECT_FALSE(a.threads);
    EXPECT_EQ(a.gpu_device, 0);
    EXPECT_EQ(a.format, OutputFormat::Text);
}

TEST(Args, TopLevelValueForms) {
    // The int32 range is accepted at both ends, and a negative thread count passes the parser
    // unchanged.
    EXPECT_EQ(parse_ok({"--threads", "2147483647"}).threads, 2147483647);
    EXPECT_EQ(parse_ok({"--threads", "-5"}).threads, -5);
    EXPECT_EQ(parse_ok({"--gpu-device=-2147483648"}).gpu_device,
              std::numeric_limits<int32_t>::min());
    // A leading plus sign is accepted. The usage-error table shows that leading text beyond a sign
    // is not.
    EXPECT_EQ(parse_ok({"--gpu-device", "+7"}).gpu_device, 7);
    // A short option takes its value attached ("-fsrt"), after "=", or as the next word. The long
    // option accepts "=" as well.
    EXPECT_EQ(parse_ok({"-fsrt"}).format, OutputFormat::Srt);
    EXPECT_EQ(parse_ok({"-f=json"}).format, OutputFormat::Json);
    EXPECT_EQ(parse_ok({"--format=json"}).format, OutputFormat::Json);
    EXPECT_EQ(parse_ok({"-l", "de"}).language, "de");
    // "--model=" yields an engaged optional holding an empty path, not an absent model.
    EXPECT_EQ(parse_ok({"--model="}).model, std::filesystem::path(""));

    // "-vm" is a cluster: -v sets verbose, and -m, as the last letter, takes the next word as its
    // value.
    Args cluster = parse_ok({"-vm", "model.bin", "-a", "-"});
    EXPECT_TRUE(cluster.verbose);
    EXPECT_EQ(cluster.model, std::filesystem::path("model.bin"));
    EXPECT_EQ(cluster.audio, std::filesystem::path("-"));
}

// Every entry must end in a UsageError exit and never in Help or a parsed Args.
TEST(Args, UsageErrorsEndTheParse) {
    // The cases cover int32 overflow on both sides, empty and fractional integers, case-sensitive
    // format names, repeated options and flags, values given to plain flags, top-level options
    // placed after a subcommand, float forms the parser refuses, missing required options, unknown
    // options per subcommand, stray positionals and unknown subcommands.
    const std::vector<std::vector<std::string>> cases = {
        {"--threads", "2147483648"},
        {"--threads", "-2147483649"},
        {"--threads", "99999999999999999999"},
        {"--threads", ""},
        {"--threads", "1.5"},
        {"--format", "JSON"},
        {"-m", "a", "-m", "b"},
        {"--cpu", "--cpu"},
        {"--cpu=true"},
        {"transcribe", "-m", "a", "-a", "b", "--cpu"},
        {"transcribe", "-m", "a", "-a", "b", "--version"},
        {"transcribe", "-m", "a", "-a", "b", "--threshold", "abc"},
        {"transcribe", "-m", "a", "-a", "b", "--threshold", "0x1p3"},
        {"transcribe", "-m", "a", "-a", "b", "--threshold", "1e"},
        {"transcribe", "-m", "a"},
        {"server"},
        {"server", "-m", "x", "--language", "de"},
        {"aec", "--mic", "a", "--reference", "b", "-o", "c", "--auto-skip"},
        {"aec", "--mic", "a", "--reference", "b", "-o", "c", "--auto-skip", "yes"},
        {"aec", "--mic", "a", "--reference", "b", "-o", "c", "--auto-skip=TRUE"},
        {"aec", "--mic", "a", "--reference", "b", "-o", "c", "--initial-delay-ms", "4294967296"},
        {"aec", "--mic", "a", "--reference", "b", "-o", "c", "--initial-delay-ms", "-1"},
        {"diarize", "-a", "x"},
        {"list-devices", "--output", "x"},
        {"list-gpus", "x"},
        {"bogus"},
        {"help", "bogus"},
        {"--", "transcribe"},
    };
    // The last word is streamed into each failure message, so a failing entry can be identified
    // without an index.
    for (const auto& words : cases) {
        auto parsed = parse(words);
        auto* exit = std::get_if<cli::Exit>(&parsed);
        // ASSERT stops this test at the first case that parsed successfully, because exit would be
        // null below.
        ASSERT_NE(exit, nullptr) << words.back();
        EXPECT_EQ(exit->kind, cli::ExitKind::UsageError) << words.back();
    }
}

// Help and version requests end the parse with their own exit kinds, even after other options or
// inside a subcommand.
TEST(Args, HelpAndVersionEndTheParse) {
    const std::vector<std::pair<std::vector<std::string>, cli::ExitKind>> cases = {
        {{"--version"}, cli::ExitKind::Version},
        {{"-V"}, cli::ExitKind::Version},
        {{"-h"}, cli::ExitKind::Help},
        {{"--cpu", "--help"}, cli::ExitKind::Help},
        {{"help"}, cli::ExitKind::Help},
        {{"help", "aec"}, cli::ExitKind::Help},
        {{"transcribe", "-h"}, cli::ExitKind::Help},  // before the missing options count
    };
    for (const auto& [words, kind] : cases) {
        auto parsed = parse(words);
        auto* exit = std::get_if<cli::Exit>(&parsed);
        ASSERT_NE(exit, nullptr) << words.back();
        EXPECT_EQ(exit->kind, kind) << words.back();
    }
}

// With only the required -m and -a, transcribe fills in its own defaults. Its format defaults to
// Json, unlike the top-level Text.
TEST(Args, TranscribeDefaults) {
    auto t = command_of<commands::Transcribe>({"transcribe", "-m", "model.bin", "-a", "a.wav"});
    EXPECT_EQ(t.model, std::filesystem::path("model.bin"));
    EXPECT_EQ(t.audio, std::filesystem::path("a.wav"));
    EXPECT_FALSE(t.segment_model || t.embedding_model || t.vad_model);
    EXPECT_FALSE(t.language || t.threads || t.max_speakers);
    // Exact float equality holds here because the parser and the literal produce the same float.
    EXPECT_EQ(t.threshold, 0.5f);
    EXPECT_EQ(t.min_duration_on, 0.2f);
    EXPECT_EQ(t.min_duration_off, 0.5f);
    EXPECT_EQ(t.format, OutputFormat::Json);
    EXPECT_EQ(t.diarization_provider, "cpu");
    EXPECT_FALSE(t.translate || t.verbose || t.timing);
}

// Builds "--threshold=<text>" for each spelling and reads back the parsed float.
TEST(Args, FloatValues) {
    auto threshold = [](std::string text) {
        return command_of<commands::Transcribe>(
                   {"transcribe", "-m", "m", "-a", "a", "--threshold=" + text})
            .threshold;
    };
    // The accepted forms include an exponent, a bare leading or trailing dot and an explicit sign.
    // "1e40" overflows float to +infinity rather than being rejected. Infinity and NaN are also
    // accepted under the spellings shown, while "0x1p3" and "1e" fail in the usage-error table.
    EXPECT_EQ(threshold("1e-1"), 0.1f);
    EXPECT_EQ(threshold(".5"), 0.5f);
    EXPECT_EQ(threshold("5."), 5.0f);
    EXPECT_EQ(threshold("+2E1"), 20.0f);
    EXPECT_EQ(threshold("-0.25"), -0.25f);
    EXPECT_EQ(threshold("1e40"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(threshold("-Infinity"), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(threshold("inf"), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(threshold("NaN")));
}

// The same option names before and after the subcommand name fill separate fields. Here top-level
// -m and --verbose go to Args, while the later -m, --verbose and --format go only to Transcribe.
TEST(Args, TopLevelAndSubcommandKeepTheirOwnValues) {
    Args a = parse_ok({"-m", "top.bin", "--verbose", "transcribe", "-m", "sub.bin", "-a", "x.wav",
                       "--verbose", "--format", "srt"});
    EXPECT_EQ(a.model, std::filesystem::path("top.bin"));
    // The top-level format stays at its Text default, because "--format srt" came after the
    // subcommand.
    EXPECT_EQ(a.format, OutputFormat::Text);
    ASSERT_TRUE(a.command);
    const auto& t = std::get<commands::Transcribe>(*a.command);
    EXPECT_EQ(t.model, std::filesystem::path("sub.bin"));
    EXPECT_EQ(t.format, OutputFormat::Srt);
    EXPECT_TRUE(t.verbose);
}

// Checks record, aec, diarize, server and the device listings, each at its defaults and with
// values set.
TEST(Args, RecordAecDiarizeServer) {
    auto r = command_of<commands::Record>({"record"});
    EXPECT_FALSE(r.output || r.device);
    EXPECT_EQ(r.device_type, "microphone");
    // The device name keeps its spaces and quotes exactly as given in the word.
    r = command_of<commands::Record>(
        {"record", "-o", "x.ogg", "-d", "Odd \"Q\"", "--device-type", "system"});
    EXPECT_EQ(r.output, std::filesystem::path("x.ogg"));
    EXPECT_EQ(r.device, "Odd \"Q\"");
    EXPECT_EQ(r.device_type, "system");

    // These are the three options aec requires. The lambda below appends extras to a copy, so
    // every call starts from the same base.
    const std::vector<std::string> aec = {"aec",   "--mic", "m.wav", "--reference",
                                          "r.wav", "-o",    "o.wav"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> words = aec;
        words.insert(words.end(), extra.begin(), extra.end());
        return command_of<commands::Aec>(words);
    };
    auto plain = with({});
    EXPECT_EQ(plain.mic, std::filesystem::path("m.wav"));
    EXPECT_EQ(plain.reference, std::filesystem::path("r.wav"));
    EXPECT_EQ(plain.output, std::filesystem::path("o.wav"));
    EXPECT_EQ(plain.initial_delay_ms, 0u);
    EXPECT_FALSE(plain.auto_skip);
    // --auto-skip accepts only "true" or "false", written either with "=" or as the next word.
    EXPECT_TRUE(with({"--auto-skip=true"}).auto_skip);
    EXPECT_FALSE(with({"--auto-skip", "false"}).auto_skip);
    // initial_delay_ms accepts the full uint32 range. 4294967296 and -1 fail in the usage-error
    // table.
    EXPECT_EQ(with({"--initial-delay-ms", "4294967295"}).initial_delay_ms, 4294967295u);

    // diarize accepts a negative --max-speakers and a provider name other than the cpu default.
    // Its threshold keeps the 0.5 default.
    auto d = command_of<commands::Diarize>({"diarize", "-a", "a.wav", "--segment-model", "s.onnx",
                                            "--embedding-model", "e.onnx", "--max-speakers", "-1",
                                            "--diarization-provider", "vulkan"});
    EXPECT_EQ(d.segment_model, std::filesystem::path("s.onnx"));
    EXPECT_EQ(d.embedding_model, std::filesystem::path("e.onnx"));
    EXPECT_EQ(d.max_speakers, -1);
    EXPECT_EQ(d.threshold, 0.5f);
    EXPECT_EQ(d.diarization_provider, "vulkan");

    EXPECT_EQ(command_of<commands::Server>({"server", "--model", "s.bin"}).model,
              std::filesystem::path("s.bin"));
    // For the device listings, the only check is that the subcommand parses to the expected
    // alternative.
    command_of<commands::ListDevices>({"list-devices"});
    command_of<commands::ListGpus>({"list-gpus"});
}

// Default values are rendered at the shortest length, so the float 0.2f prints as "0.2" rather
// than its longer exact decimal.
TEST(Args, DefaultTextsAreTheShortestRendering) {
    EXPECT_EQ(cli_default_values(DefaultCell::TranscribeThreshold), "0.5");
    EXPECT_EQ(cli_default_values(DefaultCell::TranscribeMinDurationOn), "0.2");
    EXPECT_EQ(cli_default_values(DefaultCell::DiarizeMinDurationOff), "0.5");
    EXPECT_EQ(cli_default_values(DefaultCell::AecInitialDelayMs), "0");
    EXPECT_EQ(cli_default_values(DefaultCell::AecAutoSkip), "false");
}

// build_run_args must replace command, model, audio and server with its own arguments and copy
// every other field from the parsed Args.
TEST(Args, BuildRunArgsCopiesAllButModelAudioServerAndCommand) {
    Args a = parse_ok({"-l", "de", "--threads", "3", "--translate", "-f", "json", "record"});
    // A copy is kept so the test can show that the input Args comes through unchanged, with its
    // record command intact.
    Args before = a;
    // The model path, no audio and server = true are passed in, so the result differs from the
    // input in exactly those fields plus the dropped command.
    Args run = build_run_args(a, std::filesystem::path("m.bin"), std::nullopt, true);
    EXPECT_FALSE(run.command);
    EXPECT_EQ(run.model, std::filesystem::path("m.bin"));
    EXPECT_FALSE(run.audio);
    EXPECT_TRUE(run.server);
    EXPECT_EQ(run.language, "de");
    EXPECT_EQ(run.threads, 3);
    EXPECT_TRUE(run.translate);
    EXPECT_EQ(run.format, OutputFormat::Json);
    ASSERT_TRUE(a.command);
    EXPECT_TRUE(std::holds_alternative<commands::Record>(*a.command));
    EXPECT_EQ(a.model, before.model);
    EXPECT_FALSE(a.server);
}

// Each case gives the expected GPU mode and the gpu_device the parser stored.
TEST(Args, ComputeDeviceChoice) {
    struct Case {
        std::vector<std::string> words;
        GpuMode::Kind kind;
        int32_t device;
    } cases[] = {
        {{}, GpuMode::Kind::Auto, 0},
        {{"--gpu-device", "3"}, GpuMode::Kind::Auto, 3},
        {{"--gpu", "--gpu-device", "1"}, GpuMode::Kind::ForceGpu, 1},
        {{"--cpu", "--gpu", "--gpu-device", "1", "transcribe", "-m", "m", "-a", "a"},
         GpuMode::Kind::ForceCpu,
         1},
    };
    for (const auto& c : cases) {
        Args a = parse_ok(c.words);
        GpuMode mode = select_gpu_mode(a);
        EXPECT_EQ(mode.kind, c.kind);
        EXPECT_EQ(a.gpu_device, c.device);
        // The mode's device is checked only under ForceGpu, because the other cases make no
        // expectation about it.
        if (c.kind == GpuMode::Kind::ForceGpu) {
            EXPECT_EQ(mode.device, c.device);
        }
    }
}

// Each row gives the words and the expected log level and watchdog set.
TEST(Args, LogLevelAndWatchdogsFollowTheMode) {
    struct Case {
        std::vector<std::string> words;
        Level level;
        bool stdin_watchdog, parent_watchdog;
    } cases[] = {
        {{}, Level::Info, false, false},
        {{"--server"}, Level::Warn, true, true},
        {{"--verbose", "--server"}, Level::Debug, true, true},
        {{"server", "-m", "m"}, Level::Warn, true, true},
        {{"--server", "record"}, Level::Warn, false, true},
        {{"record"}, Level::Info, false, true},
        {{"--server", "transcribe", "-m", "m", "-a", "a"}, Level::Warn, true, true},
        {{"transcribe", "-m", "m", "-a", "a", "--verbose"}, Level::Info, false, false},
        {{"-v", "transcribe", "-m", "m", "-a", "a"}, Level::Debug, false, false},
        {{"list-devices"}, Level::Info, false, false},
    };
    for (const auto& c : cases) {
        Args a = parse_ok(c.words);
        EXPECT_EQ(log_level_for(a), c.level);
        WatchdogSet set = watchdogs_for(a);
        EXPECT_EQ(set.stdin_watchdog, c.stdin_watchdog);
        EXPECT_EQ(set.parent_pid_watchdog, c.parent_watchdog);
    }
}
