// Process entry: the preamble that every run needs, then cli_main, whose result is
// the exit status.
#include <fcntl.h>
#include <unistd.h>

#include "base/process_exit.h"
#include "base/process_limits.h"
#include "base/process_signals.h"
#include "base/report.h"
#include "base/standard_error.h"
#include "main/cli_main.h"

namespace {

// A closed standard descriptor would be taken by the next open(); park it on /dev/null.
void reopen_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    reopen_closed_standard_descriptors();
    settle_inherited_signals();
    settle_inherited_stack();
    install_stderr_relay();

    Status result = cli_main(argc, argv);
    // A watchdog that is already ending the process has chosen the status.
    if (!claim_process_exit()) block_forever();
    if (result.ok()) return 0;
    // A report that cannot be written is dropped; the status stays 1.
    print_error_report(result.error());
    return 1;
}
