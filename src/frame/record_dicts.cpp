// Native records as dicts.
#include "frame/record_dicts.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ctp/ctp_records.hpp"

namespace fg {

namespace {

// A dict with the record's keys in place (values None), copied and filled per record.
Record prototype(const CtpRecordInfo& info) {
  Record r;
  r.reserve(info.upper_count);
  for (std::uint32_t i = 0; i < info.upper_count; ++i)
    r.append_new(Value(info.members[i].name), Value());
  return r;
}

// The layout of the dict keys of a record kind, made once per kind and kept for the process (a
// dict stamped with it may be held anywhere): its keys are interned once, and a dict built on it
// finds them through the layout's table instead of an index of its own.
const KeyLayout& layout_of(const CtpRecordInfo& info) {
  // The kind of the last record this thread turned into a dict: a callback thread meets the
  // same few kinds over and over.
  thread_local const CtpRecordInfo* last_info = nullptr;
  thread_local const KeyLayout* last_layout = nullptr;
  if (last_info == &info) return *last_layout;
  // Never destroyed: a dict stamped with a layout may outlive every static of the process.
  static std::mutex* mu = new std::mutex;
  static auto* layouts = new std::unordered_map<const CtpRecordInfo*, const KeyLayout*>;
  std::lock_guard lk(*mu);
  const KeyLayout*& l = (*layouts)[&info];
  if (!l) {
    std::vector<std::string_view> keys;
    keys.reserve(info.upper_count);
    for (std::uint32_t i = 0; i < info.upper_count; ++i) keys.emplace_back(info.members[i].name);
    l = new KeyLayout(keys);
  }
  last_info = &info;
  last_layout = l;
  return *l;
}

Record fill(const Record& proto, const void* rec, const CtpRecordInfo& info) {
  Record r(proto);
  std::uint32_t i = 0;
  for (auto& e : r) e.second = member_value(rec, info.members[i++]);
  return r;
}

}  // namespace

Value member_value(const void* rec, const CtpMemberInfo& m) {
  const char* p = static_cast<const char*>(rec) + m.offset;
  switch (m.kind) {
    case CtpKind::Text:
      return Value(ctp_text(p, m.size));
    case CtpKind::Char:
      return Value(std::string(1, *p));
    case CtpKind::Int: {
      int v;
      std::memcpy(&v, p, sizeof v);
      return Value(v);
    }
    case CtpKind::Double: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return Value(v);
    }
  }
  return Value();
}

Record quote_dict(const CThostFtdcDepthMarketDataField& q) {
  static const CtpRecordInfo& info = CThostFtdcDepthMarketDataField::record_info();
  static const Record proto = prototype(info);
  return fill(proto, &q, info);
}

namespace {

using Depth = CThostFtdcDepthMarketDataField;
constexpr std::size_t kDepthWords = (sizeof(Depth) + 7) / 8;

// For each 8-byte word of a depth record, the members (bits in quote dict order) that lie in it.
struct MembersByWord {
  std::array<QuoteMembers, kDepthWords> of{};
  MembersByWord() {
    const CtpRecordInfo& info = Depth::record_info();
    static_assert(sizeof(QuoteMembers) * 8 >= 64);
    if (info.upper_count > 64) throw std::logic_error("a depth record has more members than a mask holds");
    for (std::uint32_t i = 0; i < info.upper_count; ++i) {
      const CtpMemberInfo& m = info.members[i];
      for (std::size_t w = m.offset / 8; w * 8 < m.offset + m.size; ++w) of[w] |= QuoteMembers{1} << i;
    }
  }
};

}  // namespace

QuoteMembers quote_members_changed(const Depth& now, const Depth& before) noexcept {
  static const MembersByWord members;
  // Word by word (the record's padding included: a padding byte that differs only marks a member
  // that did not change, which is then written with the value it holds).
  const auto* a = reinterpret_cast<const unsigned char*>(&now);
  const auto* b = reinterpret_cast<const unsigned char*>(&before);
  QuoteMembers out = 0;
  std::size_t w = 0;
  for (; (w + 1) * 8 <= sizeof(Depth); ++w) {
    std::uint64_t x, y;
    std::memcpy(&x, a + w * 8, 8);
    std::memcpy(&y, b + w * 8, 8);
    if (x != y) out |= members.of[w];
  }
  if (w * 8 < sizeof(Depth) && std::memcmp(a + w * 8, b + w * 8, sizeof(Depth) - w * 8) != 0) out |= members.of[w];
  return out;
}

void refill_quote_dict(Record& quote, const Depth& q, QuoteMembers changed) {
  static const CtpRecordInfo& info = Depth::record_info();
  // Values written by position: the keys stay as they are (and so does a key layout).
  const Record::ValuesInPlace values = quote.values_in_place();
  const std::uint32_t n = static_cast<std::uint32_t>(values.size());
  if (n < 64) changed &= (QuoteMembers{1} << n) - 1;
  // Only the members asked for: the others hold their values already, and the dict's cold
  // entries are neither read nor written (most of a tick's members stay as they were).
  for (; changed; changed &= changed - 1) {
    const std::uint32_t i = static_cast<std::uint32_t>(__builtin_ctzll(changed));
    const CtpMemberInfo& m = info.members[i];
    const char* p = reinterpret_cast<const char*>(&q) + m.offset;
    Value& v = values[i];
    // Numbers are written inline (a call per member through the library's exported function
    // was a fifth of a quote's intake).
    switch (m.kind) {
      case CtpKind::Double: {
        double d;
        std::memcpy(&d, p, sizeof d);
        v = Value(d);
        continue;
      }
      case CtpKind::Int: {
        int k;
        std::memcpy(&k, p, sizeof k);
        v = Value(k);
        continue;
      }
      case CtpKind::Text:
        if (v.is_str() && !v.interned()) {
          // The text is written into the string already there: no allocation, no release.
          v.as_str().assign(ctp_text(p, m.size));
          continue;
        }
        // An interned text of the same letters stays (the quote road's InstrumentID).
        if (const InternedText* k = v.interned(); k && k->text == ctp_text(p, m.size)) continue;
        break;
      case CtpKind::Char:
        break;
    }
    v = member_value(&q, m);
  }
}

Record ctp_record_dict(const void* rec, const CtpRecordInfo& info, std::size_t room) {
  const KeyLayout& layout = layout_of(info);
  Record r;
  r.reserve(info.upper_count + room);
  r.stamp(layout);
  for (std::uint32_t i = 0; i < info.upper_count; ++i) r.append_new(layout.key(i), member_value(rec, info.members[i]));
  return r;
}

}  // namespace fg
