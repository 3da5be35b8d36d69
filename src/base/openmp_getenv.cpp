// The executable's own getenv, which every library of the process is bound to: the
// environment's values as libc gives them, and the bounded OpenMP spin for libgomp
// (see openmp_wait.h). Part of the executable alone, like the allocation functions.
#include <unistd.h>

#include <cstdlib>

#include "base/openmp_wait.h"

extern "C" char* getenv(const char* name) noexcept {
    // libc hands out its entries as writable strings; the one built-in value is
    // constant, and libgomp only reads it.
    return const_cast<char*>(environment_value(environ, name));
}
