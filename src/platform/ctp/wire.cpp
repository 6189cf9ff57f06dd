// Framing of the loopback wire.
#include "platform/ctp/wire.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>

namespace fgwire {

namespace {

// One row of the kind table. `record` is a function rather than a pointer to the record info, so
// the info is fetched only when asked for.
struct MsgInfo {
  Msg type;
  const char* name;
  const CtpRecordInfo* (*record)();
  Carries carries;
};

constexpr Carries kRequest{Sender::Api, Body::Record, Info::None};
constexpr Carries kIds{Sender::Api, Body::Ids, Info::None};
constexpr Carries kAnswer{Sender::Front, Body::MayBe, Info::MayBe};
constexpr Carries kReturn{Sender::Front, Body::Record, Info::MayBe};

// #name makes the row's printed name from the enum name. The captureless lambda converts to the
// plain function pointer MsgInfo expects.
#define FG_WIRE_ROW(name, rec, carries) MsgInfo{Msg::name, #name, [] { return &rec::record_info(); }, carries},
#define FG_WIRE_REQUEST_ROW(name, rec) FG_WIRE_ROW(name, rec, kRequest)
#define FG_WIRE_ANSWER_ROW(name, rec) FG_WIRE_ROW(name, rec, kAnswer)
#define FG_WIRE_RETURN_ROW(name, rec) FG_WIRE_ROW(name, rec, kReturn)

// Built once on first call. Refuse, Hold and Key carry a Record body yet have no record class;
// record_size gives their sizes instead.
const std::vector<MsgInfo>& msg_table() {
  static const std::vector<MsgInfo> table{
      MsgInfo{Msg::Heartbeat, "Heartbeat", nullptr, {Sender::Either, Body::None, Info::None}},
      MsgInfo{Msg::Hello, "Hello", nullptr, {Sender::Front, Body::None, Info::None}},
      MsgInfo{Msg::Refuse, "Refuse", nullptr, {Sender::Front, Body::Record, Info::None}},
      MsgInfo{Msg::RefuseAck, "RefuseAck", nullptr, {Sender::Api, Body::None, Info::None}},
      MsgInfo{Msg::Hold, "Hold", nullptr, {Sender::Front, Body::Record, Info::None}},
      MsgInfo{Msg::Key, "Key", nullptr, {Sender::Api, Body::Record, Info::None}},
      MsgInfo{Msg::Drop, "Drop", nullptr, {Sender::Front, Body::None, Info::None}},
      MsgInfo{Msg::OnRspError, "OnRspError", nullptr, {Sender::Front, Body::None, Info::Record}},
      FG_WIRE_TRADER_REQUESTS(FG_WIRE_REQUEST_ROW)
      FG_WIRE_ROW(MdReqUserLogin, CThostFtdcReqUserLoginField, kRequest)
      MsgInfo{Msg::SubscribeMarketData, "SubscribeMarketData", nullptr, kIds},
      MsgInfo{Msg::UnSubscribeMarketData, "UnSubscribeMarketData", nullptr, kIds},
      FG_WIRE_TRADER_ANSWERS(FG_WIRE_ANSWER_ROW)
      FG_WIRE_TRADER_RETURNS(FG_WIRE_RETURN_ROW)
      FG_WIRE_ROW(MdOnRspUserLogin, CThostFtdcRspUserLoginField, kAnswer)
      FG_WIRE_ROW(MdOnRspSubMarketData, CThostFtdcSpecificInstrumentField, kAnswer)
      FG_WIRE_ROW(MdOnRspUnSubMarketData, CThostFtdcSpecificInstrumentField, kAnswer)
      FG_WIRE_ROW(MdOnRtnDepthMarketData, CThostFtdcDepthMarketDataField, kReturn)
  };
  return table;
}

#undef FG_WIRE_ROW
#undef FG_WIRE_REQUEST_ROW
#undef FG_WIRE_ANSWER_ROW
#undef FG_WIRE_RETURN_ROW

// The size of the one record a kind carries (0 for none).
std::size_t record_size(const MsgInfo& mi) {
  // These three bodies are wire-only structs, so their size comes from the struct rather than a
  // record class.
  if (mi.type == Msg::Refuse) return sizeof(RefuseBody);
  if (mi.type == Msg::Hold) return sizeof(HoldBody);
  if (mi.type == Msg::Key) return sizeof(KeyBody);
  return mi.record ? mi.record()->size : 0;
}

// A 512-slot lookup indexed by the kind's numeric value. The largest kind in the table
// (MdOnRtnDepthMarketData, 303) fits. Values the table lacks, such as None and the Begin/End
// markers, stay nullptr and so read as unknown.
const MsgInfo* find_msg(Msg m) {
  static const std::vector<const MsgInfo*> index = [] {
    std::vector<const MsgInfo*> v(512, nullptr);
    for (const auto& r : msg_table()) v[static_cast<std::uint16_t>(r.type)] = &r;
    return v;
  }();
  const auto i = static_cast<std::uint16_t>(m);
  // A value of 512 or above, which can only come from a peer's raw type field, reads as unknown
  // instead of indexing past the end.
  return i < index.size() ? index[i] : nullptr;
}

// The value is appended in host byte order.
void put32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put16(std::string& out, std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }

// Reading through memcpy allows any alignment, since frame fields sit at arbitrary offsets in the
// buffer.
template <class T>
T get(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

const char* msg_name(Msg m) {
  const MsgInfo* r = find_msg(m);
  return r ? r->name : "";
}

// A linear, case-sensitive scan that returns the first row whose name matches.
Msg msg_by_name(std::string_view name) {
  for (const auto& r : msg_table())
    if (name == r.name) return r.type;
  return Msg::None;
}

// The pointer is into the static table and stays valid for the program's life.
const Carries* msg_carries(Msg m) {
  const MsgInfo* r = find_msg(m);
  return r ? &r->carries : nullptr;
}

// This is nullptr for the control kinds and both subscription kinds, even where they carry a body.
const CtpRecordInfo* msg_record(Msg m) {
  const MsgInfo* r = find_msg(m);
  return (r && r->record) ? r->record() : nullptr;
}

// Both bounds are exclusive: Begin is 100, so the first request is 101, and End is one past the
// last request.
bool is_trader_request(Msg m) {
  auto v = static_cast<std::uint16_t>(m);
  return v > static_cast<std::uint16_t>(Msg::TraderRequestsBegin) &&
         v < static_cast<std::uint16_t>(Msg::TraderRequestsEnd);
}

// Flags follow the pointers, not the sizes: a non-null body with body_size 0 still sets FlagBody.
// `rest` is the 16 header bytes after the length field plus the info and body, so a Key frame (a
// 64-byte KeyBody, no info) gets rest = 80 and is 84 bytes in all. Every field is appended in host
// byte order, which holds because both ends are this build.
void encode(std::string& out, Msg type, std::int32_t request_id, bool last,
            const CThostFtdcRspInfoField* info, const void* body, std::size_t body_size,
            std::int32_t aux, std::int32_t aux2) {
  std::uint16_t flags = 0;
  if (last) flags |= FlagLast;
  if (info) flags |= FlagInfo;
  if (body) flags |= FlagBody;
  const std::size_t rest = kHeaderBytes - 4 + (info ? sizeof(CThostFtdcRspInfoField) : 0) + (body ? body_size : 0);
  out.reserve(out.size() + 4 + rest);
  put32(out, static_cast<std::uint32_t>(rest));
  put16(out, static_cast<std::uint16_t>(type));
  put16(out, flags);
  put32(out, static_cast<std::uint32_t>(request_id));
  put32(out, static_cast<std::uint32_t>(aux));
  put32(out, static_cast<std::uint32_t>(aux2));
  if (info) out.append(reinterpret_cast<const char*>(info), sizeof(CThostFtdcRspInfoField));
  if (body) out.append(static_cast<const char*>(body), body_size);
}

// Buffered bytes are dropped once all of them are consumed. Otherwise the consumed prefix is
// erased only when it exceeds 64 KiB and is more than half the buffer. Either step moves the
// bytes, so body pointers from an earlier next() no longer hold after a feed.
void FrameReader::feed(const char* data, std::size_t n) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (1u << 16) && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data, n);
}

// Under 4 bytes the length is unknown, so the reader asks for more.
int FrameReader::next(Frame& f) {
  const std::size_t avail = buf_.size() - pos_;
  if (avail < 4) return 0;
  const char* p = buf_.data() + pos_;
  const std::uint32_t length = get<std::uint32_t>(p);
  // The length is checked before the whole frame has arrived. A length below the 16 header bytes,
  // or above the 64 MiB cap, fails at once rather than waiting for bytes that would be buffered.
  if (length < kHeaderBytes - 4 || length > kMaxFrameBytes) return -1;
  if (avail < 4 + static_cast<std::size_t>(length)) return 0;

  const auto type = static_cast<Msg>(get<std::uint16_t>(p + 4));
  const std::uint16_t flags = get<std::uint16_t>(p + 6);
  const MsgInfo* mi = find_msg(type);
  // Any flag bit outside the three known ones makes the frame malformed.
  if (!mi || (flags & ~(FlagLast | FlagInfo | FlagBody))) return -1;
  const Carries& c = mi->carries;
  // Each reader is bound to one sending end, so a kind the other end never sends is rejected.
  if (c.sender != Sender::Either && c.sender != from_) return -1;

  // What the kind carries is judged whole before any of it is copied out.
  const std::size_t end = 4 + static_cast<std::size_t>(length);
  const bool has_info = (flags & FlagInfo) != 0;
  const bool has_body = (flags & FlagBody) != 0;
  const std::size_t info_size = has_info ? sizeof(CThostFtdcRspInfoField) : 0;
  if (end - kHeaderBytes < info_size) return -1;
  const std::size_t body = end - kHeaderBytes - info_size;
  // The frame fails if it has an info the kind forbids, or lacks the info the kind requires.
  if (has_info ? c.info == Info::None : c.info == Info::Record) return -1;
  // Payload bytes without FlagBody are rejected. That keeps every byte of the length accounted
  // for.
  if (!has_body && body != 0) return -1;
  switch (c.body) {
    case Body::None:
      if (has_body) return -1;
      break;
    case Body::Record:
      if (!has_body || body != record_size(*mi)) return -1;
      break;
    case Body::MayBe:
      if (has_body && body != record_size(*mi)) return -1;
      break;
    case Body::Ids:
      // Subscription bodies must hold at least one instrument record and a whole number of them.
      if (!has_body || body == 0 || body % sizeof(CThostFtdcSpecificInstrumentField) != 0) return -1;
      break;
  }

  f = Frame{};
  f.type = type;
  f.last = (flags & FlagLast) != 0;
  f.request_id = get<std::int32_t>(p + 8);
  f.aux = get<std::int32_t>(p + 12);
  f.aux2 = get<std::int32_t>(p + 16);
  std::size_t off = kHeaderBytes;
  if (has_info) {
    // The info is copied into the reader's own aligned member, so f.info holds only until the next
    // call fills it again.
    std::memcpy(static_cast<void*>(&info_), p + off, sizeof info_);
    // ErrorMsg is forced to end in NUL, so a peer's unterminated text can still be read as a C
    // string.
    info_.ErrorMsg[sizeof info_.ErrorMsg - 1] = '\0';
    f.info = &info_;
    off += sizeof(CThostFtdcRspInfoField);
  }
  if (has_body) {
    // The body points straight into buf_, unaligned; body_as copies it out.
    f.body = p + off;
    f.body_size = body;
  }
  // The read position moves only after a full frame is accepted. On -1 it stays put, so later
  // calls fail the same way.
  pos_ += end;
  return 1;
}

bool parse_address(std::string_view addr, std::string& host, int& port) {
  constexpr std::string_view scheme = "tcp://";
  if (addr.substr(0, scheme.size()) != scheme) return false;
  addr.remove_prefix(scheme.size());
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string h(addr.substr(0, colon));
  std::string_view ps = addr.substr(colon + 1);
  while (!ps.empty() && ps.back() == '/') ps.remove_suffix(1);
  int p = 0;
  auto [ptr, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), p);
  // The whole port text must be digits, in the range 1 to 65535.
  if (ec != std::errc() || ptr != ps.data() + ps.size() || p <= 0 || p > 65535) return false;
  if (h == "localhost") h = "127.0.0.1";
  in_addr probe{};
  // inet_pton only validates the host here; its parsed result is not used.
  if (inet_pton(AF_INET, h.c_str(), &probe) != 1) return false;
  host = h;
  port = p;
  return true;
}

// The loop resends the rest after partial writes and retries calls interrupted by a signal.
// MSG_NOSIGNAL turns a closed peer into a false return instead of SIGPIPE. With n = 0 it returns
// true at once.
bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace fgwire
