#pragma once

// Replacing a file atomically with content that arrives in pieces. The new content goes to a
// temporary file in the destination's folder, is checked against the size and SHA-256 given
// up front, gets its mode and owner, is synced and then renamed over the destination, and
// the folder is synced. Readers of the destination see the old file or the new one, never a
// mix, and a put that fails at any point leaves the old file as it was and no temporary file
// behind. All names are resolved relative to the folder's descriptor and the temporary file
// is made exclusively without following symbolic links, so nothing planted in the folder can
// redirect the write; a destination that is a symbolic link is itself replaced.
//
// Every error text starts with "put PATH: ".
//
// Thread-safety: a FilePut belongs to one thread. Puts of the same path from several threads
// or processes at once are safe: each has its own temporary file and the last rename wins.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"
#include "tls/sha256.h"

namespace vorrel::files {

// What the peer's first record asks for.
struct PutOrder {
  // Absolute, checked by CheckPath.
  std::string path;
  // Permission, set-id and sticky bits, at most 07777.
  uint32_t mode = 0;
  // Names or decimal numbers; empty for the daemon's own user and group.
  std::string owner;
  std::string group;
  uint64_t size = 0;
  // The 32 digest bytes.
  std::string sha256;
  // The digest comes only after the content (a fetch learns it last): `sha256` stays empty,
  // Finish takes it, and the destination is always written anew.
  bool sha256_at_finish = false;
  // Make missing parent folders, mode 0755, owned by the daemon's user.
  bool mkdirs = false;
};

enum class PutOutcome { kChanged, kUnchanged };

class FilePut {
 public:
  // The name tried for the temporary file at each attempt (0, 1, ...); by default a hidden
  // name made from the destination's name and a random part. Tests plant things there.
  using TempNames = std::function<std::string(int attempt)>;

  // Checks the request, opens (or makes) the folder and decides whether the destination
  // already is what is asked for (same size, mode and owner, then the same digest); if not,
  // creates the temporary file.
  static Result<std::unique_ptr<FilePut>> Start(PutOrder order, TempNames temp_names = nullptr);

  // An unfinished put is abandoned: its temporary file is removed.
  ~FilePut();
  FilePut(const FilePut&) = delete;
  FilePut& operator=(const FilePut&) = delete;

  // The next piece of content. Content beyond the announced size fails. After a failure the
  // temporary file is gone and every later call fails with the same error.
  Status Write(std::string_view data) { return Write(std::span<const std::string_view>(&data, 1)); }
  // The next pieces, in order, as that many Writes would take them, written to the file in one
  // write rather than one each.
  Status Write(std::span<const std::string_view> pieces);

  // Ends the content: checks size and digest, then (unless the destination was already the
  // same) sets mode and owner, syncs, renames over the destination and syncs the folder.
  // `sha256` is the digest of an order with sha256_at_finish, ignored otherwise.
  Result<PutOutcome> Finish(std::string_view sha256 = {});

  const std::string& path() const { return order_.path; }

 private:
  FilePut(PutOrder order, uid_t uid, gid_t gid, UniqueFd folder, std::string name,
          tls::Sha256 digest);

  // Whether the existing destination has the size, mode, owner and digest asked for.
  Result<bool> sameAsDestination(const struct stat& st);
  Status createTemp(const TempNames& temp_names);
  Status finishWrite();
  // Removes the temporary file, if any, and keeps `err` as the put's failure.
  Error fail(Error err);
  Error wrap(Error inner) const;

  // Set at start, then read-only.
  const PutOrder order_;
  const uid_t uid_;
  const gid_t gid_;
  const UniqueFd folder_;
  const std::string name_;

  tls::Sha256 digest_;
  uint64_t received_ = 0;
  bool unchanged_ = false;
  // The temporary file, while it exists.
  UniqueFd temp_fd_;
  std::string temp_name_;
  std::optional<Error> failed_;
  bool finished_ = false;
};

}  // namespace vorrel::files
