#include "base/error.h"

#include <cctype>
#include <cstring>

namespace vorrel {

struct Error::Rep {
  std::string text;
  std::string class_name;
  std::optional<uint64_t> code;
  int sys_errno = 0;
  std::optional<Error> cause;
};

namespace {
constexpr int kMaxChain = 100;
}  // namespace

Error::Error(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep_ = std::move(rep);
}

Error Error::Coded(std::string text, uint64_t code) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->code = code;
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::WithCode(Error inner, uint64_t code) {
  auto rep = std::make_shared<Rep>();
  rep->text = inner.text();
  rep->code = code;
  rep->cause = std::move(inner);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::Wrap(std::string_view context, Error inner) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::string(context) + ": " + inner.text();
  rep->cause = std::move(inner);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::WrapKeepText(Error inner) {
  auto rep = std::make_shared<Rep>();
  rep->text = inner.text();
  rep->cause = std::move(inner);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::Classed(std::string_view class_name, Error inner) {
  // Only the first classed error along the chain decides, so that wrapping twice into the same
  // class is a no-op but a protocol error wrapped by another class can still be re-classed.
  const Error* e = &inner;
  for (int i = 0; e != nullptr && i < kMaxChain; ++i, e = e->cause()) {
    if (!e->class_name().empty()) {
      if (e->class_name() == class_name) return inner;
      break;
    }
  }
  auto rep = std::make_shared<Rep>();
  rep->text = std::string(class_name) + ": " + inner.text();
  rep->class_name = std::string(class_name);
  rep->cause = std::move(inner);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::OfClass(std::string_view class_name, std::string message) {
  return Classed(class_name, Error(std::move(message)));
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not point into buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text = s != nullptr ? s : "unknown error";
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error Error::FromErrno(std::string_view op, int err) {
  auto rep = std::make_shared<Rep>();
  rep->text = op.empty() ? ErrnoText(err) : std::string(op) + ": " + ErrnoText(err);
  rep->sys_errno = err;
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

// Every call's context ends canceled and every connection ends at EOF. Counting the copies of
// one shared error would move its counter's cache line between the cores of all connection
// threads on every call, so these are made once, never freed, and copied without counting: a
// shared pointer that aliases the representation and owns nothing has no counter to change.
Error Error::unowned(const char* text) {
  auto* rep = new Rep();
  rep->text = text;
  return Error(std::shared_ptr<const Rep>(std::shared_ptr<const Rep>(), rep));
}
Error Error::Eof() {
  static const Error eof = unowned("EOF");
  return eof;
}
Error Error::Canceled() {
  static const Error canceled = unowned("context canceled");
  return canceled;
}

const std::string& Error::text() const { return rep_->text; }
const std::string& Error::class_name() const { return rep_->class_name; }
std::optional<uint64_t> Error::own_code() const { return rep_->code; }
const Error* Error::cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

int Error::sys_errno() const {
  const Error* e = this;
  for (int i = 0; e != nullptr && i < kMaxChain; ++i, e = e->cause()) {
    if (e->rep_->sys_errno != 0) return e->rep_->sys_errno;
  }
  return 0;
}

uint64_t Error::Code() const {
  const Error* e = this;
  for (int i = 0; e != nullptr && i < kMaxChain; ++i) {
    if (e->rep_->code) return *e->rep_->code;
    const Error* next = e->cause();
    if (next != nullptr && next->rep_ == e->rep_) break;  // a value that is its own cause
    e = next;
  }
  return 0;
}

bool Error::HasClass(std::string_view class_name) const {
  const Error* e = this;
  for (int i = 0; e != nullptr && i < kMaxChain; ++i, e = e->cause()) {
    if (e->class_name() == class_name) return true;
  }
  return false;
}

bool Error::IsEof() const {
  const Error* e = this;
  for (int i = 0; e != nullptr && i < kMaxChain; ++i, e = e->cause()) {
    if (e->class_name().empty() && e->text() == "EOF" && e->cause() == nullptr) return true;
  }
  return false;
}

}  // namespace vorrel
