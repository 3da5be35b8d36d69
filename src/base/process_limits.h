// The stack a process inherits. A parent's small soft RLIMIT_STACK bounds the main
// thread's stack and, through glibc, sizes the stack of every thread started later:
// ONNX Runtime's matrix products and ggml's and whisper.cpp's frames then overrun it
// (SIGSEGV at 32 KiB).
#pragma once

// Raises a soft stack limit below the usual 8 MiB to 8 MiB (or to the hard limit, if that
// is lower), and makes 8 MiB the stack of the threads the process starts: a thread's
// stack is a mapping of its own, which the limit does not bound. A hard limit that small
// still bounds the main thread. The ffmpeg fallback's child inherits the raised limit,
// which it needs as much. Call before any thread starts.
void settle_inherited_stack();
