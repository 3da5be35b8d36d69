#include "main/cli_main.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "aec/aec_cmd.h"
#include "base/console.h"
#include "base/crash.h"
#include "base/fd_io.h"
#include "base/library_guard.h"
#include "main/cli_parser.h"
#include "main/diarize_mode.h"
#include "main/gpu_list.h"
#include "main/legacy_transcribe.h"
#include "main/transcribe_cmd.h"
#include "main/watchdog.h"
#include "record/capture.h"
#include "record/record.h"
#include "server/server.h"

namespace {

// The recorder and the echo canceller report failures of their own; the entry
// point keeps only the outermost message, located here.
Status outermost_only(Status result,
                      std::source_location location = std::source_location::current()) {
    if (result.ok()) return result;
    return Report(result.error().outermost(), location);
}

Status print_short_help() {
    cli::StyledText help =
        cli::help_page(build_command({.name = "tarvikd"}), cli::HelpLength::Short);
    if (int e = write_all(STDOUT_FILENO, help.render(cli::stream_wants_colors(STDOUT_FILENO)))) {
        return Report("failed to print the help").cause(system_error_text(e));
    }
    return {};
}

// The server runs with the top-level language, thread count and translate flag.
ServerSettings server_settings(const Args& args, std::filesystem::path model) {
    return ServerSettings{std::move(model), args.language, args.threads, args.translate};
}

// The dispatch, one row per subcommand.
Status run_command(const Args&, GpuMode mode, const commands::Transcribe& options) {
    return run_transcribe_mode(mode, options);
}

Status run_command(const Args& args, GpuMode mode, const commands::Server& server) {
    return run_server(server_settings(args, server.model), mode);
}

Status run_command(const Args&, GpuMode, const commands::Record& record) {
    return outermost_only(run_record(record.output, record.device, record.device_type));
}

Status run_command(const Args&, GpuMode, const commands::Aec& aec) {
    return outermost_only(
        run_aec(aec.mic, aec.reference, aec.output, aec.initial_delay_ms, aec.auto_skip));
}

Status run_command(const Args&, GpuMode, const commands::ListDevices&) {
    capture_list_devices();
    return {};
}

Status run_command(const Args&, GpuMode, const commands::ListGpus&) {
    return list_gpus();
}

Status run_command(const Args&, GpuMode, const commands::Diarize& options) {
    return run_diarize_mode(options);
}

// Without a subcommand the legacy flags decide, in this order.
Status run_legacy_flags(const Args& args, GpuMode mode) {
    if (args.server) {
        if (!args.model) return Report("Model required for server mode");
        return run_server(server_settings(args, *args.model), mode);
    }
    if (!args.audio) return print_short_help();
    if (!args.model) return Report("Model required for transcribe mode");
    return run_legacy_transcribe(build_run_args(args, args.model, args.audio, false), mode);
}

Status dispatch(const Args& args, GpuMode mode) {
    if (!args.command) return run_legacy_flags(args, mode);
    return std::visit([&](const auto& command) { return run_command(args, mode, command); },
                      *args.command);
}

}  // namespace

Level log_level_for(const Args& args) {
    if (args.verbose) return Level::Debug;
    if (is_server_mode(args)) return Level::Warn;
    return Level::Info;
}

void init_logging(const Args& args) {
    const char* no_color = std::getenv("NO_COLOR");
    bool colors = no_color == nullptr || *no_color == '\0';
    if (!install_logger(log_level_for(args), colors)) {
        panic("failed to set global default subscriber: a global subscriber is already installed");
    }
}

GpuMode select_gpu_mode(const Args& args) {
    if (args.cpu) return GpuMode::force_cpu();
    if (args.gpu) return GpuMode::force_gpu(args.gpu_device);
    return GpuMode::automatic();
}

Status cli_main(int argc, char** argv) {
    if (Status installed = install_error_reporting(); !installed) return installed;
    install_library_abort_report();

    std::vector<std::string> words(argv + 1, argv + argc);
    std::variant<Args, cli::Exit> parsed = parse_args(words);
    if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
        int e = cli::print_exit(*exit);
        // A usage error that cannot be shown still ends with its own status.
        if (exit->kind == cli::ExitKind::UsageError) std::exit(cli::exit_status(exit->kind));
        if (e != 0)
            return Report("failed to print the help or version").cause(system_error_text(e));
        return {};
    }
    const Args& args = std::get<Args>(parsed);
    // Before any thread starts, so that every thread inherits the mask: a stop signal
    // from here on stops the recording in order. A failure shows when run_record
    // blocks them again.
    if (args.command && std::holds_alternative<commands::Record>(*args.command)) {
        (void)block_stop_signals();
    }

    init_logging(args);
    spawn_watchdogs(args);
    GpuMode mode = select_gpu_mode(args);
    return dispatch(args, mode);
}
