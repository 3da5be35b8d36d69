/*
 * One memfd per process, also reachable by its /proc path; each input truncates it, writes it
 * whole and rewinds it.
 */
#include "memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

const MemoryFile& memory_file() {
    static const MemoryFile file = [] {
        int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
        if (fd < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        return MemoryFile{fd, "/proc/self/fd/" + std::to_string(fd)};
    }();
    return file;
}

void replace_contents(const MemoryFile& file, const uint8_t* data, size_t size) {
    if (::ftruncate(file.fd, 0) != 0) std::abort();
    for (size_t done = 0; done < size;) {
        // pwrite may write short, so the loop resumes at done; zero or an error aborts.
        ssize_t n = ::pwrite(file.fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    if (::lseek(file.fd, 0, SEEK_SET) != 0) std::abort();
}
