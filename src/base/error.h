#pragma once

// Error values. An Error is an immutable value: the text a person reads, an optional class
// name, an optional numeric code for peers and an optional cause (the error it wraps). Copies
// share one representation, so passing errors around is cheap.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorrel {

class Error {
 public:
  // A plain error with this text.
  explicit Error(std::string text);

  // An error carrying a code for peers; its text is `text`.
  static Error Coded(std::string text, uint64_t code);
  // A coded error whose text is the inner error's text (wrapping keeps the inner as cause).
  static Error WithCode(Error inner, uint64_t code);

  // "context: inner text", with the inner error as cause. Adding context never changes the
  // code that the chain carries.
  static Error Wrap(std::string_view context, Error inner);
  // The inner error's text unchanged, with the inner error as cause.
  static Error WrapKeepText(Error inner);
  // An error of class `class_name`: text "class_name: inner text". When the first classed
  // error along the inner's chain already has this class, the inner is returned unchanged.
  static Error Classed(std::string_view class_name, Error inner);
  // A classed error made with a message: "class_name: message".
  static Error OfClass(std::string_view class_name, std::string message);

  // errno turned into an error: "op: description" with the system's description lowercased
  // where it starts with a capital (as "no such file or directory"). The errno value stays
  // readable through sys_errno().
  static Error FromErrno(std::string_view op, int err);
  // The error of a read at the end of the byte stream.
  static Error Eof();
  // The error of a cancelled context.
  static Error Canceled();

  const std::string& text() const;
  // Empty when the error has no class of its own.
  const std::string& class_name() const;
  // The error's own code, if it carries one.
  std::optional<uint64_t> own_code() const;
  // The errno this error (or the first along its chain) was made from, or 0.
  int sys_errno() const;
  // The wrapped error, or null.
  const Error* cause() const;

  // The first code along the cause chain, or 0. The walk stops at an error without a cause
  // or after 100 errors.
  uint64_t Code() const;
  // Whether this error, or any along its chain, is of class `class_name`.
  bool HasClass(std::string_view class_name) const;
  bool IsEof() const;

 private:
  struct Rep;
  // An error whose representation is never freed and whose copies count no references.
  static Error unowned(const char* text);
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The system's description of errno `err`, lowercased at its start: "no such file or directory".
std::string ErrnoText(int err);

}  // namespace vorrel
