// How many threads the system lets the process run at once, found by starting them.
// Limits such as the parent's RLIMIT_NPROC count every task of the user, so only a start
// tells; libraries that cannot survive a failed start (libgomp ends the process, and
// whisper.cpp's spectrogram workers cannot unwind one) get a count that has just started.
#pragma once

struct ThreadProbe {
    unsigned threads = 1;  // how many ran at once, the caller's thread among them
    int error = 0;         // errno of the start that failed; 0 when all that were asked ran
};

// Starts `wanted` - 1 threads and holds them all alive until the last has started or one
// fails to start, then ends them. A start can still fail afterwards if other tasks of the
// user take the room in between.
ThreadProbe probe_threads(unsigned wanted);
