// How long ggml's CPU threads spin before they sleep. They wait for each other in
// OpenMP barriers after every graph node, and between graphs in libgomp's thread pool;
// libgomp's default spins for milliseconds first. Beside busy processes the spinning
// threads burn the time slices that the thread they wait for needs, and a transcription
// takes many times as long. libgomp reads its setting once, in its initialiser, before
// `main` runs (and libc's own initialiser undoes any earlier change of the environment),
// so the only way to give it to this process is a new start with the setting in place.
#pragma once

#include <string_view>

// The spin count a start gets when its environment names none: about a thirtieth of a
// millisecond of spinning. Long enough that the threads of a quiet machine, which reach
// each barrier within microseconds of each other, do not sleep; short enough that a
// thread that lost its CPU to another process is not waited for by spinning.
inline constexpr std::string_view kOpenmpSpinCount = "3000";

// When the environment names neither GOMP_SPINCOUNT nor OMP_WAIT_POLICY (a setting of
// the user or the parent, even an empty one, is kept as it is), replaces the process
// image by a new start of the same executable file, under the name it was started by,
// with the same arguments and GOMP_SPINCOUNT added; the process id, its name,
// descriptors and signal state stay. Returns only when nothing is to be done or the
// new start fails, with the environment as it was; the process then goes on with
// libgomp's default. Call first thing in `main`, before any thread starts or anything
// is read.
void start_again_with_bounded_openmp_spin(char** argv);
