// The run-time timing figures: defaults, environment overrides and changes at run time.
#include "core/settings.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace fg {

namespace {

// One row per Figure: its settable name, its environment variable and its default in seconds.
struct FigureInfo {
  std::string_view name;
  std::string_view env;
  double dflt;
};

// Indexed by Figure, so rows must follow the enum's order.
constexpr FigureInfo kFigures[RuntimeSettings::kCount] = {
    {"connect_timeout_s", "FUTGATE_CONNECT_TIMEOUT_S", 30.0},
    {"poll_s", "FUTGATE_POLL_S", 1.0},
    {"reply_timeout_s", "FUTGATE_REPLY_TIMEOUT_S", 30.0},
    {"depth_timeout_s", "FUTGATE_DEPTH_TIMEOUT_S", 60.0},
    {"answer_timeout_s", "FUTGATE_ANSWER_TIMEOUT_S", 120.0},
    {"funds_query_interval_s", "FUTGATE_FUNDS_QUERY_INTERVAL_S", 10.0},
    {"exit_grace_s", "FUTGATE_EXIT_GRACE_S", 10.0},
    {"report_wait_s", "FUTGATE_REPORT_WAIT_S", 60.0},
    {"login_query_timeout_s", "FUTGATE_LOGIN_QUERY_TIMEOUT_S", 30.0},
    {"account_watch_s", "FUTGATE_ACCOUNT_WATCH_S", 10.0},
};

// Refuses NaN, infinities and negatives, while zero passes.
bool valid(double s) { return std::isfinite(s) && s >= 0.0; }

}  // namespace

RuntimeSettings::RuntimeSettings() {
  // Defaults come first, so an unset or refused variable keeps its default.
  reset();
  for (int f = 0; f < kCount; ++f) {
    const char* text = std::getenv(std::string(kFigures[f].env).c_str());
    // An empty value counts as unset, with no warning.
    if (!text || !*text) continue;
    char* end = nullptr;
    double s = std::strtod(text, &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (end == text || (end && *end) || !valid(s)) {
      std::fprintf(stderr, "futgate: ignoring %s=%s (not a number of seconds >= 0)\n",
                   std::string(kFigures[f].env).c_str(), text);
      continue;
    }
    v_[f].store(s);
  }
}

void RuntimeSettings::set(Figure f, double seconds) {
  // f comes in as an int-based enum, so values such as kCount from find() are refused here.
  if (f < 0 || f >= kCount) throw std::invalid_argument("unknown setting");
  if (!valid(seconds))
    throw std::invalid_argument(std::string(kFigures[f].name) +
                                " must be a finite number of seconds >= 0");
  v_[f].store(seconds);
}

std::chrono::nanoseconds RuntimeSettings::duration(Figure f) const noexcept {
  double s = get(f);
  // Far beyond any wait anyone means; keeps the conversion in range.
  if (s > 1e9) s = 1e9;
  // Rounded to the nearest nanosecond: 1.5 gives 1500000000. The cap of 1e9 s gives 1e18 ns, under
  // the int64 limit.
  return std::chrono::nanoseconds(static_cast<long long>(std::llround(s * 1e9)));
}

double RuntimeSettings::default_of(Figure f) noexcept { return kFigures[f].dflt; }
std::string_view RuntimeSettings::name_of(Figure f) noexcept { return kFigures[f].name; }
std::string_view RuntimeSettings::env_name_of(Figure f) noexcept { return kFigures[f].env; }

RuntimeSettings::Figure RuntimeSettings::find(std::string_view name) noexcept {
  for (int f = 0; f < kCount; ++f)
    if (kFigures[f].name == name) return static_cast<Figure>(f);
  // Names match exactly, case included; no match gives kCount.
  return kCount;
}

void RuntimeSettings::reset() noexcept {
  for (int f = 0; f < kCount; ++f) v_[f].store(kFigures[f].dflt);
}

RuntimeSettings& runtime_settings() {
  // A function-local static is built on the first call, so the environment is read then and only
  // once.
  static RuntimeSettings s;
  return s;
}

}  // namespace fg
