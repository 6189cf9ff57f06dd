// The simulated front's kept state (its numbering file): the next OrderSysID, TradeID and
// SequenceNo, the trading day and the investor's books (account, position lots, combination
// rows, orders, trades), so a front process killed and started again goes on numbering where it
// stood and answers the books it held, not its world file's.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <unordered_map>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/ctp/ctp_constants.hpp"
#include "platform/simfront/sim_front_impl.hpp"

namespace fgsim {

namespace {

using json = nlohmann::json;

const char* const kKeys[] = {"OrderSysID", "TradeID", "SequenceNo"};

// A start that names a day before the kept one. Not a fault of the file: said as it is, not as an
// invalid file.
struct EarlierDay : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The top of each counter: the ids as the front reads them back from its books, the sequence as
// the wire's 32-bit field.
const long kTops[] = {kLargestId, kLargestId, std::numeric_limits<int>::max()};

// A kept counter: a whole number from 1 to its top. A text, a fraction, a flag or a number beyond
// the top would hand clients ids the wire or the next start cannot read.
long kept_number(const json& j, int k) {
  const json& v = j.at(kKeys[k]);
  const long top = kTops[k];
  if (v.is_number_unsigned() && v.get<std::uint64_t>() >= 1 && v.get<std::uint64_t>() <= std::uint64_t(top))
    return static_cast<long>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 1 && v.get<std::int64_t>() <= top)
    return static_cast<long>(v.get<std::int64_t>());
  std::string shown = v.dump(-1, ' ', false, json::error_handler_t::replace);
  if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
  throw std::invalid_argument(std::string(kKeys[k]) + " must be a whole number from 1 to " + std::to_string(top) +
                              ", not " + shown);
}

std::string owner_text(std::string_view broker, std::string_view investor) {
  return "broker " + std::string(broker) + " / investor " + std::string(investor);
}

// The first record of a book that names another broker or investor than the world's, as
// "key[k] names broker B / investor I"; empty when all are the world's.
template <class R>
std::string stranger_in(const std::vector<R>& rs, const char* key, const SimWorld& w) {
  for (std::size_t k = 0; k < rs.size(); ++k)
    if (ctp_text(rs[k].BrokerID) != w.broker_id || ctp_text(rs[k].InvestorID) != w.investor_id)
      return std::string(key) + "[" + std::to_string(k) + "] names " +
             owner_text(ctp_text(rs[k].BrokerID), ctp_text(rs[k].InvestorID));
  return {};
}

// A record as an object of its members. A flag is a text of one byte (NUL: the empty text); a
// figure JSON cannot hold (NaN, an infinity) is its Python text ("nan", "inf", "-inf").
template <class R>
json record_json(const R& r) {
  json out = json::object();
  const CtpRecordInfo& info = R::record_info();
  for (std::uint32_t k = 0; k < info.count; ++k) {
    const CtpMemberInfo& m = info.members[k];
    const CtpValue v = ctp_get(&r, m);
    if (const auto* s = std::get_if<std::string>(&v)) {
      out[m.name] = *s;
    } else if (const auto* c = std::get_if<char>(&v)) {
      out[m.name] = *c ? std::string(1, *c) : std::string();
    } else if (const auto* i = std::get_if<int>(&v)) {
      out[m.name] = *i;
    } else {
      const double d = std::get<double>(v);
      if (std::isfinite(d)) out[m.name] = d;
      else out[m.name] = std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf";
    }
  }
  return out;
}

template <class R>
json records_json(const std::vector<R>& rs) {
  json out = json::array();
  for (const R& r : rs) out.push_back(record_json(r));
  return out;
}

template <class R>
R record_of(const json& j, const std::string& where) {
  if (!j.is_object()) throw std::invalid_argument(where + " is no object");
  R r{};
  const CtpRecordInfo& info = R::record_info();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const CtpMemberInfo* m = info.find(it.key());
    if (!m) throw std::invalid_argument(where + ": " + info.name + " has no member " + it.key());
    const json& v = it.value();
    CtpValue value;
    if (v.is_string() && m->kind == CtpKind::Double) {
      const std::string s = v.get<std::string>();
      if (s == "nan") value = std::numeric_limits<double>::quiet_NaN();
      else if (s == "inf") value = std::numeric_limits<double>::infinity();
      else if (s == "-inf") value = -std::numeric_limits<double>::infinity();
      else throw std::invalid_argument(where + "." + it.key() + ": not a figure: " + s);
    } else if (v.is_string()) {
      value = v.get<std::string>();
    } else if (v.is_number_integer() && v.get<long long>() >= std::numeric_limits<int>::min() &&
               v.get<long long>() <= std::numeric_limits<int>::max()) {
      value = static_cast<int>(v.get<long long>());
    } else if (v.is_number()) {
      value = v.get<double>();
    } else {
      throw std::invalid_argument(where + "." + it.key() + ": expects a text or a number");
    }
    std::string err;
    if (!ctp_set(&r, *m, value, &err)) throw std::invalid_argument(where + "." + it.key() + ": " + err);
  }
  return r;
}

template <class R>
std::vector<R> records_of(const json& root, const char* key, const SimWorld& w) {
  const json& arr = root.at(key);
  if (!arr.is_array()) throw std::invalid_argument(std::string(key) + " is no list");
  std::vector<R> out;
  out.reserve(arr.size());
  for (std::size_t k = 0; k < arr.size(); ++k) {
    const std::string where = std::string(key) + "[" + std::to_string(k) + "]";
    R r = record_of<R>(arr[k], where);
    // A world file changed since the books were kept may lack an instrument they hold.
    const std::string id(ctp_text(r.InstrumentID));
    if (!w.instrument(id)) throw std::invalid_argument(where + ": the world has no instrument " + id);
    out.push_back(r);
  }
  return out;
}

// The file a path names, through any chain of symbolic links (a dangling link names its target
// still): the state is written there, so the link stays a link.
std::string link_target(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p.string();
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) throw std::invalid_argument("cannot read the link " + p.string() + ": " + ec.message());
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  throw std::invalid_argument("the numbering file " + path + " is a chain of more than 40 links");
}

// Prices by instrument, as kept: a text cannot be a price, and an instrument the world lacks is
// passed over (a world file changed since).
std::unordered_map<std::string, double> kept_prices(const json& j, const char* key, const SimWorld& w) {
  std::unordered_map<std::string, double> out;
  if (!j.contains(key)) return out;
  const json& m = j.at(key);
  if (!m.is_object()) throw std::invalid_argument(std::string(key) + " is no object");
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (!it.value().is_number() || !std::isfinite(it.value().get<double>()))
      throw std::invalid_argument(std::string(key) + "." + it.key() + " is no price");
    if (w.instrument(it.key())) out[it.key()] = it.value().get<double>();
  }
  return out;
}

// Creates the temporary file `tmp` for writing, never through what is already there: its name
// is one anyone can work out, so a symbolic link planted there (a folder shared with another
// user) would have the books written into the link's target. What stands there is removed (the
// link itself, or a file a killed front of the same pid left) and the name taken afresh. Returns
// the descriptor, or -1 with errno set.
int create_exclusive(const std::string& tmp) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      errno = EEXIST;
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

void SimFront::Impl::lock_kept_file() {
  const std::string& path = opts.numbering_file;
  // One front keeps a file: a second one would number from the same figures and write its books
  // over the first's, losing one's orders. The lock is the kernel's, so a front killed outright
  // leaves none behind. The lock file is the front's own: a symbolic link found at its name is
  // refused, never followed (a dangling one would have the front create its target wherever it
  // points, outside the folder).
  const std::string lock_path = kept_path + ".lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (lock < 0 && errno == ELOOP)
    throw std::invalid_argument("cannot lock the numbering file " + path + ": " + lock_path +
                                " is a symbolic link");
  if (lock < 0)
    throw std::invalid_argument("cannot lock the numbering file " + path + ": " + lock_path + ": " +
                                std::strerror(errno));
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock);
    if (err == EWOULDBLOCK)
      throw std::invalid_argument("the numbering file " + path + " is in use by another front (it holds " +
                                  lock_path + ")");
    throw std::invalid_argument("cannot lock the numbering file " + path + ": " + std::strerror(err));
  }
  kept_lock = lock;
}

void SimFront::Impl::unlock_kept_file() {
  if (kept_lock < 0) return;
  ::close(kept_lock);
  kept_lock = -1;
}

void SimFront::Impl::restore_kept_state() {
  kept_path = link_target(opts.numbering_file);
  lock_kept_file();
  try {
    read_kept_state();
  } catch (...) {
    unlock_kept_file();
    throw;
  }
}

void SimFront::Impl::read_kept_state() {
  const std::string& path = opts.numbering_file;
  std::error_code missing;
  if (!std::filesystem::exists(kept_path, missing) && !missing) return;  // a first start: the world's own
  std::ifstream in(kept_path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read the numbering file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string ours = owner_text(w.broker_id, w.investor_id);
  try {
    const json j = json::parse(text.str());
    // Books kept for another investor would answer this one with the other's account and orders.
    const bool owned = j.contains("BrokerID") || j.contains("InvestorID");
    if (owned) {
      const std::string broker = j.at("BrokerID").get<std::string>();
      const std::string investor = j.at("InvestorID").get<std::string>();
      if (broker != w.broker_id || investor != w.investor_id)
        throw std::invalid_argument("it was kept for " + owner_text(broker, investor) + ", not for this world's " +
                                    ours);
    }
    std::array<long, 3> numbers{};
    for (int k = 0; k < 3; ++k) numbers[k] = kept_number(j, k);
    // A file that keeps numbers only (written before the front kept its books) leaves the
    // world's books as they are: numbers from any world only make this one's ids start higher.
    if (!j.contains("TradingDay")) {
      kept_numbers = numbers;
      return;
    }
    const std::string day = j.at("TradingDay").get<std::string>();
    if (day.size() != 8) throw std::invalid_argument("TradingDay must be YYYYMMDD, not " + day);
    // Days only go forward: relabelling the kept day earlier would have a later start "settle" a
    // day that is still running (its profit and fees wiped, its balance not the settled one).
    if (!opts.trading_day.empty() && opts.trading_day < day)
      throw EarlierDay("the numbering file " + path + " keeps trading day " + day + ", later than the trading day " +
                       opts.trading_day + " named for this start");
    // Everything read before anything is replaced: a fault leaves the world as it was.
    auto account = record_of<CThostFtdcTradingAccountField>(j.at("account"), "account");
    auto details = records_of<CThostFtdcInvestorPositionDetailField>(j, "position_details", w);
    auto combine = records_of<CThostFtdcInvestorPositionCombineDetailField>(j, "combine_details", w);
    auto orders = records_of<CThostFtdcOrderField>(j, "orders", w);
    auto trades = records_of<CThostFtdcTradeField>(j, "trades", w);
    const auto pre_settlement = kept_prices(j, "PreSettlementPrices", w);
    const auto last_prices = kept_prices(j, "LastPrices", w);
    if (!owned) {
      // Written before the file named its owner: the records are all that tell whose books these
      // are, so every one must name this world's broker and investor (the account its AccountID).
      std::string stranger;
      if (ctp_text(account.BrokerID) != w.broker_id || ctp_text(account.AccountID) != ctp_text(w.account.AccountID))
        stranger = "account names " + owner_text(ctp_text(account.BrokerID), ctp_text(account.AccountID));
      if (stranger.empty()) stranger = stranger_in(details, "position_details", w);
      if (stranger.empty()) stranger = stranger_in(combine, "combine_details", w);
      if (stranger.empty()) stranger = stranger_in(orders, "orders", w);
      if (stranger.empty()) stranger = stranger_in(trades, "trades", w);
      if (!stranger.empty())
        throw std::invalid_argument("it names no broker and investor and its " + stranger + ", not this world's " +
                                    ours);
    }
    kept_numbers = numbers;
    // A (later) trading day the caller names for this start wins over the kept one.
    w.trading_day = opts.trading_day.empty() ? day : opts.trading_day;
    w.account = account;
    ctp_set_text(w.account.TradingDay, day);
    w.details = std::move(details);
    w.combine_details = std::move(combine);
    w.orders = std::move(orders);
    w.trades = std::move(trades);
    // The kept day's quotes began where they began then.
    for (const auto& [id, price] : pre_settlement) w.quote_bases[id].pre_settlement = price;
    // A later day begins with the settlement of the kept one.
    if (w.trading_day > day) {
      settle_day(last_prices);
      if (opts.renumber_each_day) {
        // The new day's numbers start afresh: the kept day's trades and finished orders leave
        // the books (they would meet the new numbers), and the kept counters are not carried.
        w.trades.clear();
        w.orders.erase(std::remove_if(w.orders.begin(), w.orders.end(),
                                      [](const CThostFtdcOrderField& o) { return !working(o.OrderStatus); }),
                       w.orders.end());
        kept_numbers[0] = kept_numbers[1] = 0;
      }
    }
    ctp_set_text(w.account.TradingDay, w.trading_day);
  } catch (const json::exception& e) {
    throw std::invalid_argument("the numbering file " + path + " is not valid: " + e.what());
  } catch (const EarlierDay&) {
    throw;
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("the numbering file " + path + " is not valid: " + e.what());
  }
}

void SimFront::Impl::keep_state() {
  // A stopped front has let its file go (another front may keep it now).
  if (opts.numbering_file.empty() || kept_lock < 0) return;
  json j = {{"BrokerID", w.broker_id}, {"InvestorID", w.investor_id}};
  j[kKeys[0]] = next_sysid;
  j[kKeys[1]] = next_tradeid;
  j[kKeys[2]] = next_sequence;
  j["TradingDay"] = w.trading_day;
  j["account"] = record_json(w.account);
  j["position_details"] = records_json(w.details);
  j["combine_details"] = records_json(w.combine_details);
  j["orders"] = records_json(w.orders);
  j["trades"] = records_json(w.trades);
  // The prices the day began from and the last ones quoted: the day's settlement takes these.
  json pre = json::object(), last = json::object();
  for (const auto& [id, m] : markets) {
    const CThostFtdcInstrumentField* i = w.instrument(id);
    if (!i || is_combination(*i)) continue;
    pre[id] = m.d.PreSettlementPrice;
    const double p = mark_price(id);
    if (std::isfinite(p)) last[id] = p;
  }
  j["PreSettlementPrices"] = pre;
  j["LastPrices"] = last;
  // A text that is no UTF-8 (a client's junk in a free-text field) loses its bad bytes rather
  // than the whole file: it only grows shorter, so it still fits its field when read back.
  const std::string text = j.dump(-1, ' ', false, json::error_handler_t::ignore) + "\n";
  if (text == kept_text) return;
  const std::string& path = kept_path.empty() ? opts.numbering_file : kept_path;
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  // Written aside and renamed over the file: a kill at any moment leaves the old state or the
  // new one, never a torn file. No fsync: the file must outlive the process, not the machine.
  const char* step = "create";
  int err = 0;
  std::FILE* f = nullptr;
  const int fd = create_exclusive(tmp);
  if (fd < 0 || !(f = ::fdopen(fd, "wb"))) {
    err = errno;
    if (fd >= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
    }
  } else {
    step = "write";
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) err = errno ? errno : EIO;
    if (std::fclose(f) != 0 && !err) err = errno ? errno : EIO;
    if (!err) {
      step = "rename";
      if (std::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    }
    if (err) std::remove(tmp.c_str());
  }
  if (err) {
    // The front goes on serving; a restart may then reuse numbers or miss books, which it says
    // here, once for each kind of failure: a folder gone stays gone for every later write.
    const std::string kind = std::string(step) + ": " + std::strerror(err);
    if (kept_faults.insert(kind).second)
      std::fprintf(stderr, "futgate-simfront: cannot keep the numbering and books in %s (%s); later failures of this kind are not repeated\n",
                   path.c_str(), kind.c_str());
    return;
  }
  kept_faults.clear();
  kept_text = text;
}

}  // namespace fgsim
