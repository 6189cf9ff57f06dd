// What the market-data and the trading API share over the loopback wire: the link and its thread,
// Release/Init/Join, the registered callback object, the trading day taken from a good login,
// calling back with every failure of a callback caught and reported, and the API's own log.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/ctp/api_shells.hpp"
#include "platform/ctp/link.hpp"

namespace fgctp {

// Api is the API interface implemented, Spi its callback interface; `what` names the API in the
// report of a failed callback.
template <class Api, class Spi>
class LinkedApi : public Api, protected fgwire::ClientLink::Handler {
 public:
  LinkedApi(const char* flow_path, const char* what) : flow_path_(flow_path ? flow_path : ""), what_(what) {}

  void Release() override {
    if (released_.exchange(true)) return;
    link_.stop();
    spi_.store(nullptr);
    keep_released_shell(this, [](void* p) { delete static_cast<LinkedApi*>(p); });
  }
  void Init() override {
    if (!released_.load()) link_.start();
  }
  int Join() override { return link_.join(); }
  const char* GetTradingDay() override {
    std::lock_guard<std::mutex> lk(mu_);
    return trading_day_;
  }
  void RegisterSpi(Spi* spi) override {
    if (!released_.load()) spi_.store(spi);
  }

 protected:
  // ClientLink::Handler, all on the link thread.
  void on_connected() override {
    guarded([](Spi* s) { s->OnFrontConnected(); });
  }
  void on_disconnected(int reason) override {
    guarded([reason](Spi* s) { s->OnFrontDisconnected(reason); });
  }
  void on_heartbeat_warning(int lapse) override {
    guarded([lapse](Spi* s) { s->OnHeartBeatWarning(lapse); });
  }
  // The API's own log: link.log in its flow folder (the flow path taken as a prefix when it is
  // no folder), standard error when it has no flow path or the file cannot be written. Each line
  // starts with the local time and the API's name.
  void on_note(const std::string& text) override {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    const std::time_t secs = tv.tv_sec;
    ::localtime_r(&secs, &tm);
    char stamp[40];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(stamp + n, sizeof stamp - n, ".%06ld", static_cast<long>(tv.tv_usec));
    const std::string line = std::string(stamp) + " " + what_ + " API: " + text + "\n";
    std::lock_guard<std::mutex> lk(note_mu_);
    if (!flow_path_.empty()) {
      std::error_code ec;
      const std::string path = std::filesystem::is_directory(flow_path_, ec)
                                   ? (std::filesystem::path(flow_path_) / "link.log").string()
                                   : flow_path_ + "link.log";
      if (std::FILE* f = std::fopen(path.c_str(), "a")) {
        const bool written = std::fputs(line.c_str(), f) >= 0;
        if (std::fclose(f) == 0 && written) return;
      }
    }
    std::fputs(line.c_str(), stderr);
  }

  // The frame's error record, copied into `copy` so the callback gets a pointer of its own;
  // nullptr when the frame has none.
  static CThostFtdcRspInfoField* info_of(const fgwire::Frame& f, CThostFtdcRspInfoField& copy) {
    if (!f.info) return nullptr;
    copy = *f.info;
    return &copy;
  }

  // The answer to a login; a good one sets the trading day.
  void answer_login(const fgwire::Frame& f, CThostFtdcRspInfoField* info) {
    CThostFtdcRspUserLoginField r;
    const bool has = fgwire::body_as(f, r);
    if (has && (!info || info->ErrorID == 0)) {
      std::lock_guard<std::mutex> lk(mu_);
      ctp_set_text(trading_day_, ctp_text(r.TradingDay));
    }
    guarded([&](Spi* s) { s->OnRspUserLogin(has ? &r : nullptr, info, f.request_id, f.last); });
  }

  // Calls fn(spi) unless no callback object is registered or the link is stopping.
  template <class Fn>
  void guarded(Fn&& fn) {
    Spi* spi = spi_.load();
    if (!spi || link_.stopping()) return;
    try {
      fn(spi);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s callback failed: %s\n", what_, e.what());
    } catch (...) {
      std::fprintf(stderr, "%s callback failed\n", what_);
    }
  }

  std::string flow_path_;
  const char* what_;
  fgwire::ClientLink link_{this};
  std::atomic<Spi*> spi_{nullptr};
  std::atomic<bool> released_{false};
  std::mutex mu_;
  std::mutex note_mu_;  // one line at a time in the API's log
  char trading_day_[FG_CTP_DATE] = {};
};

}  // namespace fgctp
