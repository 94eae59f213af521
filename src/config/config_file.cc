#include "config/config_file.h"

#include <utility>

#include "base/file.h"
#include "base/strings.h"
#include "config/formats/formats.h"
#include "config/readers.h"

namespace vorrel::config {

namespace {

// The readers of the four hand-written formats keep keys as written, in a map that has lost
// the file's order; this lowercases them, merging as PutLowercased does. Between keys of those
// formats that differ only in case, the map's byte order decides: the last in byte order wins
// ("port" over "Port" over "PORT"). The TOML, JSON and YAML readers have lowercased in file
// order already, which this pass leaves as it is.
Status lowercaseInto(Table& out, Table&& in, int depth) {
  if (depth > kMaxNesting) return Error("tables nested too deeply");
  for (auto& [key, value] : in) {
    if (Table* sub = value.table()) {
      Table lowered;
      VORREL_RETURN_IF_ERROR(lowercaseInto(lowered, std::move(*sub), depth + 1));
      PutLowercased(out, key, Value(std::move(lowered)));
    } else {
      PutLowercased(out, key, std::move(value));
    }
  }
  return OkStatus();
}

}  // namespace

std::optional<FileFormat> FormatForPath(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (ext == "json") return FileFormat::kJson;
  if (ext == "toml") return FileFormat::kToml;
  if (ext == "yaml" || ext == "yml") return FileFormat::kYaml;
  if (ext == "properties" || ext == "props" || ext == "prop") return FileFormat::kProperties;
  if (ext == "hcl" || ext == "tfvars") return FileFormat::kHcl;
  if (ext == "dotenv" || ext == "env") return FileFormat::kDotenv;
  if (ext == "ini") return FileFormat::kIni;
  return std::nullopt;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  return ReadRegularFile(path, kMaxConfigFileSize >> 20);
}

Result<Table> DecodeConfig(FileFormat format, std::string_view text, const EnvLookup& env) {
  Result<Table> decoded = Table();
  switch (format) {
    case FileFormat::kJson:
      decoded = ParseJson(text);
      break;
    case FileFormat::kToml:
      decoded = ParseToml(text);
      break;
    case FileFormat::kYaml:
      decoded = ParseYaml(text);
      break;
    case FileFormat::kProperties:
      decoded = ParseProperties(text, env);
      break;
    case FileFormat::kHcl:
      decoded = ParseHcl(text);
      break;
    case FileFormat::kDotenv:
      decoded = ParseDotenv(text, env);
      break;
    case FileFormat::kIni:
      decoded = ParseIni(text);
      break;
  }
  if (!decoded.ok()) return std::move(decoded).error();
  Table out;
  VORREL_RETURN_IF_ERROR(lowercaseInto(out, std::move(*decoded), 0));
  return out;
}

Result<Table> ReadConfigFile(const std::string& path, const EnvLookup& env,
                             std::map<std::string, int>* key_lines) {
  auto format = FormatForPath(path);
  if (!format) return Error("unsupported config type: " + Quote(path));
  auto text = ReadWholeFile(path);
  if (!text.ok()) return std::move(text).error();
  auto table = DecodeConfig(*format, *text, env);
  if (!table.ok()) return Error::Wrap("decode " + path, std::move(table).error());
  if (key_lines != nullptr) {
    key_lines->clear();
    // The text has just decoded, so listing its keys fails in no new way.
    if (*format == FileFormat::kToml) {
      if (auto lines = TomlKeyLines(*text); lines.ok()) *key_lines = std::move(*lines);
    }
  }
  return table;
}

}  // namespace vorrel::config
