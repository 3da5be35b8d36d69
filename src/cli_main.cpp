/*
 * Installs error reporting first, answers only --version with the build's version, and reports any
 * other command line as unavailable.
 */
#include "cli_main.h"

#include <string_view>

#include "console.h"
#include "crash.h"

Status cli_main(int argc, char** argv) {
    if (Status installed = install_error_reporting(); !installed) return installed;
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        out("tarvikd {}\n", TARVIKD_VERSION);
        return {};
    }
    return Report("the command line is not available yet");
}
