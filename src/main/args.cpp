/*
 * Defines the program's command line and turns a parse of it into typed records. Small builders
 * assemble option declarations, which are grouped per subcommand, and the top-level options are
 * added beside those subcommands. parse_args hands the finished definition to cli::parse, then
 * reads the top-level matches into Args and any subcommand's matches into one Commands alternative
 * through a Reader, which remembers the first required id that came back empty. Defaults held as
 * typed constants are rendered to text once, on first use, through cli_default_values, so each
 * option's default text is derived from a single typed value.
 */
#include "main/args.h"

#include <array>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "base/crash.h"
#include "base/text.h"

namespace {

using cli::CommandDef;
using cli::OptionDef;
using cli::ValueKind;

// The formats each transcribing command offers, in the order its help lists them; its
// mode has a writer for each.
constexpr std::array kTopLevelFormats = {OutputFormat::Text, OutputFormat::Json, OutputFormat::Srt};
// The same array goes to format_option when the option is declared and to Reader::format when it
// is read, so the parser's choices and the names the Reader maps back to formats always match.
constexpr std::array kTranscribeFormats = {OutputFormat::Text, OutputFormat::Json,
                                           OutputFormat::Srt};

// The typed value behind each default cell, in the order of DefaultCell.
struct TypedDefault {
    DefaultCell cell;
    // A float alternative is rendered with float_text and any other with fmt's default formatting,
    // so uint32_t{0} gives "0" and false gives "false".
    std::variant<float, uint32_t, bool> value;
};
// Indexed by the numeric value of DefaultCell; the static_assert below rejects any reordering, gap
// or missing entry at compile time.
constexpr std::array kTypedDefaults = {
    TypedDefault{DefaultCell::TranscribeThreshold, kDefaultClusteringThreshold},
    TypedDefault{DefaultCell::TranscribeMinDurationOn, kDefaultMinDurationOn},
    TypedDefault{DefaultCell::TranscribeMinDurationOff, kDefaultMinDurationOff},
    TypedDefault{DefaultCell::AecInitialDelayMs, uint32_t{0}},
    TypedDefault{DefaultCell::AecAutoSkip, false},
    TypedDefault{DefaultCell::DiarizeThreshold, kDefaultClusteringThreshold},
    TypedDefault{DefaultCell::DiarizeMinDurationOn, kDefaultMinDurationOn},
    TypedDefault{DefaultCell::DiarizeMinDurationOff, kDefaultMinDurationOff},
};

// True only when the table has exactly Count entries and entry i names cell i, which is what lets
// cli_default_values index kTypedDefaults directly by a cell's value.
constexpr bool names_every_cell_in_order() {
    if (kTypedDefaults.size() != static_cast<size_t>(DefaultCell::Count)) return false;
    for (size_t i = 0; i < kTypedDefaults.size(); ++i) {
        if (static_cast<size_t>(kTypedDefaults[i].cell) != i) return false;
    }
    return true;
}
static_assert(names_every_cell_in_order(), "kTypedDefaults lists each DefaultCell once, in order");

// Option declarations, read like the tables they come from.
OptionDef value(std::string id, char short_name, std::string long_name, ValueKind kind,
                std::string help) {
    // The value placeholder shown in help is the long name upper-cased, with dashes turned into
    // underscores: "min-duration-on" becomes "MIN_DURATION_ON".
    std::string value_name = long_name;
    // The cast to unsigned char keeps std::toupper within its defined domain for bytes above 127.
    for (char& c : value_name)
        c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Fields not named here, such as required, default_text and possible_values, keep their member
    // defaults.
    return {.id = std::move(id),
            .short_name = short_name,
            .long_name = std::move(long_name),
            .value_name = std::move(value_name),
            .kind = kind,
            .help = std::move(help)};
}

// Takes and returns the option by value so the builders nest, as in required(value(...)) or
// with_default(value(...), text).
OptionDef required(OptionDef opt) {
    opt.required = true;
    return opt;
}

OptionDef with_default(OptionDef opt, std::string text) {
    opt.default_text = std::move(text);
    return opt;
}

// Flags are read with get<bool>, so a flag that the matches do not carry would be reported as a
// missing required argument.
OptionDef flag(std::string id, char short_name, std::string long_name, std::string help) {
    return {.id = std::move(id),
            .short_name = short_name,
            .long_name = std::move(long_name),
            .kind = ValueKind::Flag,
            .help = std::move(help)};
}

// Choices are listed in the order of offered, and the default text is taken from
// output_format_value so it always equals a choice's name; transcribe passes Json and so gets the
// default "json".
OptionDef format_option(std::span<const OutputFormat> offered, OutputFormat default_format) {
    OptionDef opt = value("format", 'f', "format", ValueKind::Choice, "Output format");
    for (OutputFormat f : offered) opt.possible_values.push_back(output_format_value(f));
    return with_default(std::move(opt), output_format_value(default_format).name);
}

constexpr const char* kVadModelHelp =
    "Path to Silero VAD model (e.g. ggml-silero-v5.1.2.bin). When set, audio is pre-filtered "
    "through VAD before being fed to whisper, which avoids a known whisper.cpp failure on long "
    "audio where transcription stops emitting text or starts looping after about 30-50 minutes "
    "of continuous input (reported repeatedly in the whisper.cpp issue tracker). Strongly "
    "recommended for any audio longer than 30 minutes";

constexpr const char* kInitialDelayHelp =
    "Initial delay estimate between render and capture, in milliseconds. The pipeline keeps "
    "adapting after this, so the exact value isn't critical, but a value close to the real "
    "loopback round-trip helps the filter converge faster. 116 ms is the WebRTC reference "
    "default; try 0 if mic+system come from the same client clock (Tarvik case)";

constexpr const char* kAutoSkipHelp =
    "Skip AEC entirely when no acoustic echo is detected in the first few seconds (cheap NCC "
    "probe between mic and reference). Default OFF — calibration showed NCC doesn't discriminate "
    "echo vs no-echo well enough on real recordings (margin too narrow for a robust threshold), "
    "and the no-echo regression test confirmed AEC with 1s silence pre-roll doesn't degrade "
    "clean mic audio. Kept as an escape hatch (`--auto-skip=true`) for future experimentation";

// The diarization options that `transcribe` and `diarize` share, after the models.
void add_diarization_tuning(std::vector<OptionDef>& options, DefaultCell threshold,
                            DefaultCell min_on, DefaultCell min_off) {
    // The three cells let transcribe and diarize keep separate default texts, although both cells
    // currently render the same constants; max-speakers has no default and is read as optional.
    options.push_back(value("max_speakers", 0, "max-speakers", ValueKind::I32,
                            "Maximum number of speakers (optional override)"));
    options.push_back(with_default(
        value("threshold", 0, "threshold", ValueKind::F32, "Clustering threshold (default: 0.5)"),
        cli_default_values(threshold)));
    options.push_back(with_default(value("min_duration_on", 0, "min-duration-on", ValueKind::F32,
                                         "Minimum duration of speech (seconds, default: 0.2)"),
                                   cli_default_values(min_on)));
    options.push_back(with_default(value("min_duration_off", 0, "min-duration-off", ValueKind::F32,
                                         "Minimum duration of silence (seconds, default: 0.5)"),
                                   cli_default_values(min_off)));
}

// Both transcribe and diarize read this with get, which reports the id as missing whenever the
// parse delivers no value for it.
OptionDef diarization_provider_option() {
    return with_default(value("diarization_provider", 0, "diarization-provider", ValueKind::Text,
                              "Diarization provider (cpu, cuda, coreml, vulkan)"),
                        kDefaultDiarizationProvider);
}

CommandDef transcribe_command() {
    CommandDef cmd{.name = "transcribe",
                   .about = "Transcribe an audio file with speaker diarization"};
    auto& o = cmd.options;
    o.push_back(required(
        value("model", 'm', "model", ValueKind::Path, "Path to the GGML Whisper model file")));
    o.push_back(required(value("audio", 'a', "audio", ValueKind::Path, "Path to the audio file")));
    // Neither diarization model is required, and nothing here demands that both be given together.
    o.push_back(value("segment_model", 0, "segment-model", ValueKind::Path,
                      "Path to diarization segmentation model (.onnx). Omit to skip diarization"));
    o.push_back(value("embedding_model", 0, "embedding-model", ValueKind::Path,
                      "Path to diarization embedding model (.onnx). Omit to skip diarization"));
    add_diarization_tuning(o, DefaultCell::TranscribeThreshold,
                           DefaultCell::TranscribeMinDurationOn,
                           DefaultCell::TranscribeMinDurationOff);
    o.push_back(
        value("language", 'l', "language", ValueKind::Text, "Language to use for transcription"));
    o.push_back(flag("translate", 0, "translate", "Translate to English"));
    o.push_back(value("threads", 0, "threads", ValueKind::I32, "Number of threads"));
    // Transcribe defaults to Json, while the top level defaults to Text.
    o.push_back(format_option(kTranscribeFormats, OutputFormat::Json));
    o.push_back(flag("verbose", 'v', "verbose", "Verbose output"));
    o.push_back(flag("timing", 0, "timing", "Show timing"));
    o.push_back(diarization_provider_option());
    o.push_back(value("vad_model", 0, "vad-model", ValueKind::Path, kVadModelHelp));
    return cmd;
}

CommandDef server_command() {
    CommandDef cmd{.name = "server", .about = "Run in server mode"};
    cmd.options.push_back(
        required(value("model", 'm', "model", ValueKind::Path, "Path to the GGML model file")));
    return cmd;
}

CommandDef record_command() {
    CommandDef cmd{.name = "record", .about = "Record audio to OGG/Vorbis"};
    auto& o = cmd.options;
    o.push_back(
        value("output", 'o', "output", ValueKind::Path, "Output file path (e.g. recording.ogg)"));
    o.push_back(value("device", 'd', "device", ValueKind::Text,
                      "Input device ID (use 'list-devices' to see available)"));
    // device_type is read with get, so when the option is omitted the value must come from this
    // "microphone" default.
    o.push_back(with_default(value("device_type", 0, "device-type", ValueKind::Text,
                                   "Device type: \"microphone\" or \"system\""),
                             "microphone"));
    return cmd;
}

CommandDef aec_command() {
    CommandDef cmd{.name = "aec",
                   .about =
                       "Acoustic echo cancellation (POC) — clean the mic capture using the "
                       "simultaneous system audio as the far-end reference. Reads two 16 kHz "
                       "mono OGGs/WAVs, writes a cleaned 16 kHz mono WAV"};
    auto& o = cmd.options;
    o.push_back(
        required(value("mic", 0, "mic", ValueKind::Path, "Path to the mic capture (near-end)")));
    o.push_back(required(value("reference", 0, "reference", ValueKind::Path,
                               "Path to the system audio that was playing during the recording "
                               "(far-end / render signal)")));
    o.push_back(
        required(value("output", 'o', "output", ValueKind::Path, "Path to write the cleaned WAV")));
    // The U32 kind matches the uint32_t held in the AecInitialDelayMs cell, so the rendered
    // default "0" converts back to a U32.
    o.push_back(with_default(
        value("initial_delay_ms", 0, "initial-delay-ms", ValueKind::U32, kInitialDelayHelp),
        cli_default_values(DefaultCell::AecInitialDelayMs)));
    // A Bool value option rather than a flag, so it takes an explicit value; its default text
    // "false" comes from the AecAutoSkip cell.
    o.push_back(with_default(value("auto_skip", 0, "auto-skip", ValueKind::Bool, kAutoSkipHelp),
                             cli_default_values(DefaultCell::AecAutoSkip)));
    return cmd;
}

CommandDef diarize_command() {
    CommandDef cmd{.name = "diarize", .about = "Perform speaker diarization on audio file"};
    auto& o = cmd.options;
    o.push_back(required(value("audio", 'a', "audio", ValueKind::Path, "Path to the audio file")));
    // Unlike in transcribe, both diarization models are required here.
    o.push_back(required(value("segment_model", 0, "segment-model", ValueKind::Path,
                               "Path to segmentation model (.onnx)")));
    o.push_back(required(value("embedding_model", 0, "embedding-model", ValueKind::Path,
                               "Path to embedding model (.onnx)")));
    add_diarization_tuning(o, DefaultCell::DiarizeThreshold, DefaultCell::DiarizeMinDurationOn,
                           DefaultCell::DiarizeMinDurationOff);
    o.push_back(diarization_provider_option());
    return cmd;
}

// Reads typed values by id; the first one that the record needs but the parse did
// not deliver is remembered as the conversion error.
class Reader {
  public:
    // Holds only a reference, so the Matches must outlive the Reader, as they do in parse_args.
    explicit Reader(const cli::Matches& matches) : matches_(matches) {}

    template <class T>
    std::optional<T> optional(std::string_view id) {
        // A null pointer means the parse delivered nothing for this id.
        const cli::Value* v = matches_.value_of(id);
        if (v == nullptr) return std::nullopt;
        // Paths arrive as strings in the parsed value and are converted here.
        if constexpr (std::is_same_v<T, std::filesystem::path>) {
            return std::filesystem::path(typed<std::string>(*v, id));
        } else {
            return typed<T>(*v, id);
        }
    }

    template <class T>
    T get(std::string_view id) {
        // An absent value becomes T{} and its id is noted, so a whole record can be built in one
        // expression and checked afterwards through missing().
        return required(id, optional<T>(id));
    }

    // The "format" value, one of the formats its command offered to the parser.
    OutputFormat format(std::span<const OutputFormat> offered) {
        std::optional<OutputFormat> chosen;
        if (auto name = optional<std::string>("format")) {
            for (OutputFormat f : offered) {
                if (output_format_value(f).name == *name) chosen = f;
            }
            // A name that no offered format carries points to a mismatch between the definition
            // and the parse, not to user input, so it panics.
            if (!chosen) panic(fmt::format("unknown output format '{}'", *name));
        }
        // With no "format" value at all, "format" is recorded as missing and OutputFormat{} is
        // returned, which is Text.
        return required("format", chosen);
    }

    const std::optional<std::string>& missing() const { return missing_; }

  private:
    const cli::Matches& matches_;
    std::optional<std::string> missing_;

    template <class T>
    T required(std::string_view id, std::optional<T> v) {
        if (v) return *std::move(v);
        // Only the first missing id is kept. Designated initializers are evaluated left to right,
        // so the error names the earliest required field in the record.
        if (!missing_) missing_ = std::string(id);
        // The T{} placeholder is never used, because parse_args returns an error whenever
        // missing() is set.
        return T{};
    }

    template <class T>
    static const T& typed(const cli::Value& v, std::string_view id) {
        // std::get_if checks the alternative without throwing; a wrong type means the option's
        // declared kind and the requested T disagree, and that panics.
        if (const T* t = std::get_if<T>(&v)) return *t;
        panic(fmt::format("the parsed value of '{}' has an unexpected type", id));
    }
};

// Maps the subcommand's name to its record. A name missing from this list gives nullopt, which
// parse_args turns into a usage error.
std::optional<Commands> convert_command(const cli::Matches& m, Reader& r) {
    using std::filesystem::path;
    if (m.command == "transcribe") {
        return commands::Transcribe{
            .model = r.get<path>("model"),
            .audio = r.get<path>("audio"),
            .segment_model = r.optional<path>("segment_model"),
            .embedding_model = r.optional<path>("embedding_model"),
            .max_speakers = r.optional<int32_t>("max_speakers"),
            .threshold = r.get<float>("threshold"),
            .min_duration_on = r.get<float>("min_duration_on"),
            .min_duration_off = r.get<float>("min_duration_off"),
            .language = r.optional<std::string>("language"),
            .translate = r.get<bool>("translate"),
            .threads = r.optional<int32_t>("threads"),
            .format = r.format(kTranscribeFormats),
            .verbose = r.get<bool>("verbose"),
            .timing = r.get<bool>("timing"),
            .diarization_provider = r.get<std::string>("diarization_provider"),
            .vad_model = r.optional<path>("vad_model"),
        };
    }
    if (m.command == "server") return commands::Server{.model = r.get<path>("model")};
    if (m.command == "record") {
        return commands::Record{.output = r.optional<path>("output"),
                                .device = r.optional<std::string>("device"),
                                .device_type = r.get<std::string>("device_type")};
    }
    if (m.command == "aec") {
        return commands::Aec{.mic = r.get<path>("mic"),
                             .reference = r.get<path>("reference"),
                             .output = r.get<path>("output"),
                             .initial_delay_ms = r.get<uint32_t>("initial_delay_ms"),
                             .auto_skip = r.get<bool>("auto_skip")};
    }
    // These two subcommands carry no options, so nothing can be missing.
    if (m.command == "list-devices") return commands::ListDevices{};
    if (m.command == "list-gpus") return commands::ListGpus{};
    if (m.command == "diarize") {
        return commands::Diarize{
            .audio = r.get<path>("audio"),
            .segment_model = r.get<path>("segment_model"),
            .embedding_model = r.get<path>("embedding_model"),
            .max_speakers = r.optional<int32_t>("max_speakers"),
            .threshold = r.get<float>("threshold"),
            .min_duration_on = r.get<float>("min_duration_on"),
            .min_duration_off = r.get<float>("min_duration_off"),
            .diarization_provider = r.get<std::string>("diarization_provider")};
    }
    return std::nullopt;
}

}  // namespace

const std::string& cli_default_values(DefaultCell cell) {
    // Each cell has its own once_flag, so first calls on different cells render independently
    // while concurrent callers of the same cell wait for a single rendering.
    static std::array<std::once_flag, kTypedDefaults.size()> once;
    // Function-local statics, so the returned reference stays valid for the rest of the process.
    static std::array<std::string, kTypedDefaults.size()> cells;
    const auto i = static_cast<size_t>(cell);
    // Count, or any value cast past the end of the table, is rejected before indexing.
    if (i >= kTypedDefaults.size()) panic("no such default cell");
    std::call_once(once[i], [i] {
        cells[i] = std::visit(
            [](auto typed) {
                if constexpr (std::is_same_v<decltype(typed), float>) {
                    return float_text(typed);
                } else {
                    return fmt::format("{}", typed);
                }
            },
            kTypedDefaults[i].value);
    });
    return cells[i];
}

cli::PossibleValue output_format_value(OutputFormat format) {
    switch (format) {
        case OutputFormat::Text:
            return {"text", "Human-readable text output"};
        case OutputFormat::Json:
            return {"json", "JSON output"};
        case OutputFormat::Srt:
            return {"srt", "SRT subtitle format"};
    }
    // Every case returns, so this panic is reached only by a value outside the three enumerators,
    // such as one cast from a raw uint8_t.
    panic("unknown output format");
}

// Subcommands appear in help in the order they are pushed here; list-devices and list-gpus are
// declared inline because they take no options.
cli::CommandDef add_subcommands(cli::CommandDef command) {
    command.subcommands.push_back(transcribe_command());
    command.subcommands.push_back(server_command());
    command.subcommands.push_back(record_command());
    command.subcommands.push_back(aec_command());
    command.subcommands.push_back(
        {.name = "list-devices", .about = "List available input devices"});
    command.subcommands.push_back(
        {.name = "list-gpus",
         .about = "List Vulkan/GPU devices in JSON (meaningful only in builds that include the "
                  "Vulkan backend)"});
    command.subcommands.push_back(diarize_command());
    return command;
}

// parse_args, format_cli_error and the short help in cli_main each call this, so every call
// rebuilds the whole definition from scratch.
cli::CommandDef build_command(cli::CommandDef command) {
    command = add_subcommands(std::move(command));
    auto& o = command.options;
    o.push_back(
        value("model", 'm', "model", ValueKind::Path, "Path to the GGML model file (Legacy)"));
    o.push_back(value("audio", 'a', "audio", ValueKind::Path, "Path to the audio file (Legacy)"));
    o.push_back(flag("server", 0, "server", "Run in server mode (Legacy)"));
    o.push_back(value("language", 'l', "language", ValueKind::Text, "Language code"));
    o.push_back(flag("gpu", 0, "gpu", "Force GPU mode"));
    o.push_back(flag("cpu", 0, "cpu", "Force CPU mode"));
    // gpu_device is read with get<int32_t>, so this literal "0" default is what supplies it when
    // --gpu-device is omitted.
    o.push_back(
        with_default(value("gpu_device", 0, "gpu-device", ValueKind::I32, "GPU device ID"), "0"));
    o.push_back(flag("translate", 0, "translate", "Translate to English"));
    o.push_back(value("threads", 0, "threads", ValueKind::I32, "Number of threads"));
    o.push_back(format_option(kTopLevelFormats, OutputFormat::Text));
    o.push_back(flag("verbose", 'v', "verbose", "Verbose output"));
    o.push_back(flag("timing", 0, "timing", "Show timing"));
    command.about = "Tarvik local transcription engine (GPU-accelerated)";
    command.version = TARVIKD_VERSION;
    return command;
}

// Takes only the words after the program name; cli_main drops argv[0] before calling.
std::variant<Args, cli::Exit> parse_args(std::span<const std::string> args) {
    cli::ParseOutcome outcome = cli::parse(build_command({.name = "tarvikd"}), args);
    // Help, version and the parser's own usage errors are returned unchanged, before any
    // conversion.
    if (auto* exit = std::get_if<cli::Exit>(&outcome)) return std::move(*exit);
    const cli::Matches& m = std::get<cli::Matches>(outcome);

    Reader r(m);
    // The top-level record is read first, but its missing id is checked last, so a subcommand's
    // missing argument is reported ahead of a top-level one.
    Args parsed{
        .model = r.optional<std::filesystem::path>("model"),
        .audio = r.optional<std::filesystem::path>("audio"),
        .server = r.get<bool>("server"),
        .language = r.optional<std::string>("language"),
        .gpu = r.get<bool>("gpu"),
        .cpu = r.get<bool>("cpu"),
        .gpu_device = r.get<int32_t>("gpu_device"),
        .translate = r.get<bool>("translate"),
        .threads = r.optional<int32_t>("threads"),
        .format = r.format(kTopLevelFormats),
        .verbose = r.get<bool>("verbose"),
        .timing = r.get<bool>("timing"),
    };
    if (m.subcommand) {
        // The subcommand's matches get their own Reader, so their missing id is tracked apart from
        // the top level's.
        Reader sub(*m.subcommand);
        parsed.command = convert_command(*m.subcommand, sub);
        if (!parsed.command) {
            return format_cli_error(
                fmt::format("the subcommand '{}' wasn't recognized", m.subcommand->command));
        }
        if (sub.missing()) {
            return format_cli_error("the following required argument was not provided: " +
                                    *sub.missing());
        }
    }
    if (r.missing()) {
        return format_cli_error("the following required argument was not provided: " +
                                *r.missing());
    }
    return parsed;
}

// Rebuilds the definition so the message gets the parser's usage-error layout and its UsageError
// exit kind.
cli::Exit format_cli_error(std::string_view message) {
    return {cli::ExitKind::UsageError,
            cli::usage_error(build_command({.name = "tarvikd"}), message)};
}

Args build_run_args(const Args& args, std::optional<std::filesystem::path> model,
                    std::optional<std::filesystem::path> audio, bool server) {
    // Starts as a full copy of args. Clearing command keeps the copy from carrying the subcommand
    // on; the legacy path, for example, passes the top-level model and audio with server set to
    // false.
    Args run = args;
    run.command.reset();
    run.model = std::move(model);
    run.audio = std::move(audio);
    run.server = server;
    return run;
}

bool is_server_mode(const Args& args) {
    // cli_main uses this through log_level_for, which lowers the default log level to Warn in
    // server mode unless verbose is set.
    return args.server || (args.command && std::holds_alternative<commands::Server>(*args.command));
}
