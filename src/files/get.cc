#include "files/get.h"

#include <utility>

#include "files/path.h"

namespace vorrel::files {

Result<std::unique_ptr<FileGet>> FileGet::Open(const std::string& path, uint64_t max_size) {
  if (Status checked = CheckPath(path); !checked.ok()) {
    return Error::Wrap("open " + ShowPath(path), checked.error());
  }
  Result<RegularFile> file = RegularFile::Open(path, max_size == 0 ? kDefaultMaxGetSize : max_size);
  if (!file.ok()) return std::move(file).error();
  Result<tls::Sha256> digest = tls::Sha256::Create();
  if (!digest.ok()) return Error::Wrap("read " + ShowPath(path), digest.error());
  const struct stat& st = file->stat();
  FileFacts facts;
  facts.size = static_cast<uint64_t>(st.st_size);
  facts.mode = st.st_mode & 07777;
  facts.uid = st.st_uid;
  facts.gid = st.st_gid;
  facts.owner = UserName(st.st_uid);
  facts.group = GroupName(st.st_gid);
  facts.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return std::unique_ptr<FileGet>(
      new FileGet(std::move(*file), std::move(facts), std::move(*digest)));
}

Result<std::string_view> FileGet::Next() {
  buf_.resize(kGetChunkSize);
  Result<size_t> n = file_.Read(buf_.data(), buf_.size());
  if (!n.ok()) return std::move(n).error();
  const std::string_view piece(buf_.data(), *n);
  if (Status s = digest_.Update(piece); !s.ok()) {
    return Error::Wrap("read " + file_.path(), s.error());
  }
  return piece;
}

Result<std::string> FileGet::Sha256() {
  Result<std::string> digest = digest_.Finish();
  if (!digest.ok()) return Error::Wrap("read " + file_.path(), digest.error());
  return digest;
}

}  // namespace vorrel::files
