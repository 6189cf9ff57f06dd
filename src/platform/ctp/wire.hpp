// The loopback wire between our trading / market-data APIs and our simulated front.
//
// TCP, length-prefixed frames. Both ends are this build, so records travel as their raw bytes.
//   uint32 length      bytes after this field (header rest + info + body)
//   uint16 type        Msg below
//   uint16 flags       FlagLast | FlagInfo | FlagBody
//   int32  request_id  the request number (0 for pushes)
//   int32  aux, aux2   small per-type values (resume mode and sequence, flow-control figures, ...)
//   [CThostFtdcRspInfoField]   when FlagInfo
//   [body]                     when FlagBody: one record of the type's record class, or for the
//                              subscription messages one CThostFtdcSpecificInstrumentField per id
// Each kind travels one way (or both, the heartbeat) and says what it carries (see Carries). A
// frame whose length, type, direction, error record or body does not fit its kind is malformed,
// and that is judged before anything reads the frame: the receiver drops the connection (the API
// reports 0x2003) and never hands the frame on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctp/ctp_fields.hpp"

namespace fgwire {

// Request kinds of the trade front: X(method name, request record).
#define FG_WIRE_TRADER_REQUESTS(X)                                                 \
  X(ReqAuthenticate, CThostFtdcReqAuthenticateField)                               \
  X(ReqUserLogin, CThostFtdcReqUserLoginField)                                     \
  X(ReqQrySettlementInfo, CThostFtdcQrySettlementInfoField)                        \
  X(ReqSettlementInfoConfirm, CThostFtdcSettlementInfoConfirmField)                \
  X(ReqQryInstrument, CThostFtdcQryInstrumentField)                                \
  X(ReqQryClassifiedInstrument, CThostFtdcQryClassifiedInstrumentField)            \
  X(ReqQryTradingAccount, CThostFtdcQryTradingAccountField)                        \
  X(ReqQryInvestorPositionDetail, CThostFtdcQryInvestorPositionDetailField)        \
  X(ReqQryInvestorPosition, CThostFtdcQryInvestorPositionField)                    \
  X(ReqQryInvestorPositionCombineDetail, CThostFtdcQryInvestorPositionCombineDetailField) \
  X(ReqQryDepthMarketData, CThostFtdcQryDepthMarketDataField)                      \
  X(ReqQryOrder, CThostFtdcQryOrderField)                                          \
  X(ReqQryTrade, CThostFtdcQryTradeField)                                          \
  X(ReqOrderInsert, CThostFtdcInputOrderField)                                     \
  X(ReqOrderAction, CThostFtdcInputOrderActionField)                               \
  X(ReqQryInstrumentMarginRate, CThostFtdcQryInstrumentMarginRateField)            \
  X(ReqQryInstrumentCommissionRate, CThostFtdcQryInstrumentCommissionRateField)    \
  X(ReqQryBrokerTradingParams, CThostFtdcQryBrokerTradingParamsField)              \
  X(ReqQryOptionInstrTradeCost, CThostFtdcQryOptionInstrTradeCostField)            \
  X(ReqQryOptionInstrCommRate, CThostFtdcQryOptionInstrCommRateField)              \
  X(ReqQryMaxOrderVolume, CThostFtdcQryMaxOrderVolumeField)                        \
  X(ReqQryExchangeMarginRate, CThostFtdcQryExchangeMarginRateField)                \
  X(ReqQryInvestorProductGroupMargin, CThostFtdcQryInvestorProductGroupMarginField) \
  X(ReqUserLogout, CThostFtdcUserLogoutField)

// Answers with a request number: X(callback name, answer record).
#define FG_WIRE_TRADER_ANSWERS(X)                                                  \
  X(OnRspAuthenticate, CThostFtdcRspAuthenticateField)                             \
  X(OnRspUserLogin, CThostFtdcRspUserLoginField)                                   \
  X(OnRspQrySettlementInfo, CThostFtdcSettlementInfoField)                         \
  X(OnRspSettlementInfoConfirm, CThostFtdcSettlementInfoConfirmField)              \
  X(OnRspQryInvestorPosition, CThostFtdcInvestorPositionField)                     \
  X(OnRspQryInvestorPositionDetail, CThostFtdcInvestorPositionDetailField)         \
  X(OnRspQryInvestorPositionCombineDetail, CThostFtdcInvestorPositionCombineDetailField) \
  X(OnRspQryInstrument, CThostFtdcInstrumentField)                                 \
  X(OnRspQryTradingAccount, CThostFtdcTradingAccountField)                         \
  X(OnRspQryOrder, CThostFtdcOrderField)                                           \
  X(OnRspQryTrade, CThostFtdcTradeField)                                           \
  X(OnRspOrderInsert, CThostFtdcInputOrderField)                                   \
  X(OnRspOrderAction, CThostFtdcInputOrderActionField)                             \
  X(OnRspQryInstrumentMarginRate, CThostFtdcInstrumentMarginRateField)             \
  X(OnRspQryInstrumentCommissionRate, CThostFtdcInstrumentCommissionRateField)     \
  X(OnRspQryDepthMarketData, CThostFtdcDepthMarketDataField)                       \
  X(OnRspQryBrokerTradingParams, CThostFtdcBrokerTradingParamsField)               \
  X(OnRspQryOptionInstrTradeCost, CThostFtdcOptionInstrTradeCostField)             \
  X(OnRspQryOptionInstrCommRate, CThostFtdcOptionInstrCommRateField)               \
  X(OnRspQryInvestorProductGroupMargin, CThostFtdcInvestorProductGroupMarginField) \
  X(OnRspQryExchangeMarginRate, CThostFtdcExchangeMarginRateField)                 \
  X(OnRspQryMaxOrderVolume, CThostFtdcQryMaxOrderVolumeField)                      \
  X(OnRspQryClassifiedInstrument, CThostFtdcInstrumentField)                       \
  X(OnRspUserLogout, CThostFtdcUserLogoutField)

// Pushes without request number: X(callback name, record). Error returns carry an info too.
#define FG_WIRE_TRADER_RETURNS(X)                                                  \
  X(OnRtnOrder, CThostFtdcOrderField)                                              \
  X(OnRtnTrade, CThostFtdcTradeField)                                              \
  X(OnErrRtnOrderInsert, CThostFtdcInputOrderField)                                \
  X(OnErrRtnOrderAction, CThostFtdcOrderActionField)                               \
  X(OnRtnTradingNotice, CThostFtdcTradingNoticeInfoField)                          \
  X(OnErrRtnQuoteAction, CThostFtdcQuoteActionField)                               \
  X(OnRtnExecOrder, CThostFtdcExecOrderField)                                      \
  X(OnRtnBulletin, CThostFtdcBulletinField)                                        \
  X(OnRtnInstrumentStatus, CThostFtdcInstrumentStatusField)

enum class Msg : std::uint16_t {
  None = 0,
  // control, both fronts
  Heartbeat = 1,   // either way; keeps the link alive
  Hello = 2,       // front -> API at connect: aux = FTDPkgFreq, aux2 = QryFreq
  Refuse = 3,      // front -> API: body RefuseBody; the API refuses that many sends
  RefuseAck = 4,   // API -> front: aux = the token of the Refuse it took
  Drop = 5,        // front -> API: aux = reason; the API drops the link with that reason
  OnRspError = 6,  // front -> API: error answer without record (info, request number, last)
  Hold = 7,        // front -> API: body HoldBody; the API holds that many sends for a while
  Key = 8,         // API -> front: body KeyBody; the first frame of a link of an API with a key
#define FG_WIRE_ENUM_REQ(name, rec) name,
  TraderRequestsBegin = 100,
  FG_WIRE_TRADER_REQUESTS(FG_WIRE_ENUM_REQ)
  TraderRequestsEnd,
  MdReqUserLogin = 150,
  SubscribeMarketData,    // body: one CThostFtdcSpecificInstrumentField per id
  UnSubscribeMarketData,  // same
  TraderAnswersBegin = 200,
  FG_WIRE_TRADER_ANSWERS(FG_WIRE_ENUM_REQ)
  TraderAnswersEnd,
  TraderReturnsBegin = 250,
  FG_WIRE_TRADER_RETURNS(FG_WIRE_ENUM_REQ)
  TraderReturnsEnd,
  MdOnRspUserLogin = 300,
  MdOnRspSubMarketData,
  MdOnRspUnSubMarketData,
  MdOnRtnDepthMarketData,
#undef FG_WIRE_ENUM_REQ
};

// Disconnect reasons as the API reports them.
enum DisconnectReason : int {
  kReadFailure = 0x1001,
  kWriteFailure = 0x1002,
  kHeartbeatTimeout = 0x2001,
  kHeartbeatSendFailure = 0x2002,
  kBadMessage = 0x2003,
};

enum : std::uint16_t { FlagLast = 1, FlagInfo = 2, FlagBody = 4 };

struct Header {
  std::uint32_t length = 0;
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::int32_t request_id = 0;
  std::int32_t aux = 0;
  std::int32_t aux2 = 0;
};
inline constexpr std::size_t kHeaderBytes = 20;            // as laid out above
inline constexpr std::size_t kMaxFrameBytes = 64u << 20;   // anything longer is malformed

// Flow-control order of the front: refuse the next `count` sends of `kind` (a request Msg, or
// None for every kind) with `code` (-2 or -3).
struct RefuseBody {
  std::int32_t token = 0;
  std::uint16_t kind = 0;
  std::int16_t code = 0;
  std::int32_t count = 0;
};

// Hold order of the front: the next `count` sends of `kind` (a request Msg, or None for every
// kind) wait `delay_ms` in the sending call before they go out. Acknowledged as a Refuse is.
struct HoldBody {
  std::int32_t token = 0;
  std::uint16_t kind = 0;
  std::int16_t reserved = 0;
  std::int32_t count = 0;
  std::int32_t delay_ms = 0;
};

// The key an API presents as the first frame of each of its links (ctp_client_key()): a front
// that requires a key takes only the links that present it. The text, NUL padded.
struct KeyBody {
  char key[64] = {};
};

// Which end sends a kind: the API (requests, the flow-control acknowledgement), the front
// (answers, returns, the control frames) or either (the heartbeat).
enum class Sender : std::uint8_t { Api, Front, Either };

// What a kind must carry.
enum class Body : std::uint8_t {
  None,      // no body
  Record,    // exactly one record of the kind's record class (RefuseBody for Refuse)
  MayBe,     // one such record or none (an answer without record)
  Ids,       // one or more CThostFtdcSpecificInstrumentField
};
enum class Info : std::uint8_t { None, MayBe, Record };

struct Carries {
  Sender sender;
  Body body;
  Info info;
};
// What a kind carries; nullptr for an unknown kind.
const Carries* msg_carries(Msg m);

// Name of a message type ("ReqQryOrder", "OnRtnTrade", "MdReqUserLogin", ...), "" when unknown.
const char* msg_name(Msg m);
// Message type of that name, Msg::None when unknown.
Msg msg_by_name(std::string_view name);
// Record class a message carries (nullptr: none, or several ids for the subscription messages).
const CtpRecordInfo* msg_record(Msg m);
bool is_trader_request(Msg m);

// One decoded frame; `info` and `body` point into the reader's buffer (valid until the next read).
struct Frame {
  Msg type = Msg::None;
  bool last = false;
  std::int32_t request_id = 0;
  std::int32_t aux = 0;
  std::int32_t aux2 = 0;
  const CThostFtdcRspInfoField* info = nullptr;  // copied out aligned, see FrameReader
  const char* body = nullptr;
  std::size_t body_size = 0;
};

// Appends one encoded frame to `out`.
void encode(std::string& out, Msg type, std::int32_t request_id, bool last,
            const CThostFtdcRspInfoField* info, const void* body, std::size_t body_size,
            std::int32_t aux = 0, std::int32_t aux2 = 0);

// Incremental frame parser over the byte stream of one end: an API reads what the front sends,
// the front what an API sends.
class FrameReader {
 public:
  explicit FrameReader(Sender from) : from_(from) {}
  // Adds received bytes.
  void feed(const char* data, std::size_t n);
  // Next complete frame: 1 = got one, 0 = need more bytes, -1 = malformed stream (a frame that
  // does not fit its kind, or a kind the other end does not send). A frame handed out carries
  // what its kind needs: a Record body is present and of its record's size.
  int next(Frame& f);
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  Sender from_;
  std::string buf_;
  std::size_t pos_ = 0;
  CThostFtdcRspInfoField info_{};
};

// Copies the body of a frame into a record of type R (bodies are not aligned in the buffer).
template <class R>
inline bool body_as(const Frame& f, R& out) {
  if (!f.body || f.body_size != sizeof(R)) return false;
  std::memcpy(static_cast<void*>(&out), f.body, sizeof(R));
  return true;
}

// "tcp://host:port" -> host and port. Accepts a numeric IPv4 host or "localhost".
bool parse_address(std::string_view addr, std::string& host, int& port);

// Blocking helpers over a socket; both return false on any failure. Sends never raise SIGPIPE.
bool send_all(int fd, const char* data, std::size_t n);

}  // namespace fgwire
