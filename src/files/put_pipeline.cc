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
    std::optional<std::optional<std::string>> item = queue_.Pop();
    if (!item || !*item) return;
    // An abandoned put drains the queue up to the end marker without writing.
    if (abandoned_.load(std::memory_order_relaxed)) continue;
    if (Status s = put_.Write(**item); !s.ok()) {
      {
        MutexLock lock(mu_);
        error_ = s.error();
      }
      failed_.Notify();
      return;
    }
  }
}

void PutPipeline::stop() {
  if (!writer_.joinable()) return;
  // A writer that failed has stopped popping; the failure ends this wait.
  (void)queue_.Push(std::nullopt, {&failed_});
  writer_.join();
}

Error PutPipeline::failure() {
  MutexLock lock(mu_);
  return *error_;
}

Status PutPipeline::Write(std::string data) {
  if (failed_.fired() || !queue_.Push(std::move(data), {&failed_})) return failure();
  return OkStatus();
}

Result<PutOutcome> PutPipeline::Finish() {
  stop();
  if (failed_.fired()) return failure();
  return put_.Finish();
}

}  // namespace vorrel::files
