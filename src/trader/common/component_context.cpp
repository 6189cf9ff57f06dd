// The honest answer of an operation whose rules are not built yet.
#include "trader/common/component_context.hpp"

#include "core/textforms.hpp"

namespace fg {

const TraderPolicy& policy_of(const ComponentContext& ctx) {
  // Built once on first use (a function-local static) and lives to process exit, so the reference
  // returned for a context without a policy never dangles.
  static const TraderPolicy live;
  return ctx.policy ? *ctx.policy : live;
}

books::SysClock::time_point now_of(const ComponentContext& ctx) {
  // An empty now function falls back to the system clock.
  return ctx.now ? ctx.now() : books::SysClock::now();
}

std::string now_text(const ComponentContext& ctx) { return datetime_str(now_of(ctx)); }

const char* const kLoginBookedMark = "LoginBooked";

bool is_login_booked_mark(const Value& v) noexcept {
  return v.is_object() && v.as_object().type_name == kLoginBookedMark;
}

const char* const kBookedQueryMark = "BookedQuery";

bool is_booked_query_mark(const Value& v) noexcept {
  return v.is_object() && v.as_object().type_name == kBookedQueryMark;
}

const char* const kReadUpToMark = "ReadUpTo";

bool is_read_up_to_mark(const Value& v) noexcept {
  return v.is_object() && v.as_object().type_name == kReadUpToMark;
}

void pass_read_up_to(const Value& mark) {
  // The cast holds only for a mark whose object is a ReadUpTo; callers test it with
  // is_read_up_to_mark first.
  auto* r = static_cast<ReadUpTo*>(mark.as_object().ptr.get());
  {
    // passed is set under mu so that a waiter testing it under the same mutex cannot miss the
    // notify that follows.
    std::lock_guard lk(r->mu);
    r->passed = true;
  }
  r->cv.notify_all();
}

Value not_available(const ComponentContext& ctx, std::string_view name, Record args) {
  const std::string text =
      now_text(ctx) + " -" + std::string(name) + " not available yet,参数:" + repr(Value(std::move(args))) + "\n";
  // The text is both logged and printed, and the same text is returned as the operation's result.
  ctx.log(text, true);
  return Value(text);
}

}  // namespace fg
