#pragma once

// Writing a put's content on a thread of its own, so that whoever receives the pieces can go
// back to receiving the next one while the last is hashed and written: receiving and writing
// then overlap instead of taking turns. Pieces go to the writer kBatch at a time, so that the
// two threads wake each other once per batch rather than once per piece, and the writer hands
// the buffers of written pieces back (Spare) for the owner to receive into again.
//
// Threads: one writer ("file-put"), started by Start; it applies the queued pieces to the put in
// their order (dropping them once the owner abandons the put) and exits after the end of the
// content or at the first failure. Finish and the destructor join it.
// Thread-safety: Write, Finish and the destructor from the owner's thread only; the FilePut
// belongs to the writer until it is joined.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/result.h"
#include "files/put.h"

namespace vorrel::files {

class PutPipeline {
 public:
  // Pieces handed to the writer at once, and the most batches waiting for it: with pieces of
  // 32 KiB, 1 MiB per put.
  static constexpr size_t kBatch = 8;
  static constexpr size_t kDepth = 4;

  // `put` outlives the pipeline.
  static Result<std::unique_ptr<PutPipeline>> Start(FilePut& put);
  // Abandons the put if Finish was not called: the writer drops what is queued and stops.
  ~PutPipeline();
  PutPipeline(const PutPipeline&) = delete;
  PutPipeline& operator=(const PutPipeline&) = delete;

  // Queues the next piece, waiting while kDepth batches are queued. Fails with the put's error
  // once a piece could not be written.
  Status Write(std::string data) { return Write(std::move(data), 0); }
  // The same for the piece `bytes[from, end)`: a received record can be queued whole, its
  // content where it lies.
  Status Write(std::string bytes, size_t from);
  // The emptied buffer of a piece already written (its capacity kept), or an empty string.
  std::string Spare();
  // Waits until every queued piece is written, then finishes the put (FilePut::Finish).
  Result<PutOutcome> Finish();

 private:
  // A piece: bytes[from, end).
  struct Piece {
    std::string bytes;
    size_t from = 0;
  };
  using Batch = std::vector<Piece>;

  explicit PutPipeline(FilePut& put) : put_(put) {}
  void run();
  // Queues the pieces gathered so far; false when the writer failed first.
  bool pushPending();
  // Ends the writer after what is queued (or at once when abandoned) and joins it.
  void stop();
  Error failure();

  // Set at construction, then read-only.
  FilePut& put_;

  // An empty item ends the content.
  Queue<std::optional<Batch>> queue_{kDepth};
  // Fired by the writer at its failure, so that a Write waiting for room does not wait for ever.
  Event failed_;
  // Set by the owner when it abandons the put; read by the writer before each piece.
  std::atomic<bool> abandoned_{false};
  Mutex mu_;
  std::optional<Error> error_ VORREL_GUARDED_BY(mu_);
  // Buffers of written pieces, emptied, for Spare; at most two batches' worth are kept.
  std::vector<std::string> spare_ VORREL_GUARDED_BY(mu_);
  // Owner's thread only: the pieces not yet queued, and the writer.
  Batch pending_;
  std::thread writer_;
};

}  // namespace vorrel::files
