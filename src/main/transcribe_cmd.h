// The `transcribe` command: loads the Whisper model and the audio, transcribes the whole
// file in one call or in voice-activity-gated chunks, reports and filters repeated
// segments, attributes segments to speakers when both diarization models are given,
// and writes the transcript to stdout as text, SRT or JSON. Banners, progress and
// summaries go to stderr. The texts of the outputs and the progress are made by
// transcribe_output.
#pragma once

#include "base/report.h"
#include "main/args.h"
#include "transcribe/gpu_mode.h"

// Runs the command on the calling (main) thread.
Status run_transcribe_mode(GpuMode mode, const commands::Transcribe& options);
