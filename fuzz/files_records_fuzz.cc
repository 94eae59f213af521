// The records of PutFile and GetFile: the first byte of the input picks the record, the rest is
// decoded as it. A record that decodes encodes again, and that encoding decodes to a record
// that encodes the same way. The paths a peer sends go through the daemon's path check, and a
// path that passes splits into a folder and a name that the put works with.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "files/path.h"
#include "proto/codec.h"
#include "proto/records.h"
#include "vorrel/agent.pb.h"
#include "round_trip.h"

namespace {

std::unique_ptr<google::protobuf::Message> recordFor(uint8_t selector) {
  switch (selector % 5) {
    case 0: return std::make_unique<vorrel::PutFileRequest>();
    case 1: return std::make_unique<vorrel::PutFileResponse>();
    case 2: return std::make_unique<vorrel::GetFileRequest>();
    case 3: return std::make_unique<vorrel::GetFileEvent>();
    default: return std::make_unique<vorrel::FileInfo>();
  }
}

void checkPath(const std::string& path) {
  if (!vorrel::files::CheckPath(path).ok()) return;
  const vorrel::files::SplitPath split = vorrel::files::Split(path);
  if (split.name.empty() || split.name.find('/') != std::string::npos) std::abort();
  if (split.name == "." || split.name == "..") std::abort();
  if (split.folder.empty() || split.folder.front() != '/') std::abort();
  if (split.folder.size() > 1 && split.folder.back() == '/') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = vorrel::fuzz::RoundTrip(data, size, recordFor);
  if (record == nullptr) return 0;
  if (auto* put = dynamic_cast<vorrel::PutFileRequest*>(record.get()); put && put->has_start()) {
    checkPath(put->start().path());
  }
  if (auto* get = dynamic_cast<vorrel::GetFileRequest*>(record.get())) checkPath(get->path());
  return 0;
}
