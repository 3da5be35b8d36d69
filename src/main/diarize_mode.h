// The `diarize` subcommand: speaker turns of one audio file, without transcription,
// printed as pretty JSON on stdout; banner, progress and timings go to stderr.
#pragma once

#include <cstdint>

#include "base/report.h"
#include "main/args.h"

Status run_diarize_mode(const commands::Diarize& options);

// Progress of the diarizer as one "\rDiarization progress: {}%" update on stderr.
int32_t diarize_mode_progress_callback(int32_t processed, int32_t total);
