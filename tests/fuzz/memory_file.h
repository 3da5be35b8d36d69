// The fuzz targets' input file: one in-memory file per process, rewritten with each
// input, so that code which opens a path or reads a descriptor sees the input as a
// real file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct MemoryFile {
    int fd;
    std::string path;  // "/proc/self/fd/N": the same file, for code that opens a path
};

// Made on the first call; aborts when the kernel refuses.
const MemoryFile& memory_file();

// Replaces the file's contents with the input and puts the offset back at its start.
void replace_contents(const MemoryFile& file, const uint8_t* data, size_t size);
