// The branches of the response dispatcher (TraderGateway::checkrsp): one function per callback
// name. Each takes the answer packet as the dispatcher unpacked it, changes the books, queues its
// follow-up requests and puts a waited answer; the dispatcher completes the item afterwards.
//
// Locking: a branch holds data_lock while it changes books and rebuilds frames. Snapshot files
// are written after the lock is released (their order is kept by SnapshotFiles tickets), and
// nothing is put on an owner's channel while the lock is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fg::responses {

// The files of the trader's log folder the branches write and read (formed once per dispatcher).
struct SnapshotPaths {
  explicit SnapshotPaths(const std::string& logfile);
  std::string product_property, position_detail, positions, position_combine, trade, order;
};

// One answer packet.
struct Packet {
  std::optional<Record> rsp;  // the record; empty for none or an empty record
  Value nRequestID;
  bool bIsLast = false;
  std::string reqfunc;
  Record kw;  // the callback's kw (reqfunc, reqoper)
};

// Runs the branch of the packet's callback name; false when the name has no branch.
bool run_branch(TraderGateway& t, const SnapshotPaths& paths, Packet& p);

// The queries the settlement confirmation queues, in order (each no_back): six, and the account
// last when the policy asks for it there.
std::vector<std::string> confirmation_queries(const TraderPolicy& policy);

// Whether an error answer to this callback stops the initialisation chain before login (the
// settlement confirmation, the position details, the account).
bool stalls_initialisation(std::string_view reqfunc) noexcept;

// The per-second limit the trader keeps for a figure the front announces (FTDPkgFreq, QryFreq):
// one less than announced, computed in 64 bits and kept within [1, kMaxFrontRate], so that a
// hostile figure (INT_MIN, INT_MAX, 0) can neither overflow nor turn flow control off.
inline constexpr std::int64_t kMaxFrontRate = 1000000;
std::int64_t front_rate_limit(int announced) noexcept;

// Branches of the initialisation chain (response_dispatcher.cpp).
void on_authenticate(TraderGateway& t, Packet& p);
void on_user_login(TraderGateway& t, const SnapshotPaths& paths, Packet& p);
void on_settlement_info(TraderGateway& t, Packet& p);
void on_settlement_confirm(TraderGateway& t, const SnapshotPaths& paths, Packet& p);
void on_trading_account(TraderGateway& t, Packet& p);

// Book branches (book_answers.cpp).
void on_instrument(TraderGateway& t, const SnapshotPaths& paths, Packet& p, bool classified);
void on_position_detail(TraderGateway& t, const SnapshotPaths& paths, Packet& p);
void on_position(TraderGateway& t, const SnapshotPaths& paths, Packet& p);
void on_position_combine_detail(TraderGateway& t, const SnapshotPaths& paths, Packet& p);
void on_order(TraderGateway& t, const SnapshotPaths& paths, Packet& p);
void on_trade(TraderGateway& t, const SnapshotPaths& paths, Packet& p);
void on_rate(TraderGateway& t, Packet& p);
void on_depth(TraderGateway& t, Packet& p);

// A trading day's records (trading_day_records.hpp): moves the order and trade books to `day`
// when it is later than theirs, then writes every earlier day whose records changed. Takes
// data_lock; called without it.
void begin_trading_day(TraderGateway& t, const SnapshotPaths& paths, const std::string& day);
// Writes each earlier day whose shelved orders or trades changed since it was last written into
// order_<day>.csv and trade_<day>.csv beside order.csv and trade.csv, the same frames those hold.
// Takes data_lock to read the shelves; called without it.
void write_earlier_days(TraderGateway& t, const SnapshotPaths& paths);

// The notice of instruments {'instruments': set of ids, 'return': True} (data_lock held by the
// caller while it is built).
Value instruments_notice(const TraderGateway& t);

// Helpers shared by the branches.
// True when the request of number n holds a true no_back (or is no longer registered: nobody
// can wait for it).
bool no_back(const TraderGateway& t, const Value& n);
// Writes a frame to its snapshot file; a failure is logged and the trader goes on.
void write_snapshot(TraderGateway& t, const std::string& path, uint64_t ticket, const Value& frame);

}  // namespace fg::responses
