// Small files of the proc, sys and cgroup file systems, read whole.
#pragma once

#include <string>

// The whole file, at most 64 KiB of it; "" when it cannot be opened or read.
std::string read_system_file(const std::string& path);
