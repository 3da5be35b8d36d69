/*
 * Raises a too-small inherited soft stack limit toward 8 MiB and makes 8 MiB the default stack of
 * threads started later.
 */
#include "base/process_limits.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>

namespace {

constexpr rlim_t kLeastStack = rlim_t{8} << 20;

}  // namespace

void settle_inherited_stack() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= kLeastStack) {
        return;
    }
    // A hard limit at or below the soft limit leaves nothing to raise. Otherwise, for example, a
    // soft limit of 32 KiB under a hard limit of 4 MiB becomes 4 MiB.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > limit.rlim_cur) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? kLeastStack : std::min(kLeastStack, limit.rlim_max);
        ::setrlimit(RLIMIT_STACK, &limit);
    }
    // glibc took its default for new threads from the limit before main ran.
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return;
    if (::pthread_attr_setstacksize(&attr, kLeastStack) == 0) ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
}
