#pragma once

// For tests: a logger output that keeps every record it is given, so that a test can check the
// exact messages, levels and fields that code under test logged.

#include <utility>
#include <vector>

#include "base/mutex.h"
#include "log/logger.h"

namespace vorrel::log {

class CaptureOutput : public Output {
 public:
  // Implements Output.
  Status Write(const Record& record) override {
    MutexLock lock(mu_);
    records_.push_back(record);
    return OkStatus();
  }

  // The records written since the last call.
  std::vector<Record> Take() {
    MutexLock lock(mu_);
    return std::exchange(records_, {});
  }

 private:
  Mutex mu_;
  std::vector<Record> records_ VORREL_GUARDED_BY(mu_);
};

}  // namespace vorrel::log
