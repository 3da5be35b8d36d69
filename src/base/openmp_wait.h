// How long ggml's CPU threads spin before they sleep. They wait for each other in
// OpenMP barriers after every graph node, and between graphs in libgomp's thread pool;
// libgomp's default spins for milliseconds first. Beside busy processes the spinning
// threads burn the time slices that the thread they wait for needs, and a transcription
// takes many times as long.
//
// libgomp reads its setting with getenv, once, in its initialiser, before `main` runs,
// and libc's own initialiser undoes any earlier change of the environment. The
// executable therefore defines getenv itself (openmp_getenv.cpp): the dynamic linker
// binds every library's getenv to the executable's definition, which answers from the
// environment as libc would, and gives libgomp the bounded spin when the environment
// names none. The environment itself is left as it is, so child processes inherit it
// unchanged.
#pragma once

// The spin count libgomp gets when the environment names none: about a thirtieth of a
// millisecond of spinning. Long enough that the threads of a quiet machine, which reach
// each barrier within microseconds of each other, do not sleep; short enough that a
// thread that lost its CPU to another process is not waited for by spinning.
inline constexpr char kOpenmpSpinCount[] = "3000";

// NAME's value in ENV (a null-terminated array of "NAME=value" entries), found as
// getenv finds it; null when ENV does not name it. GOMP_SPINCOUNT reads
// kOpenmpSpinCount when ENV names neither it nor OMP_WAIT_POLICY: a setting of the user
// or the parent, even an empty one, is kept as it is.
const char* environment_value(char* const* env, const char* name);
