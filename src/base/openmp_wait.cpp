/*
 * Finds a name in an environment array the way getenv does. It also supplies the bounded libgomp
 * spin count when GOMP_SPINCOUNT is asked for and neither it nor OMP_WAIT_POLICY is set.
 */
#include "base/openmp_wait.h"

#include <cstring>

namespace {

// As libc looks a name up: the first "NAME=" entry.
const char* lookup(char* const* env, const char* name) {
    if (env == nullptr || name == nullptr) return nullptr;
    const std::size_t length = std::strlen(name);
    if (length == 0) return nullptr;
    for (char* const* entry = env; *entry != nullptr; ++entry) {
        // Requiring '=' right after the prefix keeps a name from matching a longer name that
        // starts with it.
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
            return *entry + length + 1;
        }
    }
    return nullptr;
}

}  // namespace

const char* environment_value(char* const* env, const char* name) {
    const char* value = lookup(env, name);
    if (value != nullptr || name == nullptr || std::strcmp(name, "GOMP_SPINCOUNT") != 0) {
        return value;
    }
    return lookup(env, "OMP_WAIT_POLICY") == nullptr ? kOpenmpSpinCount : nullptr;
}
