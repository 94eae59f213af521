#pragma once

// Reading a whole file that the operator named (a configuration file, a PEM file).

#include <cstddef>
#include <string>

#include "base/result.h"

namespace vorrel {

// The whole contents of the regular file at `path`, at most `max_mib` MiB. Anything else fails
// with a text that names the path: "open PATH: no such file or directory", "read PATH: is a
// directory", "read PATH: not a regular file" (a FIFO, a device, ...), "read PATH: larger
// than N MiB". A pipe or a device under a file's name must neither stall the caller nor flood its
// memory, so the open never waits for a FIFO's writer and the read stops at the bound.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_mib);

// Everything left to read on the open descriptor `fd` (standard input, a pipe), at most
// `max_mib` MiB, with the same texts as above naming `name` in place of the path.
Result<std::string> ReadStream(int fd, const std::string& name, size_t max_mib);

}  // namespace vorrel
