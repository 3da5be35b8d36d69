#include "base/openmp_wait.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

void start_again_with_bounded_openmp_spin(char** argv) {
    if (std::getenv("GOMP_SPINCOUNT") != nullptr || std::getenv("OMP_WAIT_POLICY") != nullptr) {
        return;
    }
    if (argv == nullptr || argv[0] == nullptr) return;
    if (::setenv("GOMP_SPINCOUNT", std::string(kOpenmpSpinCount).c_str(), 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    ::unsetenv("GOMP_SPINCOUNT");
}
