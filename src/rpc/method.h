#pragma once

// What the RPC layer knows of a service. A description lists methods, each with its path, its
// shape and a way to bind it to the handler set registered with it. The bound method makes
// one MethodCall per call: an object that owns the call's typed request record, fills it from
// the peer's payload, runs the handler and holds its reply for the layer to encode. The layer
// moves bytes and calls these interfaces; it never sees a record type, and no untyped pointer
// crosses it.
//
// UnaryMethod (below) is the binding of a unary method to a handler set, a codec and the record
// types; a service description instantiates it for each of its methods.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"

namespace vorrel::rpc {

class Stream;

// The call context a handler receives: cancelled when the call is abandoned or finished.
using CallContext = Context;

// A record that the layer fills from a received payload, without knowing its type.
class PayloadSink {
 public:
  virtual ~PayloadSink() = default;
  // Resets the record, then fills it from `data`, which is valid only during the call.
  virtual Status Decode(std::string_view data) = 0;
};

// A record that the layer encodes into a payload, without knowing its type.
class PayloadSource {
 public:
  virtual ~PayloadSource() = default;
  // Appends the record's encoding to `buf`. On error nothing usable is in `buf`'s new tail.
  virtual Status EncodeAppend(std::string& buf) const = 0;
  // The size of the encoding, when the record knows it before encoding; then EncodeAppend
  // appends exactly that many bytes and does not fail, and a sender may encode the record
  // straight into the connection's buffer behind its frame header instead of copying it there.
  virtual std::optional<size_t> EncodedSize() const { return std::nullopt; }
};

// A typed record and its codec as a PayloadSink, for a handler that receives on its stream.
// `Codec` has `Status Unmarshal(std::string_view, Record&) const`.
template <typename Codec, typename Record>
class DecodeInto final : public PayloadSink {
 public:
  DecodeInto(const Codec& codec, Record& record) : codec_(codec), record_(record) {}
  Status Decode(std::string_view data) override { return codec_.Unmarshal(data, record_); }

 private:
  const Codec& codec_;
  Record& record_;
};

// A typed record and its codec as a PayloadSource, for a handler that sends on its stream.
// `Codec` has `Status MarshalAppend(std::string&, const Record&) const`.
template <typename Codec, typename Record>
class EncodeFrom final : public PayloadSource {
 public:
  EncodeFrom(const Codec& codec, const Record& record) : codec_(codec), record_(record) {}
  Status EncodeAppend(std::string& buf) const override {
    return codec_.MarshalAppend(buf, record_);
  }

 private:
  const Codec& codec_;
  const Record& record_;
};

// One call of one method. Made fresh for every call; used by one thread at a time.
class MethodCall : public PayloadSink {
 public:
  // Decode (PayloadSink) fills the call's request record from the peer's request Message. It
  // is not called for a method of the kStream shape.
  //
  // Runs the handler with the call context and the call's stream. Returns the reply to send
  // (owned by this call and valid until it is destroyed; null for none) or the handler's
  // error.
  virtual Result<const PayloadSource*> Run(CallContext& ctx, Stream& stream) = 0;
};

// A method bound to the handler set registered with it. Safe from any thread.
class BoundMethod {
 public:
  virtual ~BoundMethod() = default;
  // The object of one call, with a fresh empty request record. It refers to this method,
  // which must outlive it.
  virtual std::unique_ptr<MethodCall> NewCall() const = 0;
};

// Whether a handler can keep its call waiting (a program, a bus call) or answers at once.
enum class Blocking {
  kMayBlock,
  kAnswersAtOnce,
};

enum class MethodShape {
  kInvalid,
  // One request record in, one reply record (or none) and an error out.
  kUnary,
  // The handler drives the stream itself, with or without a first request decoded for it.
  kStreamWithRequest,
  kStream,
};

// One row of a description of methods served by handler sets of type `Handlers`.
template <typename Handlers>
struct MethodEntry {
  std::string path;
  MethodShape shape = MethodShape::kInvalid;
  // Binds the method to a handler set, which outlives the result. Empty for a method that
  // cannot be served.
  std::function<std::unique_ptr<BoundMethod>(Handlers& handlers)> bind;
  // Whether the handler may block. One that may runs beside the connection's reader, which
  // goes on reading so that a Close, an Error, a newer Invoke or a violation ends the call at
  // once; only a handler that answers at once runs on the reading thread. Streaming shapes
  // always run beside it, since they receive their later Messages from the reader.
  Blocking blocking = Blocking::kMayBlock;
  // False for an index outside the table.
  bool present = false;
};

// A service's method table. Stateless; safe from any thread.
template <typename Handlers>
class Description {
 public:
  virtual ~Description() = default;
  virtual int NumMethods() const = 0;
  virtual MethodEntry<Handlers> Method(int index) const = 0;
};

// A unary method bound to a handler set: the operation called, the codec of both records, and
// the record types. `Codec` has `Status Unmarshal(std::string_view, Request&) const` and
// `Status MarshalAppend(std::string&, const Reply&) const`; both must be safe from any thread.
template <typename Handlers, typename Codec, typename Request, typename Reply>
class UnaryMethod final : public BoundMethod {
 public:
  // Returns the reply (null for none) or an error, whose text the peer receives unchanged.
  using Operation =
      std::function<Result<std::unique_ptr<Reply>>(Handlers&, CallContext&, const Request&)>;

  // `handlers` and `codec` outlive the method.
  UnaryMethod(Handlers& handlers, const Codec& codec, Operation op)
      : handlers_(handlers), codec_(codec), op_(std::move(op)) {}

  class Call final : public MethodCall, private PayloadSource {
   public:
    explicit Call(const UnaryMethod& method) : method_(method) {}

    // Implements MethodCall.
    Status Decode(std::string_view data) override {
      return method_.codec_.Unmarshal(data, request_);
    }
    Result<const PayloadSource*> Run(CallContext& ctx, Stream& /*stream*/) override {
      Result<std::unique_ptr<Reply>> result = method_.op_(method_.handlers_, ctx, request_);
      if (!result.ok()) return std::move(result).error();
      reply_ = std::move(result).value();
      const PayloadSource* source = nullptr;
      if (reply_ != nullptr) source = this;
      return source;
    }

    const Request& request() const { return request_; }

   private:
    // Implements PayloadSource: the reply.
    Status EncodeAppend(std::string& buf) const override {
      return method_.codec_.MarshalAppend(buf, *reply_);
    }

    const UnaryMethod& method_;
    Request request_;
    std::unique_ptr<Reply> reply_;
  };

  // Implements BoundMethod.
  std::unique_ptr<MethodCall> NewCall() const override { return std::make_unique<Call>(*this); }

 private:
  Handlers& handlers_;
  const Codec& codec_;
  const Operation op_;
};

// The entry of a unary method at `path` whose records `codec` (which outlives every binding)
// encodes and decodes, and whose operation `op` may block or answers at once (`blocking`).
template <typename Handlers, typename Request, typename Reply, typename Codec>
MethodEntry<Handlers> UnaryEntry(
    std::string path, const Codec& codec, Blocking blocking,
    typename UnaryMethod<Handlers, Codec, Request, Reply>::Operation op) {
  MethodEntry<Handlers> entry;
  entry.path = std::move(path);
  entry.shape = MethodShape::kUnary;
  entry.blocking = blocking;
  entry.bind = [&codec, op = std::move(op)](Handlers& handlers) -> std::unique_ptr<BoundMethod> {
    return std::make_unique<UnaryMethod<Handlers, Codec, Request, Reply>>(handlers, codec, op);
  };
  entry.present = true;
  return entry;
}


// What a streaming handler receives and sends on its call's stream, implemented by the stream
// (stream.cc): this header knows the stream only by name.
Status ReceiveOn(Stream& stream, PayloadSink& record);
Status SendOn(Stream& stream, const PayloadSource& record);
// Drops the peer's further Messages at once (Stream::DiscardFurtherMessages), so that a handler
// that will not receive any more does not hold up the reader behind an unread one.
void DiscardOn(Stream& stream);

// The call's stream as a streaming handler sees it: records of type `In` received from the
// peer, records of type `Out` sent to it, both through `Codec`. Receive and Send may run on two
// threads at once (one receiving, one sending); each of them on one thread at a time.
template <typename Codec, typename In, typename Out>
class RecordStream {
 public:
  RecordStream(const Codec& codec, Stream& stream) : codec_(codec), stream_(stream) {}

  // Waits for the peer's next Message and decodes it into `record`. Fails with the receive
  // side's closing error once the peer's sending has ended (Error::Eof() after its CloseSend).
  Status Receive(In& record) {
    DecodeInto<Codec, In> sink(codec_, record);
    return ReceiveOn(stream_, sink);
  }
  // Sends `record` as one Message.
  Status Send(const Out& record) {
    EncodeFrom<Codec, Out> source(codec_, record);
    return SendOn(stream_, source);
  }
  // Drops the peer's further Messages.
  void DiscardFurther() { DiscardOn(stream_); }

  Stream& stream() { return stream_; }

 private:
  const Codec& codec_;
  Stream& stream_;
};

// A streaming method bound to a handler set, of the kStream shape (the handler receives every
// record itself) or the kStreamWithRequest shape (the first record, a `Request`, is decoded for
// it before it runs). The handler receives `In` and sends `Out` records on its RecordStream and
// returns a last record (sent before the layer's CloseSend; null for none) or an error, which
// the layer sends as the call's Error packet. `Codec` is as for UnaryMethod.
template <typename Handlers, typename Codec, typename Request, typename In, typename Out>
class StreamMethod final : public BoundMethod {
 public:
  using Records = RecordStream<Codec, In, Out>;
  // For the kStream shape: the call context and the stream.
  using Operation = std::function<Result<std::unique_ptr<Out>>(Handlers&, CallContext&, Records&)>;
  // For the kStreamWithRequest shape: the same with the first record.
  using RequestOperation = std::function<Result<std::unique_ptr<Out>>(Handlers&, CallContext&,
                                                                      const Request&, Records&)>;

  // `handlers` and `codec` outlive the method. Exactly one of `op` and `request_op` is set.
  StreamMethod(Handlers& handlers, const Codec& codec, Operation op, RequestOperation request_op)
      : handlers_(handlers),
        codec_(codec),
        op_(std::move(op)),
        request_op_(std::move(request_op)) {}

  class Call final : public MethodCall, private PayloadSource {
   public:
    explicit Call(const StreamMethod& method) : method_(method) {}

    // Implements MethodCall. Decode is called only for the kStreamWithRequest shape.
    Status Decode(std::string_view data) override {
      return method_.codec_.Unmarshal(data, request_);
    }
    Result<const PayloadSource*> Run(CallContext& ctx, Stream& stream) override {
      Records records(method_.codec_, stream);
      Result<std::unique_ptr<Out>> result =
          method_.op_ ? method_.op_(method_.handlers_, ctx, records)
                      : method_.request_op_(method_.handlers_, ctx, request_, records);
      if (!result.ok()) return std::move(result).error();
      last_ = std::move(result).value();
      const PayloadSource* source = nullptr;
      if (last_ != nullptr) source = this;
      return source;
    }

   private:
    // Implements PayloadSource: the last record.
    Status EncodeAppend(std::string& buf) const override {
      return method_.codec_.MarshalAppend(buf, *last_);
    }

    const StreamMethod& method_;
    Request request_;
    std::unique_ptr<Out> last_;
  };

  // Implements BoundMethod.
  std::unique_ptr<MethodCall> NewCall() const override { return std::make_unique<Call>(*this); }

 private:
  Handlers& handlers_;
  const Codec& codec_;
  const Operation op_;
  const RequestOperation request_op_;
};

// The entry of a kStream method at `path`: the handler receives `In` and sends `Out` records.
template <typename Handlers, typename In, typename Out, typename Codec>
MethodEntry<Handlers> StreamEntry(
    std::string path, const Codec& codec,
    typename StreamMethod<Handlers, Codec, In, In, Out>::Operation op) {
  MethodEntry<Handlers> entry;
  entry.path = std::move(path);
  entry.shape = MethodShape::kStream;
  entry.bind = [&codec, op = std::move(op)](Handlers& handlers) -> std::unique_ptr<BoundMethod> {
    return std::make_unique<StreamMethod<Handlers, Codec, In, In, Out>>(handlers, codec, op,
                                                                       nullptr);
  };
  entry.present = true;
  return entry;
}

// The entry of a kStreamWithRequest method at `path`: one `Request` decoded for the handler,
// which sends `Out` records (and receives none: further Messages are the peer's error, and the
// handler drops them with DiscardFurther).
template <typename Handlers, typename Request, typename Out, typename Codec>
MethodEntry<Handlers> StreamWithRequestEntry(
    std::string path, const Codec& codec,
    typename StreamMethod<Handlers, Codec, Request, Request, Out>::RequestOperation op) {
  MethodEntry<Handlers> entry;
  entry.path = std::move(path);
  entry.shape = MethodShape::kStreamWithRequest;
  entry.bind = [&codec, op = std::move(op)](Handlers& handlers) -> std::unique_ptr<BoundMethod> {
    return std::make_unique<StreamMethod<Handlers, Codec, Request, Request, Out>>(
        handlers, codec, nullptr, op);
  };
  entry.present = true;
  return entry;
}

}  // namespace vorrel::rpc
