// The engine's main logic: report handlers, command line, logging, watchdogs, the
// compute-device choice and the dispatch to exactly one mode.
#pragma once

#include "base/logging.h"
#include "base/report.h"
#include "main/args.h"
#include "transcribe/gpu_mode.h"

// Runs once on the main thread. Help and version return success; a usage error
// ends the process with status 2 before anything else has run.
Status cli_main(int argc, char** argv);

// "debug" with the top-level --verbose, else "warn" in server mode, else "info".
Level log_level_for(const Args& args);

// Installs the logging subscriber at the level of args; colours unless NO_COLOR
// is set and non-empty.
void init_logging(const Args& args);

// --cpu wins over --gpu; --gpu carries --gpu-device; otherwise Auto.
GpuMode select_gpu_mode(const Args& args);
