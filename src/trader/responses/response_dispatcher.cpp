// The response dispatcher, in its first form: enough of the initialisation chain for the session
// to run. Authentication answer -> login; login answer -> the session values, the front's
// per-second limits, logged in and the ready signal; an error answer to authentication or login
// -> error line, release, exit status 1. Every item is completed on _RoadOne after its handling.
//
// The full dispatcher (settlement confirmation, instruments, books, snapshots, waited answers)
// replaces this file.
#include <cctype>
#include <string>

#include "core/textforms.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fg {

namespace {

std::optional<std::int64_t> decimal_of(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (!v.is_str()) return std::nullopt;
  std::string t;
  for (char c : v.as_str())
    if (!std::isspace(static_cast<unsigned char>(c))) t += c;
  if (t.empty()) return std::nullopt;
  for (std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0; i < t.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
  try {
    return std::stoll(t);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void TraderGateway::checkrsp() {
  for (;;) {
    Value v = sendOnRspqueue_->get();
    if (is_exception_token(v)) return;
    const Record& item = v.as_map();
    const Value& rsp = item.at(Value("rsp"));
    const Value& info = item.at(Value("pRspInfo"));
    const Value& n = item.at(Value("nRequestID"));
    const Value& last = item.at(Value("bIsLast"));
    const std::string& reqfunc = item.at(Value("reqfunc")).as_str();
    const Value& kw = item.at(Value("kw"));

    if (info.is_map() && info.as_map().at(Value("ErrorID")) != Value(0)) {
      Value param;
      const auto sent = nRequestID_req();
      if (!sent.empty() && n == Value(sent.back()))
        if (RequestRef r = ReqID(sent.back())) param = Value(r->snapshot());
      if (param.is_none()) param = v;
      log(now_str() + " -" + reqfunc + kw.as_map().at(Value("reqoper")).as_str() + "失败,错误信息:" +
              str(info.as_map().at(Value("ErrorMsg"))) + ",nRequestID:" + str(n) + ",参数:" + json_dumps(param) +
              "\n",
          true);
      if (reqfunc == "OnRspUserLogin" || reqfunc == "OnRspAuthenticate") {
        exit_after_refusal();
        continue;  // only reached when the exit is replaced (tests)
      }
    } else if (last.truthy()) {
      if (reqfunc == "OnRspAuthenticate") {
        log(now_str() + " -身份认证成功\n", true);
        sendreq("ReqUserLogin", Record{});
      } else if (reqfunc == "OnRspUserLogin" && rsp.is_map()) {
        const Record& r = rsp.as_map();
        log(now_str() + " -账户登录成功,等待初始化\n", true);
        set_session(r.at(Value("FrontID")), r.at(Value("SessionID")), str(r.at(Value("TradingDay"))));
        if (auto max_ref = decimal_of(r.at(Value("MaxOrderRef")))) raise_order_ref(*max_ref);
        if (auto fi = GetFrontInfo()) {
          FTDmaxsize_->set("Session", std::max<std::int64_t>(fi->FTDPkgFreq - 1, 1));
          FTDmaxsize_->set("ReqQry", std::max<std::int64_t>(fi->QryFreq - 1, 1));
        }
        set_login(true);
        set_progresss(Value(false));
        ReqBack(Value(true), false);
        log(std::string("\r") + now_str() + " -初始化完成\n", true);
      }
    }
    put_completion(n, last, info);
  }
}

}  // namespace fg
