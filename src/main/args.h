// The command line of tarvikd: its definition (top-level options and the seven
// subcommands with their help texts and defaults), the records that parsing
// produces (`Args`, `Commands`, `OutputFormat`) and the operations the entry point
// uses on them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "diarize/diarize.h"
#include "main/cli_parser.h"

enum class OutputFormat : uint8_t { Text = 0, Json = 1, Srt = 2 };

// The shortest speech and silence, in seconds, when none is given: the defaults of both
// subcommands that diarize (the diarizer's own are 0).
inline constexpr float kDefaultMinDurationOn = 0.2f;
inline constexpr float kDefaultMinDurationOff = 0.5f;

namespace commands {

struct Transcribe {
    std::filesystem::path model;
    std::filesystem::path audio;
    std::optional<std::filesystem::path> segment_model;
    std::optional<std::filesystem::path> embedding_model;
    std::optional<int32_t> max_speakers;
    float threshold = kDefaultClusteringThreshold;
    float min_duration_on = kDefaultMinDurationOn;
    float min_duration_off = kDefaultMinDurationOff;
    std::optional<std::string> language;
    bool translate = false;
    std::optional<int32_t> threads;
    OutputFormat format = OutputFormat::Json;
    bool verbose = false;
    bool timing = false;
    std::string diarization_provider = kDefaultDiarizationProvider;
    std::optional<std::filesystem::path> vad_model;
};

struct Server {
    std::filesystem::path model;
};

struct Record {
    std::optional<std::filesystem::path> output;
    std::optional<std::string> device;
    std::string device_type = "microphone";
};

struct Aec {
    std::filesystem::path mic;
    std::filesystem::path reference;
    std::filesystem::path output;
    uint32_t initial_delay_ms = 0;
    bool auto_skip = false;
};

struct ListDevices {};

struct ListGpus {};

struct Diarize {
    std::filesystem::path audio;
    std::filesystem::path segment_model;
    std::filesystem::path embedding_model;
    std::optional<int32_t> max_speakers;
    float threshold = kDefaultClusteringThreshold;
    float min_duration_on = kDefaultMinDurationOn;
    float min_duration_off = kDefaultMinDurationOff;
    std::string diarization_provider = kDefaultDiarizationProvider;
};

}  // namespace commands

using Commands =
    std::variant<commands::Transcribe, commands::Server, commands::Record, commands::Aec,
                 commands::ListDevices, commands::ListGpus, commands::Diarize>;

// The parsed top-level command line; also the run settings of the server and of the
// one-shot transcription. Copies are deep.
struct Args {
    std::optional<std::filesystem::path> model;
    std::optional<std::filesystem::path> audio;
    bool server = false;
    std::optional<std::string> language;
    bool gpu = false;
    bool cpu = false;
    int32_t gpu_device = 0;
    bool translate = false;
    std::optional<int32_t> threads;
    OutputFormat format = OutputFormat::Text;
    bool verbose = false;
    bool timing = false;
    std::optional<Commands> command;  // absent when no subcommand was given
};

// The default texts of the options whose defaults are typed values; each is
// rendered once, on first use, and kept for the life of the process. `Count` is no
// cell: it sizes the table of typed defaults, which must name every cell.
enum class DefaultCell : uint8_t {
    TranscribeThreshold,
    TranscribeMinDurationOn,
    TranscribeMinDurationOff,
    AecInitialDelayMs,
    AecAutoSkip,
    DiarizeThreshold,
    DiarizeMinDurationOn,
    DiarizeMinDurationOff,
    Count,
};
const std::string& cli_default_values(DefaultCell cell);

// The command-line name and value help of one format.
cli::PossibleValue output_format_value(OutputFormat format);

// The whole definition: top-level options, subcommands, about text and version.
cli::CommandDef build_command(cli::CommandDef command);
cli::CommandDef add_subcommands(cli::CommandDef command);

// Parses the arguments after the program name. An Exit means help, version or a
// usage error; its text is ready to print.
std::variant<Args, cli::Exit> parse_args(std::span<const std::string> args);

// A conversion error in the parser's usage-error layout.
cli::Exit format_cli_error(std::string_view message);

// A deep copy of args with the given model, audio and server flag, and no subcommand.
Args build_run_args(const Args& args, std::optional<std::filesystem::path> model,
                    std::optional<std::filesystem::path> audio, bool server);

// The `server` subcommand or the top-level --server flag, whatever subcommand runs.
bool is_server_mode(const Args& args);
