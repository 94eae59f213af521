#pragma once

// Reading a configuration file as a whole: the format by the file's extension, the bytes, the
// decoding, and lowercased keys at every level. Any failure rejects the whole file.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/value.h"

namespace vorrel::config {

enum class FileFormat { kJson, kToml, kYaml, kProperties, kHcl, kDotenv, kIni };

// Files larger than this are refused, so that a path naming a device or an endless pipe
// cannot exhaust memory.
inline constexpr size_t kMaxConfigFileSize = 16 << 20;

// The format named by the text after the last "." of the final path element, matched with
// case: json, toml, yaml, yml, properties, props, prop, hcl, tfvars, dotenv, env, ini.
// nullopt when there is no extension, it is empty, or it is none of these.
std::optional<FileFormat> FormatForPath(std::string_view path);

// The whole file, opened close-on-exec. Anything but a regular file (after symbolic links)
// fails: a folder, a FIFO, a device.
Result<std::string> ReadWholeFile(const std::string& path);

// `text` decoded as `format`, keys lowercased at every level. `env` is the environment that
// property and dotenv files expand references from.
Result<Table> DecodeConfig(FileFormat format, std::string_view text, const EnvLookup& env);

// FormatForPath, ReadWholeFile and DecodeConfig in turn. With `key_lines`, also fills in the
// line each top-level key is written on, where the format tells (TOML; empty for the others).
Result<Table> ReadConfigFile(const std::string& path, const EnvLookup& env,
                             std::map<std::string, int>* key_lines = nullptr);

}  // namespace vorrel::config
