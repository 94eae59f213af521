#include "files/put_pipeline.h"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace vorrel::files {

Result<std::unique_ptr<PutPipeline>> PutPipeline::Start(FilePut& put) {
  std::unique_ptr<PutPipeline> pipeline(new PutPipeline(put));
  try {
    pipeline->writer_ = std::thread([p = pipeline.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return Error::Wrap("put " + put.path(), Error(std::string("start writer: ") + e.what()));
  }
  return pipeline;
}

PutPipeline::~PutPipeline() {
  abandoned_.store(true, std::memory_order_relaxed);
  stop();
}

void PutPipeline::run() {
  pthread_setname_np(pthread_self(), "file-put");
  for (;;) {
    std::optional<std::optional<Batch>> item = queue_.Pop();
    if (!item || !*item) return;
    // An abandoned put drains the queue up to the end marker without writing.
    if (abandoned_.load(std::memory_order_relaxed)) continue;
    // The batch goes to the file in one write.
    std::string_view views[kBatch];
    size_t n = 0;
    for (const Piece& piece : **item) views[n++] = std::string_view(piece.bytes).substr(piece.from);
    if (Status s = put_.Write(std::span<const std::string_view>(views, n)); !s.ok()) {
      {
        MutexLock lock(mu_);
        error_ = s.error();
      }
      failed_.Notify();
      return;
    }
    MutexLock lock(mu_);
    for (Piece& piece : **item) {
      if (spare_.size() >= 2 * kBatch) break;
      piece.bytes.clear();
      spare_.push_back(std::move(piece.bytes));
    }
  }
}

bool PutPipeline::pushPending() {
  if (pending_.empty()) return true;
  Batch batch;
  batch.swap(pending_);
  pending_.reserve(kBatch);
  return !failed_.fired() && queue_.Push(std::move(batch), {&failed_});
}

void PutPipeline::stop() {
  if (!writer_.joinable()) return;
  // A writer that failed has stopped popping; the failure ends these waits. What an abandoned
  // put gathered is dropped.
  if (!abandoned_.load(std::memory_order_relaxed)) (void)pushPending();
  (void)queue_.Push(std::nullopt, {&failed_});
  writer_.join();
}

Error PutPipeline::failure() {
  MutexLock lock(mu_);
  return *error_;
}

Status PutPipeline::Write(std::string bytes, size_t from) {
  if (failed_.fired()) return failure();
  pending_.push_back(Piece{std::move(bytes), from});
  if (pending_.size() >= kBatch && !pushPending()) return failure();
  return OkStatus();
}

std::string PutPipeline::Spare() {
  MutexLock lock(mu_);
  if (spare_.empty()) return std::string();
  std::string out = std::move(spare_.back());
  spare_.pop_back();
  return out;
}

Result<PutOutcome> PutPipeline::Finish() {
  stop();
  if (failed_.fired()) return failure();
  return put_.Finish();
}

}  // namespace vorrel::files
