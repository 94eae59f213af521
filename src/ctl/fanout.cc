#include "ctl/fanout.h"

#include <algorithm>
#include <system_error>

#include "base/numbers.h"

namespace vorrel::ctl {

std::string_view ClassName(HostClass c) {
  switch (c) {
    case HostClass::kOk: return "ok";
    case HostClass::kFailed: return "failed";
    case HostClass::kError: return "error";
    case HostClass::kDenied: return "denied";
    case HostClass::kTimeout: return "timeout";
    case HostClass::kUnreachable: return "unreachable";
    case HostClass::kRefused: return "refused";
    case HostClass::kSkipped: return "skipped";
  }
  return "error";
}

int64_t Threshold::Of(size_t total) const {
  if (!percent) return value;
  return (value * static_cast<int64_t>(total) + 99) / 100;
}

std::optional<Threshold> ParseThreshold(std::string_view text) {
  Threshold t;
  if (!text.empty() && text.back() == '%') {
    t.percent = true;
    text.remove_suffix(1);
  }
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  auto n = ParseInt(text);
  if (!n.ok() || *n < 0 || (t.percent && *n > 100)) return std::nullopt;
  t.value = *n;
  return t;
}

namespace {

size_t batchSize(const FanoutOptions& options, size_t total) {
  if (!options.batch.has_value()) return total;
  int64_t n = options.batch->Of(total);
  return static_cast<size_t>(std::max<int64_t>(1, n));
}

}  // namespace

Fanout::Fanout(std::vector<Target> targets, FanoutOptions options, Work work)
    : targets_(std::move(targets)),
      options_(std::move(options)),
      work_(std::move(work)),
      batch_size_(batchSize(options_, targets_.size())) {
  MutexLock lock(mu_);
  batch_end_ = std::min(batch_size_, targets_.size());
  counts_.total = targets_.size();
  counts_.not_started = targets_.size();
}

Fanout::~Fanout() { Join(); }

void Fanout::Start() {
  size_t n = std::min(static_cast<size_t>(std::max(1, options_.parallel)), targets_.size());
  {
    MutexLock lock(mu_);
    workers_left_ = n;
  }
  threads_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    try {
      threads_.emplace_back([this] { worker(); });
    } catch (const std::system_error&) {
      // Fewer workers than asked for: the ones running take the rest of the targets.
      MutexLock lock(mu_);
      workers_left_ -= n - i;
      if (workers_left_ == 0) stop_ = true;
      break;
    }
  }
}

void Fanout::worker() {
  MutexLock lock(mu_);
  for (;;) {
    work_cv_.Wait(mu_, [this]() VORREL_REQUIRES(mu_) {
      return stop_ || next_ < batch_end_ || next_ >= targets_.size();
    });
    if (stop_ || next_ >= targets_.size()) break;
    const size_t index = next_++;
    ++running_;
    --counts_.not_started;
    ++counts_.running;
    // The work runs without the lock; the index is this worker's alone.
    mu_.Unlock();
    HostResult r = work_(targets_[index]);
    mu_.Lock();
    --running_;
    --counts_.running;
    ++counts_.ended;
    ++counts_.by_class[static_cast<int>(r.cls)];
    if (r.cls != HostClass::kOk) ++not_ok_;
    posted_.push_back(std::move(r));
    afterEnd();
    main_cv_.NotifyOne();
  }
  --workers_left_;
  main_cv_.NotifyOne();
}

bool Fanout::overThreshold() const {
  mu_.AssertHeld();
  if (!options_.max_fail.has_value()) return false;
  return static_cast<int64_t>(not_ok_) > options_.max_fail->Of(targets_.size());
}

void Fanout::skipRest() {
  mu_.AssertHeld();
  for (size_t i = next_; i < targets_.size(); ++i) {
    HostResult r;
    r.target = targets_[i];
    r.cls = HostClass::kSkipped;
    r.error = "not started: more hosts than --max-fail allows did not end ok";
    --counts_.not_started;
    ++counts_.ended;
    ++counts_.by_class[static_cast<int>(HostClass::kSkipped)];
    posted_.push_back(std::move(r));
  }
  next_ = targets_.size();
  batch_end_ = next_;
  work_cv_.NotifyAll();
}

void Fanout::afterEnd() {
  mu_.AssertHeld();
  if (stop_) return;
  if (options_.batch.has_value()) {
    if (next_ < batch_end_ || running_ > 0) return;
    // The batch is over.
    if (overThreshold()) {
      skipRest();
      return;
    }
    batch_end_ = std::min(targets_.size(), batch_end_ + batch_size_);
    work_cv_.NotifyAll();
    return;
  }
  if (overThreshold() && next_ < targets_.size()) skipRest();
}

std::vector<HostResult> Fanout::Wait(std::chrono::steady_clock::time_point until) {
  MutexLock lock(mu_);
  main_cv_.WaitUntil(mu_, until, [this]() VORREL_REQUIRES(mu_) {
    return !posted_.empty() || workers_left_ == 0;
  });
  std::vector<HostResult> out;
  out.swap(posted_);
  return out;
}

bool Fanout::Finished() {
  MutexLock lock(mu_);
  return workers_left_ == 0 && posted_.empty();
}

void Fanout::StopStarting() {
  MutexLock lock(mu_);
  stop_ = true;
  work_cv_.NotifyAll();
}

FanoutCounts Fanout::Counts() {
  MutexLock lock(mu_);
  return counts_;
}

void Fanout::Join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace vorrel::ctl
