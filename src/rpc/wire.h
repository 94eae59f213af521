#pragma once

// The wire layer of the RPC transport: frames, packets, their varint headers, the error and
// metadata payloads, and the two objects that move bytes, PacketReader (connection bytes to
// packets) and FrameWriter (frames to connection bytes, buffered). It assumes of the layer
// below only a byte connection (base/conn.h): Read returns at least one byte or an error (the
// end of the stream is "EOF"), Write writes everything, Close from any thread unblocks both.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

namespace vorrel::rpc {

// Error classes of the transport. The text of a classed error is "class: inner text".
inline constexpr std::string_view kProtocolError = "protocol error";
inline constexpr std::string_view kInternalError = "internal error";
inline constexpr std::string_view kManagerClosed = "manager closed";
// The transport's own general class.
inline constexpr std::string_view kRpcError = "rpc";

// Limits of the receiving side.
inline constexpr size_t kMaxPacketData = 4194304;     // 4 MiB
inline constexpr size_t kMaxBufferedBytes = 4194332;  // 4 MiB + 28
inline constexpr size_t kReadRoom = 4096;
// A connection silent this long between packets gives its read buffers back (its own and its
// transport's) until the peer sends again: idle connections are most of a fleet's.
inline constexpr std::chrono::milliseconds kIdleBufferRelease{100};
inline constexpr size_t kDefaultWriterBuffer = 4096;
inline constexpr size_t kDefaultSplitSize = 65536;
inline constexpr size_t kMaxVarintLen = 10;

// What a packet is. Values without a name (0, 4, 8 to 63) are carried as they are.
enum class PacketKind : uint8_t {
  Invoke = 1,
  Message = 2,
  Error = 3,
  Close = 5,
  CloseSend = 6,
  InvokeMetadata = 7,
};

// "Invoke", ..., or "Kind(4)" for a number without a name.
std::string KindName(PacketKind kind);

// (stream ID, message ID), ordered lexicographically.
struct PacketId {
  uint64_t stream = 0;
  uint64_t message = 0;
  friend auto operator<=>(const PacketId&, const PacketId&) = default;
};

// One unit on the wire. `data` refers into the bytes it was parsed from, or to the caller's
// bytes when writing.
struct Frame {
  std::string_view data;
  PacketId id;
  PacketKind kind{};
  bool done = false;
  bool control = false;
};

// A complete packet. `data` is the caller's reusable buffer (see PacketReader::ReadPacket).
struct Packet {
  std::string data;
  PacketId id;
  PacketKind kind{};
};

// Appends `v` in its shortest varint form.
void AppendVarint(std::string& out, uint64_t v);

enum class VarintRead { kOk, kIncomplete, kTooLong };
// Reads one varint from the front of `in`: on kOk, `*value` and `*len` are set. At most 10
// bytes are read; the tenth contributes only its bit 0.
VarintRead ReadVarint(std::string_view in, uint64_t* value, size_t* len);
// The error of a varint longer than 10 bytes (general class).
Error VarintTooLong();

// A frame parsed from the front of a byte range, and what follows it.
struct ParsedFrame {
  Frame frame;
  std::string_view rest;
};
// Parses one frame from the front of `in`: the frame (referring into `in`) and the rest, or
// nullopt when more bytes are needed ("incomplete"; nothing consumed), or the varint error.
Result<std::optional<ParsedFrame>> ParseFrame(std::string_view in);
// Appends the encoding of `frame`: header byte, stream ID, message ID, data length, data.
void AppendFrame(std::string& out, const Frame& frame);

// The memory that packet readers sharing it may hold for large incoming packets. A reader
// holds a reservation only while it reads a packet whose buffer or data is beyond 64 KiB, and
// only for what it has allocated: its read buffer, which grows with the bytes that arrive up
// to what the frame header announced, and the packet's data. It gives the reservation back
// once the packet has been used (PacketReader::Recycle). A reader that cannot have what it
// needs waits and reads nothing meanwhile: the peer meets TCP backpressure.
//
// A reader that holds nothing waits holding nothing. One that holds some keeps it while it
// waits, so that everything a reader has allocated stays counted; and so that such readers
// cannot wait for each other for ever, one of them is let through beyond the limit whenever
// every reader that holds any is waiting. The budget is then exceeded by at most one reader's
// packet. Thread-safety: every operation from any thread.
class ReadBudget {
 public:
  // What the daemon's connections share: 256 MiB.
  static constexpr size_t kProcessBytes = size_t{256} << 20;
  static ReadBudget& Process();

  explicit ReadBudget(size_t bytes) : limit_(bytes) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // Raises what a reader holds from `held` to `held + more`, waiting while that does not fit
  // (a reader that holds nothing is also let through once nothing else is held, however much
  // it asks). Returns false, taking nothing, once `abandon` is seen set: it is looked at when
  // the wait starts and at every Interrupt.
  bool Grow(size_t held, size_t more, const std::atomic<bool>& abandon);
  // Lowers what a reader holds from `held` by `less` (up to all of it).
  void Shrink(size_t held, size_t less);
  // Wakes every waiter to look at its abandon flag again.
  void Interrupt();
  size_t used() const;
  // How many readers that hold some of the budget wait for more (for tests and diagnostics).
  size_t waiting_holders() const;

 private:
  const size_t limit_;
  mutable Mutex mu_;
  CondVar cv_;
  size_t used_ VORREL_GUARDED_BY(mu_) = 0;
  // Readers that hold some, and how many of them wait for more.
  size_t holders_ VORREL_GUARDED_BY(mu_) = 0;
  size_t waiting_holders_ VORREL_GUARDED_BY(mu_) = 0;
};

// Buffers and packets up to this size need no reservation.
inline constexpr size_t kSmallPacketBytes = 65536;

// How long a reader inside a packet waits for the peer's next bytes, by default.
inline constexpr std::chrono::milliseconds kReadStallTimeout{30000};

// Reads packets from a connection. Used by one thread only (the connection's reader); no lock.
// The read buffer is kept between packets and grows geometrically, up to what the frame being
// read needs (or the largest frame the reader accepts, before its header is complete); frames refer into it and their data is appended to the
// packet the caller lends. A buffer grown beyond 64 KiB shrinks back to 8 KiB once the large
// frame has passed and at most 4096 bytes are buffered, so a connection keeps no large buffer
// between large packets.
class PacketReader {
 public:
  explicit PacketReader(Conn& conn);
  ~PacketReader();
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  // Reserves memory for large packets from `budget` (see ReadBudget); ReadPacket fails with
  // "read budget: connection ending" when `abandon` is set while it waits for the
  // reservation. Before the first ReadPacket.
  void set_budget(ReadBudget* budget, const std::atomic<bool>* abandon) {
    budget_ = budget;
    abandon_ = abandon;
  }
  // Inside a packet (part of a frame buffered, or a packet's frames not all read), a read
  // that brings no byte within `timeout` fails ("read: connection timed out"); zero for no
  // limit. Between packets a read waits for ever; after kIdleBufferRelease of it the read
  // buffer is freed (and the connection's, ReleaseIdleBuffers) until bytes arrive. Before the
  // first ReadPacket.
  void set_stall_timeout(std::chrono::milliseconds timeout) { stall_timeout_ = timeout; }
  // Called each time the idle reader has given its buffers back (may be empty). Before the
  // first ReadPacket.
  void set_buffers_released(std::function<void()> released) { released_ = std::move(released); }

  // Reads the next complete packet into `pkt`, reusing the capacity of `pkt.data` (its content
  // is discarded). Errors: the connection's read error unchanged ("EOF" at the end), or a
  // "protocol error". Any error is final for the connection.
  Status ReadPacket(Packet& pkt);
  // The caller is done with `pkt`, the packet returned last: a large data buffer is freed,
  // and the reservation held for it goes back to the budget.
  void Recycle(Packet& pkt);

  // For tests: the read buffer's current capacity, the last accepted identifier, and what
  // this reader holds of its budget.
  size_t buffer_capacity() const { return cap_; }
  PacketId last_id() const { return last_; }
  size_t reserved() const { return charged_; }

 private:
  // Reads more bytes. `frame_bytes`: the whole size of the frame at the front of the buffer
  // when its header is complete, else 0; `packet_cap`: the capacity of the packet's data.
  Status fill(size_t frame_bytes, bool inside_packet, size_t packet_cap);
  // Replaces a large read buffer by a small one holding the buffered bytes.
  void shrinkBuffer(size_t packet_cap);
  // Holds at least what a buffer of `buffer_cap` and packet data of `packet_cap` bytes need
  // of the budget (only the parts beyond kSmallPacketBytes count).
  Status charge(size_t buffer_cap, size_t packet_cap);
  // Gives back what is held beyond those needs.
  void settle(size_t packet_cap);

  Conn& conn_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  // Unconsumed bytes are buf_[start_, end_).
  size_t start_ = 0;
  size_t end_ = 0;
  PacketId last_{1, 1};
  // A packet (2^64 - 1, 2^64 - 1) was accepted: no identifier is higher.
  bool exhausted_ = false;
  ReadBudget* budget_ = nullptr;
  const std::atomic<bool>* abandon_ = nullptr;
  // What this reader holds of the budget.
  size_t charged_ = 0;
  std::chrono::milliseconds stall_timeout_{0};
  std::function<void()> released_;
};

// How many bytes a writer may hold back for a sender that sends several frames in a row
// (FrameWriter::WriteFrame's `hold`), so that they go out in one connection write.
inline constexpr size_t kMaxHeldBytes = 64 * 1024;

// Buffers encoded frames and writes them to the connection in chunks of about `buffer_size`
// bytes. Thread-safety: every operation may be called from any thread; the lock makes each
// write, flush and reset atomic with respect to the others. The lock is held across the
// connection write on purpose: it exists to keep whole frames in order on the connection, and
// Conn::Close from another thread unblocks a stuck write.
class FrameWriter {
 public:
  // `buffer_size` 0 means 4096.
  explicit FrameWriter(Conn& conn, size_t buffer_size = 0);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Appends the frame; writes the whole buffer once it holds `buffer_size` bytes or more, or
  // with `hold` (more frames follow at once) once it holds kMaxHeldBytes or more. A buffer
  // grown for held frames keeps its size until FlushAndRelease or Reset (the end of the call):
  // freeing it after every write would have every run of records fault in fresh pages.
  Status WriteFrame(const Frame& frame, bool hold = false);
  // A frame of `size` data bytes (done set, control clear) whose data `append` (a
  // `Status(std::string&)`) appends to the buffer it is given: encoded in place rather than
  // copied from elsewhere. When it fails or appends other than `size` bytes, the frame is taken
  // back out whole and the error returned. `hold` as for WriteFrame.
  template <typename Append>
  Status WriteFrameWith(PacketId id, PacketKind kind, size_t size, Append&& append, bool hold) {
    MutexLock lock(mu_);
    const size_t before = buf_.size();
    if (hold) reserveForHold(size + kMaxFrameHeader);
    appendHeader(Frame{{}, id, kind, /*done=*/true, /*control=*/false}, size);
    const size_t header_end = buf_.size();
    Status st = append(buf_);
    if (st.ok() && buf_.size() - header_end != size) {
      st = Error::OfClass(kInternalError, "encoded size differs from the announced one");
    }
    if (!st.ok()) {
      buf_.resize(before);
      return st;
    }
    if (before == 0) unsent_.store(true);
    return writeIfFull(hold);
  }
  // One frame with done set and control clear.
  Status WritePacket(PacketId id, PacketKind kind, std::string_view data);
  // Writes what is buffered; a no-op when nothing is.
  Status Flush();
  // Flush, then a buffer grown for held frames goes back to its usual size, so that a
  // connection keeps no large buffer between calls.
  Status FlushAndRelease();
  // Drops what is buffered without writing it.
  void Reset();
  // Whether buffered bytes await writing. Read without the lock.
  bool Unsent() const { return unsent_.load(); }

 private:
  Status writeLocked() VORREL_REQUIRES(mu_);
  // Writes the buffer when it is full (for `hold`, when it holds kMaxHeldBytes).
  Status writeIfFull(bool hold) VORREL_REQUIRES(mu_);
  // Appends a frame's header for `size` data bytes.
  void appendHeader(const Frame& frame, size_t size) VORREL_REQUIRES(mu_);
  // Makes room at once for what held frames will add, rather than letting the buffer double
  // its way there; marks the buffer as grown for them.
  void reserveForHold(size_t more) VORREL_REQUIRES(mu_);
  // An empty buffer grown for held frames goes back to the usual size.
  void releaseHeld() VORREL_REQUIRES(mu_);

  // The longest frame header: the header byte and three varints.
  static constexpr size_t kMaxFrameHeader = 1 + 3 * kMaxVarintLen;

  Conn& conn_;
  const size_t size_;
  Mutex mu_;
  std::string buf_ VORREL_GUARDED_BY(mu_);
  // Set and cleared under mu_; read without it by Unsent().
  std::atomic<bool> unsent_{false};
  // The buffer was grown for held frames; it shrinks back once written.
  bool held_large_ VORREL_GUARDED_BY(mu_) = false;
};

// Appends an error payload: the 8-byte big-endian code of `err` (Error::Code), then its text.
void AppendErrorPayload(std::string& out, const Error& err);
// Decodes an error payload. Shorter than 8 bytes: an error without code holding the bytes and
// a note that the data is invalid. Code 0: a plain error; otherwise a coded one.
Error DecodeErrorPayload(std::string_view data);

using MetadataPairs = std::map<std::string, std::string>;
// Decodes a metadata payload strictly: "invalid data" for any departure from the layout, the
// varint error for a varint longer than 10 bytes. A later value of a key wins.
Result<MetadataPairs> DecodeMetadata(std::string_view data);

}  // namespace vorrel::rpc
