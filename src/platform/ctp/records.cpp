// Member tables of the field records, generic member access, and the constants table.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/ctp/ctp_constants.hpp"
#include "platform/ctp/ctp_fields.hpp"

// Int members are read and written with memcpy of sizeof(int) bytes, so the records' 32-bit layout
// needs a 4-byte int.
static_assert(sizeof(int) == 4, "records carry 32-bit ints");

// Needs room for the text and its terminating NUL: with cap 31 a 30-byte source fits and a 31-byte
// one is refused; on success the rest of dst is zeroed, so nothing of an older value remains, and
// an embedded NUL is refused because the text would read back cut short.
bool ctp_set_text(char* dst, std::size_t cap, std::string_view src) noexcept {
  if (cap == 0 || src.size() >= cap) return false;
  if (src.find('\0') != std::string_view::npos) return false;
  std::memcpy(dst, src.data(), src.size());
  std::memset(dst + src.size(), 0, cap - src.size());
  return true;
}

// Binary search by name, which holds only because build_info sorted the members with strcmp; an
// absent name gives nullptr.
const CtpMemberInfo* CtpRecordInfo::find(std::string_view member) const noexcept {
  const CtpMemberInfo* first = members;
  const CtpMemberInfo* last = members + count;
  auto it = std::lower_bound(first, last, member, [](const CtpMemberInfo& m, std::string_view n) {
    return std::string_view(m.name) < n;
  });
  if (it != last && std::string_view(it->name) == member) return it;
  return nullptr;
}

// Reads through memcpy, so a member at any offset is read without an aligned load; text is read
// within the member's size.
CtpValue ctp_get(const void* rec, const CtpMemberInfo& m) {
  const char* p = static_cast<const char*>(rec) + m.offset;
  switch (m.kind) {
    case CtpKind::Text:
      return std::string(ctp_text(p, m.size));
    case CtpKind::Char:
      return *p;
    case CtpKind::Int: {
      int v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case CtpKind::Double: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
  }
  // Reached only for a kind outside the four listed; yields the int 0.
  return 0;
}

namespace {

// The message is stored only when the caller asked for one; the result is always false, so a
// refusal is one return statement.
bool fail(std::string* error, std::string msg) {
  if (error) *error = std::move(msg);
  return false;
}

const char* kind_name(CtpKind k) {
  switch (k) {
    case CtpKind::Text: return "text";
    case CtpKind::Char: return "one character";
    case CtpKind::Int: return "int";
    case CtpKind::Double: return "float";
  }
  return "?";
}

}  // namespace

// Text goes only into text or one-character members; numbers are never parsed from it.
bool ctp_set_text_value(void* rec, const CtpMemberInfo& m, std::string_view s, std::string* error) {
  char* p = static_cast<char*>(rec) + m.offset;
  // The member's name is copied into a text only for a refusal: a member set costs no allocation.
  switch (m.kind) {
    case CtpKind::Text:
      // Checked before ctp_set_text, which refuses a NUL too, so the message can tell the two
      // refusals apart.
      if (s.find('\0') != std::string_view::npos) return fail(error, std::string(m.name) + ": text holds a NUL character");
      // The limit named is the member size less its NUL: a 31-byte member takes at most 30 bytes.
      if (!ctp_set_text(p, m.size, s))
        return fail(error, std::string(m.name) + ": text of " + std::to_string(s.size()) + " bytes exceeds " +
                               std::to_string(m.size - 1));
      return true;
    case CtpKind::Char:
      // An empty text stores '\0' in a one-character member.
      if (s.size() > 1)
        return fail(error, std::string(m.name) + ": expects one character, got " + std::to_string(s.size()) + " bytes");
      *p = s.empty() ? '\0' : s[0];
      return true;
    case CtpKind::Int:
    case CtpKind::Double:
      return fail(error, std::string(m.name) + ": expects " + kind_name(m.kind));
  }
  return fail(error, std::string(m.name) + ": unknown member kind");
}

// A text value goes to ctp_set_text_value whatever the member's kind; who builds the member's name
// only when a refusal needs it.
bool ctp_set(void* rec, const CtpMemberInfo& m, const CtpValue& v, std::string* error) {
  char* p = static_cast<char*>(rec) + m.offset;
  if (const std::string* s = std::get_if<std::string>(&v)) return ctp_set_text_value(rec, m, *s, error);
  const auto who = [&m] { return std::string(m.name); };
  switch (m.kind) {
    case CtpKind::Text:
      return fail(error, who() + ": expects " + kind_name(m.kind));
    case CtpKind::Char: {
      // A one-character member takes only a char; an int is refused, even a small one.
      if (const char* c = std::get_if<char>(&v)) {
        *p = *c;
        return true;
      }
      return fail(error, who() + ": expects " + std::string(kind_name(m.kind)));
    }
    case CtpKind::Int: {
      int out;
      if (const int* i = std::get_if<int>(&v)) {
        out = *i;
      } else if (const double* d = std::get_if<double>(&v)) {
        // A double is taken as an int only when finite, whole and in range: 3.0 stores 3, while
        // 3.5, 1e10 and NaN are refused.
        if (!(std::isfinite(*d) && std::floor(*d) == *d && *d >= std::numeric_limits<int>::min() &&
              *d <= std::numeric_limits<int>::max()))
          return fail(error, who() + ": expects a whole number in the int range");
        out = static_cast<int>(*d);
      } else {
        return fail(error, who() + ": expects " + std::string(kind_name(m.kind)));
      }
      std::memcpy(p, &out, sizeof out);
      return true;
    }
    case CtpKind::Double: {
      double out;
      if (const double* d = std::get_if<double>(&v)) {
        out = *d;
      } else if (const int* i = std::get_if<int>(&v)) {
        out = *i;
      } else {
        return fail(error, who() + ": expects " + std::string(kind_name(m.kind)));
      }
      std::memcpy(p, &out, sizeof out);
      return true;
    }
  }
  return fail(error, who() + ": unknown member kind");
}

bool ctp_set(void* rec, const CtpRecordInfo& info, std::string_view member, const CtpValue& v,
             std::string* error) {
  // An unknown member name is a refusal that names the record.
  const CtpMemberInfo* m = info.find(member);
  if (!m) return fail(error, std::string(info.name) + " has no member " + std::string(member));
  return ctp_set(rec, *m, v, error);
}

namespace {

// Keeps the member vector alive beside info, whose members pointer points into it.
struct BuiltInfo {
  std::vector<CtpMemberInfo> members;
  CtpRecordInfo info{};
};

// Sorts the members by strcmp so find can search them, counts those whose name starts with an
// ASCII capital into info's last field, and is never freed, so references to info stay good.
BuiltInfo* build_info(const char* name, std::size_t size, std::vector<CtpMemberInfo> members) {
  auto* b = new BuiltInfo;  // lives for the whole process, like the type itself
  b->members = std::move(members);
  std::sort(b->members.begin(), b->members.end(), [](const CtpMemberInfo& a, const CtpMemberInfo& c) {
    return std::strcmp(a.name, c.name) < 0;
  });
  std::uint32_t upper = 0;
  for (const auto& m : b->members)
    if (m.name[0] >= 'A' && m.name[0] <= 'Z') ++upper;
  b->info = CtpRecordInfo{name, static_cast<std::uint32_t>(size), b->members.data(),
                          static_cast<std::uint32_t>(b->members.size()), upper};
  return b;
}

}  // namespace

// Each entry holds the member's name, kind, byte offset in Rec and size; text members take their
// size from the member list, chars take 1.
#define FG_E_T(n, s) CtpMemberInfo{#n, CtpKind::Text, static_cast<std::uint32_t>(offsetof(Rec, n)), s},
#define FG_E_C(n) CtpMemberInfo{#n, CtpKind::Char, static_cast<std::uint32_t>(offsetof(Rec, n)), 1},
#define FG_E_I(n) CtpMemberInfo{#n, CtpKind::Int, static_cast<std::uint32_t>(offsetof(Rec, n)), sizeof(int)},
#define FG_E_D(n) CtpMemberInfo{#n, CtpKind::Double, static_cast<std::uint32_t>(offsetof(Rec, n)), sizeof(double)},

// The static_assert makes byte-offset and memcpy access valid for R; the function-local static
// builds the table once, on the first call, under C++ thread-safe initialisation.
#define FG_DEFINE_INFO(R)                                                                        \
  static_assert(std::is_trivially_copyable_v<R> && std::is_standard_layout_v<R>, #R);           \
  const CtpRecordInfo& R::record_info() {                                                        \
    using Rec = R;                                                                               \
    static const BuiltInfo* b =                                                                  \
        build_info(#R, sizeof(R), std::vector<CtpMemberInfo>{FG_CTP_MEMBERS_##R(FG_E_T, FG_E_C, FG_E_I, FG_E_D)}); \
    return b->info;                                                                              \
  }

FG_CTP_ALL_RECORDS(FG_DEFINE_INFO)

#define FG_LIST_INFO(R) &R::record_info(),

const std::vector<const CtpRecordInfo*>& ctp_all_records() {
  // Built once, on first use, and sorted by record name.
  static const std::vector<const CtpRecordInfo*> all = [] {
    std::vector<const CtpRecordInfo*> v{FG_CTP_ALL_RECORDS(FG_LIST_INFO)};
    std::sort(v.begin(), v.end(), [](const CtpRecordInfo* a, const CtpRecordInfo* b) {
      return std::strcmp(a->name, b->name) < 0;
    });
    return v;
  }();
  return all;
}

const CtpRecordInfo* ctp_find_record(std::string_view name) noexcept {
  // A linear scan of the sorted list; only an exact name matches.
  for (const CtpRecordInfo* r : ctp_all_records())
    if (name == r->name) return r;
  return nullptr;
}

#define FG_LIST_CONSTANT(name, ch) CtpConstant{#name, static_cast<unsigned char>(ch), true},

const std::vector<CtpConstant>& ctp_all_constants() {
  // The four resume-type constants come first, each with false as its third field, before the
  // listed constants, which take true.
  static const std::vector<CtpConstant> all{
      CtpConstant{"THOST_TERT_RESTART", THOST_TERT_RESTART, false},
      CtpConstant{"THOST_TERT_RESUME", THOST_TERT_RESUME, false},
      CtpConstant{"THOST_TERT_QUICK", THOST_TERT_QUICK, false},
      CtpConstant{"THOST_TERT_NONE", THOST_TERT_NONE, false},
      FG_CTP_ALL_CONSTANTS(FG_LIST_CONSTANT)};
  return all;
}
