#include "rpc/wire.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace vorrel::rpc {

std::string KindName(PacketKind kind) {
  switch (kind) {
    case PacketKind::Invoke:
      return "Invoke";
    case PacketKind::Message:
      return "Message";
    case PacketKind::Error:
      return "Error";
    case PacketKind::Close:
      return "Close";
    case PacketKind::CloseSend:
      return "CloseSend";
    case PacketKind::InvokeMetadata:
      return "InvokeMetadata";
  }
  return "Kind(" + std::to_string(static_cast<unsigned>(kind)) + ")";
}

void AppendVarint(std::string& out, uint64_t v) {
  char tmp[kMaxVarintLen];
  size_t n = 0;
  while (v >= 0x80) {
    tmp[n++] = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  tmp[n++] = static_cast<char>(v);
  out.append(tmp, n);
}

VarintRead ReadVarint(std::string_view in, uint64_t* value, size_t* len) {
  uint64_t v = 0;
  size_t i = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (i >= in.size()) return VarintRead::kIncomplete;
    const uint8_t b = static_cast<uint8_t>(in[i++]);
    // At shift 63 only bit 0 survives the shift, which is how the tenth byte is limited.
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) {
      *value = v;
      *len = i;
      return VarintRead::kOk;
    }
  }
  return VarintRead::kTooLong;
}

Error VarintTooLong() { return Error::OfClass(kRpcError, "varint too long"); }

Result<std::optional<ParsedFrame>> ParseFrame(std::string_view in) {
  if (in.size() < 4) return std::optional<ParsedFrame>();
  const uint8_t header = static_cast<uint8_t>(in[0]);
  ParsedFrame pf;
  pf.frame.done = (header & 0x01) != 0;
  pf.frame.kind = static_cast<PacketKind>((header & 0x7E) >> 1);
  pf.frame.control = (header & 0x80) != 0;
  size_t pos = 1;
  uint64_t fields[3];
  for (uint64_t& field : fields) {
    size_t len = 0;
    switch (ReadVarint(in.substr(pos), &field, &len)) {
      case VarintRead::kOk:
        pos += len;
        break;
      case VarintRead::kIncomplete:
        return std::optional<ParsedFrame>();
      case VarintRead::kTooLong:
        return VarintTooLong();
    }
  }
  pf.frame.id = PacketId{fields[0], fields[1]};
  const uint64_t n = fields[2];
  if (in.size() - pos < n) return std::optional<ParsedFrame>();
  pf.frame.data = in.substr(pos, n);
  pf.rest = in.substr(pos + n);
  return std::optional<ParsedFrame>(pf);
}

namespace {

// A frame's header byte, its identifiers and the length of `size` data bytes.
void appendFrameHeader(std::string& out, const Frame& frame, size_t size) {
  uint8_t header = static_cast<uint8_t>((static_cast<uint8_t>(frame.kind) & 0x3F) << 1);
  if (frame.done) header |= 0x01;
  if (frame.control) header |= 0x80;
  out.push_back(static_cast<char>(header));
  AppendVarint(out, frame.id.stream);
  AppendVarint(out, frame.id.message);
  AppendVarint(out, size);
}

}  // namespace

void AppendFrame(std::string& out, const Frame& frame) {
  appendFrameHeader(out, frame, frame.data.size());
  out.append(frame.data);
}

// ---- ReadBudget

ReadBudget& ReadBudget::Process() {
  static ReadBudget budget(kProcessBytes);
  return budget;
}

bool ReadBudget::Grow(size_t held, size_t more, const std::atomic<bool>& abandon) {
  if (more == 0) return true;
  MutexLock lock(mu_);
  if (held > 0) ++waiting_holders_;
  cv_.Wait(mu_, [&] {
    mu_.AssertHeld();
    if (abandon.load() || used_ + more <= limit_) return true;
    // Nothing held elsewhere, or every holder waits: nobody would ever give memory back.
    return held == 0 ? used_ == 0 : waiting_holders_ == holders_;
  });
  if (held > 0) --waiting_holders_;
  if (abandon.load()) return false;
  used_ += more;
  if (held == 0) ++holders_;
  return true;
}

void ReadBudget::Shrink(size_t held, size_t less) {
  if (less == 0) return;
  MutexLock lock(mu_);
  used_ -= less;
  if (less == held) --holders_;
  cv_.NotifyAll();
}

void ReadBudget::Interrupt() {
  MutexLock lock(mu_);
  cv_.NotifyAll();
}

size_t ReadBudget::used() const {
  MutexLock lock(mu_);
  return used_;
}

size_t ReadBudget::waiting_holders() const {
  MutexLock lock(mu_);
  return waiting_holders_;
}

// ---- PacketReader

namespace {

// The largest buffer a reader needs: the most unconsumed bytes it accepts, plus read room.
constexpr size_t kMaxBufferCapacity = kMaxBufferedBytes + kReadRoom;
// What a buffer grown beyond kSmallPacketBytes shrinks back to.
constexpr size_t kShrunkCapacity = 2 * kReadRoom;

// The part of a buffer of `cap` bytes that is charged to the budget.
size_t largePart(size_t cap) { return cap > kSmallPacketBytes ? cap : 0; }

// The whole size of the frame at the front of `in` (header and data) once its header is
// complete; 0 before. A length beyond what the reader can ever buffer counts as that limit.
size_t announcedFrameBytes(std::string_view in) {
  size_t pos = 1;
  uint64_t field = 0;
  for (int i = 0; i < 3; ++i) {
    if (pos >= in.size()) return 0;
    size_t len = 0;
    if (ReadVarint(in.substr(pos), &field, &len) != VarintRead::kOk) return 0;
    pos += len;
  }
  return field > kMaxBufferCapacity - pos ? kMaxBufferCapacity : pos + field;
}

}  // namespace

PacketReader::PacketReader(Conn& conn) : conn_(conn) {}

PacketReader::~PacketReader() {
  if (charged_ > 0) budget_->Shrink(charged_, charged_);
}

Status PacketReader::charge(size_t buffer_cap, size_t packet_cap) {
  if (budget_ == nullptr) return OkStatus();
  const size_t need = largePart(buffer_cap) + largePart(packet_cap);
  if (need <= charged_) return OkStatus();
  static const std::atomic<bool> kNever{false};
  if (!budget_->Grow(charged_, need - charged_, abandon_ != nullptr ? *abandon_ : kNever)) {
    return Error("read budget: connection ending");
  }
  charged_ = need;
  return OkStatus();
}

void PacketReader::settle(size_t packet_cap) {
  if (budget_ == nullptr) return;
  const size_t need = largePart(cap_) + largePart(packet_cap);
  if (need >= charged_) return;
  budget_->Shrink(charged_, charged_ - need);
  charged_ = need;
}

void PacketReader::shrinkBuffer(size_t packet_cap) {
  const size_t n = end_ - start_;
  std::unique_ptr<char[]> shrunk(new char[kShrunkCapacity]);
  if (n > 0) std::memcpy(shrunk.get(), buf_.get() + start_, n);
  buf_ = std::move(shrunk);
  cap_ = kShrunkCapacity;
  start_ = 0;
  end_ = n;
  settle(packet_cap);
}

Status PacketReader::fill(size_t frame_bytes, bool inside_packet, size_t packet_cap) {
  if (!inside_packet && start_ == end_ && !conn_.WaitReadable(kIdleBufferRelease)) {
    // The peer has gone quiet between packets: hold no buffer for it until it speaks again.
    buf_.reset();
    cap_ = 0;
    start_ = end_ = 0;
    settle(packet_cap);
    conn_.ReleaseIdleBuffers();
    if (released_) released_();
    // What this wait meets (bytes, the end, a failure), the read below reports.
    (void)conn_.WaitReadable(std::chrono::milliseconds::max());
  }
  if (start_ > 0) {
    // Keep the unconsumed tail at the front so the room behind it is as large as it can be.
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Back to a small size (with room for what is buffered) once the large frame has passed.
  if (cap_ > kSmallPacketBytes && end_ <= kReadRoom && frame_bytes <= kReadRoom) {
    shrinkBuffer(packet_cap);
  }
  if (cap_ - end_ < kReadRoom) {
    // Twice the old size plus the read room, but never more than the largest frame needs,
    // nor, once its header tells, more than the frame at the front needs. Each step is
    // charged as it is taken: what a peer holds of the budget is never much more than it
    // has sent.
    size_t cap = std::min(2 * cap_ + kReadRoom, kMaxBufferCapacity);
    if (frame_bytes > 0) cap = std::min(cap, frame_bytes + kReadRoom);
    if (cap > kSmallPacketBytes) VORREL_RETURN_IF_ERROR(charge(cap, packet_cap));
    std::unique_ptr<char[]> grown(new char[cap]);
    if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  auto room = std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.get()) + end_, cap_ - end_);
  // Inside a packet the peer has to keep sending; between packets it may stay silent.
  Result<size_t> n = inside_packet && stall_timeout_.count() > 0
                         ? conn_.ReadWithin(room, stall_timeout_)
                         : conn_.Read(room);
  if (!n.ok()) return std::move(n).error();
  end_ += *n;
  if (end_ > kMaxBufferedBytes) return Error::OfClass(kProtocolError, "data overflow");
  return OkStatus();
}

void PacketReader::Recycle(Packet& pkt) {
  // Swapped, not assigned: assigning an empty string keeps the large capacity.
  if (pkt.data.capacity() > kSmallPacketBytes) std::string().swap(pkt.data);
  settle(pkt.data.capacity());
}

Status PacketReader::ReadPacket(Packet& pkt) {
  // The caller is done with the previous packet's data.
  Recycle(pkt);
  pkt.data.clear();
  pkt.id = PacketId{};
  pkt.kind = PacketKind{};
  bool assembling = false;
  for (;;) {
    std::string_view avail(buf_.get() + start_, end_ - start_);
    Result<std::optional<ParsedFrame>> parsed = ParseFrame(avail);
    if (!parsed.ok()) return Error::Classed(kProtocolError, std::move(parsed).error());
    if (!parsed->has_value()) {
      VORREL_RETURN_IF_ERROR(fill(announcedFrameBytes(avail), assembling || !avail.empty(),
                                  pkt.data.capacity()));
      continue;
    }
    const Frame& f = (*parsed)->frame;
    start_ = end_ - (*parsed)->rest.size();
    if (f.control) continue;
    if (exhausted_ || f.id < last_) {
      return Error::OfClass(kProtocolError, "id monotonicity violation");
    }
    if (f.id == last_ && assembling) {
      if (f.kind != pkt.kind) return Error::OfClass(kProtocolError, "packet kind change");
    } else {
      // A later identifier ends whatever was being assembled; that packet is lost.
      last_ = f.id;
      pkt.data.clear();
      pkt.id = f.id;
      pkt.kind = f.kind;
      assembling = true;
    }
    const size_t size = pkt.data.size() + f.data.size();
    if (size > kMaxPacketData) return Error::OfClass(kProtocolError, "data overflow");
    if (size > pkt.data.capacity()) {
      // A last frame makes the packet exactly its size; otherwise more frames may follow.
      const size_t old_cap = pkt.data.capacity();
      const size_t want =
          f.done ? size : std::max(size, std::min(2 * old_cap, kMaxPacketData));
      // The string may round a small growth up to twice its old size: charged as such, and
      // settled to what it took.
      VORREL_RETURN_IF_ERROR(charge(cap_, std::max(want, 2 * old_cap)));
      pkt.data.reserve(want);
      settle(pkt.data.capacity());
    }
    pkt.data.append(f.data);
    if (f.done) {
      // The next packet needs a higher identifier. Past message ID 2^64 - 1 that is the next
      // stream's first: a plain increment would wrap to (stream, 0) and let the peer go back.
      if (last_.message != UINT64_MAX) {
        ++last_.message;
      } else if (last_.stream != UINT64_MAX) {
        last_ = PacketId{last_.stream + 1, 0};
      } else {
        exhausted_ = true;
      }
      // The large frame has passed: its buffer goes now, not when the next bytes are awaited.
      if (cap_ > kSmallPacketBytes && end_ - start_ <= kReadRoom) {
        shrinkBuffer(pkt.data.capacity());
      }
      return OkStatus();
    }
  }
}

// ---- FrameWriter

FrameWriter::FrameWriter(Conn& conn, size_t buffer_size)
    : conn_(conn), size_(buffer_size == 0 ? kDefaultWriterBuffer : buffer_size) {}

Status FrameWriter::writeLocked() {
  mu_.AssertHeld();
  Status st = conn_.Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()));
  buf_.clear();
  unsent_.store(false);
  return st;
}

void FrameWriter::releaseHeld() {
  mu_.AssertHeld();
  if (!held_large_ || !buf_.empty()) return;
  // Swapped, since clearing keeps the capacity.
  std::string().swap(buf_);
  buf_.reserve(size_);
  held_large_ = false;
}

Status FrameWriter::FlushAndRelease() {
  MutexLock lock(mu_);
  Status st = buf_.empty() ? OkStatus() : writeLocked();
  releaseHeld();
  return st;
}

void FrameWriter::reserveForHold(size_t more) {
  mu_.AssertHeld();
  if (buf_.capacity() - buf_.size() >= more) return;
  buf_.reserve(std::max(buf_.size() + more, kMaxHeldBytes + kSmallPacketBytes));
  held_large_ = true;
}

Status FrameWriter::writeIfFull(bool hold) {
  mu_.AssertHeld();
  if (buf_.size() >= (hold ? std::max(size_, kMaxHeldBytes) : size_)) return writeLocked();
  return OkStatus();
}

void FrameWriter::appendHeader(const Frame& frame, size_t size) {
  mu_.AssertHeld();
  appendFrameHeader(buf_, frame, size);
}

Status FrameWriter::WriteFrame(const Frame& frame, bool hold) {
  MutexLock lock(mu_);
  if (buf_.empty()) unsent_.store(true);
  if (hold) reserveForHold(frame.data.size() + kMaxFrameHeader);
  AppendFrame(buf_, frame);
  return writeIfFull(hold);
}

Status FrameWriter::WritePacket(PacketId id, PacketKind kind, std::string_view data) {
  return WriteFrame(Frame{data, id, kind, /*done=*/true, /*control=*/false});
}

Status FrameWriter::Flush() {
  MutexLock lock(mu_);
  if (buf_.empty()) return OkStatus();
  return writeLocked();
}

void FrameWriter::Reset() {
  MutexLock lock(mu_);
  buf_.clear();
  releaseHeld();
  unsent_.store(false);
}

// ---- payloads

void AppendErrorPayload(std::string& out, const Error& err) {
  const uint64_t code = err.Code();
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((code >> shift) & 0xFF));
  }
  out.append(err.text());
}

Error DecodeErrorPayload(std::string_view data) {
  if (data.size() < 8) {
    return Error(std::string(data) + " (invalid error data)");
  }
  uint64_t code = 0;
  for (size_t i = 0; i < 8; ++i) code = (code << 8) | static_cast<uint8_t>(data[i]);
  std::string text(data.substr(8));
  if (code == 0) return Error(std::move(text));
  return Error::Coded(std::move(text), code);
}

namespace {

// One length-prefixed part: `tag`, a varint, that many bytes. The varint error passes through;
// every other shortfall is "invalid data".
Result<std::string_view> takeField(std::string_view& in, char tag) {
  if (in.empty() || in[0] != tag) return Error("invalid data");
  uint64_t len = 0;
  size_t n = 0;
  switch (ReadVarint(in.substr(1), &len, &n)) {
    case VarintRead::kOk:
      break;
    case VarintRead::kIncomplete:
      return Error("invalid data");
    case VarintRead::kTooLong:
      return VarintTooLong();
  }
  in.remove_prefix(1 + n);
  if (in.size() < len) return Error("invalid data");
  std::string_view field = in.substr(0, len);
  in.remove_prefix(len);
  return field;
}

}  // namespace

Result<MetadataPairs> DecodeMetadata(std::string_view data) {
  MetadataPairs pairs;
  while (!data.empty()) {
    Result<std::string_view> entry = takeField(data, 0x0A);
    if (!entry.ok()) return std::move(entry).error();
    std::string_view kv = *entry;
    Result<std::string_view> key = takeField(kv, 0x0A);
    if (!key.ok()) return std::move(key).error();
    Result<std::string_view> value = takeField(kv, 0x12);
    if (!value.ok()) return std::move(value).error();
    if (!kv.empty()) return Error("invalid data");
    pairs.insert_or_assign(std::string(*key), std::string(*value));
  }
  return pairs;
}

}  // namespace vorrel::rpc
