#include "client/failure.h"

namespace vorrel::client {

std::string FailureText(const Error& error) {
  const std::string& text = error.text();
  const std::string& c = error.class_name();
  if (c != kConnectionLost && !c.empty() && text.size() > c.size() + 2 && text.compare(0, c.size(), c) == 0 &&
      text.compare(c.size(), 2, ": ") == 0) {
    return text.substr(c.size() + 2);
  }
  return text;
}

Failure FailureOf(const Error& error) {
  // The first class along the chain decides: a timeout wrapped as a lost connection is a
  // timeout.
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    const std::string& c = e->class_name();
    if (c == kUnreachable) return Failure::kUnreachable;
    if (c == kRefused) return Failure::kRefused;
    if (c == kTimeout) return Failure::kTimeout;
    if (c == kConnectionLost) return Failure::kConnectionLost;
    if (e->cause() == e) break;
  }
  return Failure::kConnectionLost;
}

}  // namespace vorrel::client
