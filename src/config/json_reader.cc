#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/readers.h"

namespace vorrel::config {

namespace {

// Builds the tree straight from the parser's events rather than from a json document: the
// events come in file order (which decides between keys that differ only in case, where a
// json object would already have sorted them), and an explicit stack keeps deep nesting off
// the call stack.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return add(std::nullopt); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(json::number_integer_t n) { return add(Value(static_cast<double>(n))); }
  bool number_unsigned(json::number_unsigned_t n) { return add(Value(static_cast<double>(n))); }
  bool number_float(json::number_float_t n, const json::string_t&) { return add(Value(n)); }
  bool string(json::string_t& s) { return add(Value(std::move(s))); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON text"); }

  bool start_object(std::size_t) { return open(/*object=*/true); }
  bool key(json::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(/*object=*/false); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

  Result<Table> Finish() && {
    if (!error_.empty()) return Error(error_);
    if (!done_) return Error("incomplete JSON document");
    return std::move(root_);
  }

 private:
  struct Frame {
    bool object = false;
    Table table;
    List list;
    std::string key;
  };

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  bool open(bool object) {
    if (stack_.empty() && !object) return fail("the top level is not an object");
    if (static_cast<int>(stack_.size()) >= kMaxNesting) return fail("values nested too deeply");
    stack_.emplace_back();
    stack_.back().object = object;
    return true;
  }

  bool close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (stack_.empty()) {
      root_ = std::move(frame.table);
      done_ = true;
      return true;
    }
    if (frame.object) return add(Value(std::move(frame.table)));
    return add(Value(std::move(frame.list)));
  }

  // A null is left out: a key whose value is null counts as not written.
  bool add(std::optional<Value> value) {
    if (stack_.empty()) return fail("the top level is not an object");
    Frame& top = stack_.back();
    if (!value) return true;
    if (top.object) {
      PutLowercased(top.table, top.key, std::move(*value));
    } else {
      top.list.push_back(std::move(*value));
    }
    return true;
  }

  std::vector<Frame> stack_;
  Table root_;
  bool done_ = false;
  std::string error_;
};

}  // namespace

Result<Table> ParseJson(std::string_view text) {
  // The parser takes a NUL byte for the end of the input and would ignore what follows; JSON
  // text has no place for one.
  if (text.find('\0') != std::string_view::npos) return Error("NUL byte in JSON text");
  TreeBuilder builder;
  try {
    // Errors reach the builder's parse_error, which stops the parse; strict mode rejects
    // anything after the document.
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
  return std::move(builder).Finish();
}

}  // namespace vorrel::config
