/*
 * Reads a file in 4 KiB pieces, retrying reads that a signal interrupts; an open that fails gives
 * an empty string.
 */
#include "base/system_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

std::string read_system_file(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return {};
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            // Any other read error ends the loop and keeps the bytes read so far.
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > 65536) break;
    }
    return text;
}
