#pragma once

// Writing a put's content on a thread of its own, so that whoever receives the pieces can go
// back to receiving the next one while the last is hashed and written: receiving and writing
// then overlap instead of taking turns.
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

#include "base/event.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/result.h"
#include "files/put.h"

namespace vorrel::files {

class PutPipeline {
 public:
  // The most pieces waiting for the writer: with pieces of 32 KiB, 1 MiB per put.
  static constexpr size_t kDepth = 32;

  // `put` outlives the pipeline.
  static Result<std::unique_ptr<PutPipeline>> Start(FilePut& put);
  // Abandons the put if Finish was not called: the writer drops what is queued and stops.
  ~PutPipeline();
  PutPipeline(const PutPipeline&) = delete;
  PutPipeline& operator=(const PutPipeline&) = delete;

  // Queues the next piece, waiting while kDepth pieces are queued. Fails with the put's error
  // once a piece could not be written.
  Status Write(std::string data);
  // Waits until every queued piece is written, then finishes the put (FilePut::Finish).
  Result<PutOutcome> Finish();

 private:
  explicit PutPipeline(FilePut& put) : put_(put) {}
  void run();
  // Ends the writer after what is queued (or at once when abandoned) and joins it.
  void stop();
  Error failure();

  // Set at construction, then read-only.
  FilePut& put_;

  // An empty item ends the content.
  Queue<std::optional<std::string>> queue_{kDepth};
  // Fired by the writer at its failure, so that a Write waiting for room does not wait for ever.
  Event failed_;
  // Set by the owner when it abandons the put; read by the writer before each piece.
  std::atomic<bool> abandoned_{false};
  Mutex mu_;
  std::optional<Error> error_ VORREL_GUARDED_BY(mu_);
  // Owner's thread only.
  std::thread writer_;
};

}  // namespace vorrel::files
