#include "base/openmp_wait.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool same_file(const char* path, const struct stat& running) {
    struct stat st {};
    return ::stat(path, &st) == 0 && st.st_dev == running.st_dev && st.st_ino == running.st_ino;
}

// The kernel names a process (its comm, what ps, top and pgrep show) after the file
// name it was started from, so /proc/self/exe would rename the engine "exe". The
// parent's own path (argv[0] when it holds a slash) keeps the name it gave; the
// resolved path keeps the executable's name; /proc/self/exe is the last resort, and
// the only one of the three that cannot name another file.
std::string path_to_start_again(const char* argv0) {
    const std::string self = "/proc/self/exe";
    struct stat running {};
    if (::stat(self.c_str(), &running) != 0) return self;
    if (std::strchr(argv0, '/') != nullptr && same_file(argv0, running)) return argv0;
    char resolved[PATH_MAX];
    const ssize_t n = ::readlink(self.c_str(), resolved, sizeof resolved - 1);
    if (n > 0) {
        resolved[n] = '\0';
        if (same_file(resolved, running)) return resolved;
    }
    return self;
}

}  // namespace

void start_again_with_bounded_openmp_spin(char** argv) {
    if (std::getenv("GOMP_SPINCOUNT") != nullptr || std::getenv("OMP_WAIT_POLICY") != nullptr) {
        return;
    }
    if (argv == nullptr || argv[0] == nullptr) return;
    const std::string path = path_to_start_again(argv[0]);
    if (::setenv("GOMP_SPINCOUNT", std::string(kOpenmpSpinCount).c_str(), 1) != 0) return;
    ::execv(path.c_str(), argv);
    ::unsetenv("GOMP_SPINCOUNT");
}
