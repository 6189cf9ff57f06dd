// JSON text to Value through nlohmann-json's event parser, so that the Value keeps the text's key
// order and its int/float distinction (nlohmann's own document types keep neither).
#include "core/json_reading.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fg {

namespace {

using json = nlohmann::json;

// Python writes non-finite floats as bare words that standard JSON has no room for (and nlohmann
// refuses a number beyond the double range, which Python would read as infinite). Outside texts,
// the pre-pass spells the words as numbers no writer produces, which the builder knows by their
// spelling.
constexpr std::string_view kNaNSpelling = "-0E-999999901";
constexpr std::string_view kInfSpelling = "0E-999999902";
constexpr std::string_view kNegInfSpelling = "-0E-999999903";

// The text handed to the parser and, for each word spelt anew, where it ends in both texts, so
// that an error position maps back onto the caller's text.
struct Prepared {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> shifts;  // (end in text, end in original)
};

Prepared prepare(std::string_view in) {
  Prepared p;
  p.text.reserve(in.size());
  bool in_text = false;
  for (std::size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (in_text) {
      p.text += c;
      if (c == '\\' && i + 1 < in.size()) {
        p.text += in[i + 1];
        i += 2;
        continue;
      }
      in_text = c != '"';
      ++i;
      continue;
    }
    auto respell = [&](std::string_view word, std::string_view spelling) {
      if (in.substr(i, word.size()) != word) return false;
      p.text += spelling;
      i += word.size();
      p.shifts.emplace_back(p.text.size(), i);
      return true;
    };
    if (respell("NaN", kNaNSpelling) || respell("Infinity", kInfSpelling) ||
        respell("-Infinity", kNegInfSpelling))
      continue;
    in_text = c == '"';
    p.text += c;
    ++i;
  }
  return p;
}

std::size_t original_position(const Prepared& p, std::size_t pos) {
  std::size_t delta_from = 0, delta_to = 0;
  for (const auto& [end_new, end_old] : p.shifts) {
    if (end_new > pos) break;
    delta_from = end_new;
    delta_to = end_old;
  }
  return delta_to + (pos - delta_from);
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

[[noreturn]] void fail(std::string_view original, std::size_t pos, const std::string& what) {
  pos = std::min(pos, original.size());
  const std::size_t line_start = original.rfind('\n', pos == 0 ? 0 : pos - 1);
  const std::size_t from = (line_start == std::string_view::npos || pos == 0) ? 0 : line_start + 1;
  std::size_t line = 1;
  for (std::size_t k = 0; k < from; ++k) line += original[k] == '\n';
  throw std::runtime_error(what + ": line " + std::to_string(line) + " column " +
                           std::to_string(code_points(original.substr(from, pos - from)) + 1) +
                           " (char " + std::to_string(code_points(original.substr(0, pos))) + ")");
}

// Builds the Value from the parser's events. Containers under construction sit on a stack; a
// finished one goes into its parent.
class Builder {
 public:
  Builder(std::string_view original, const Prepared& prepared)
      : original_(original), prepared_(prepared) {}

  Value take() { return std::move(root_); }

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(json::number_integer_t v) { return put(Value(static_cast<std::int64_t>(v))); }
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
      return refuse("Integer out of 64-bit range");
    return put(Value(static_cast<std::int64_t>(v)));
  }
  bool number_float(json::number_float_t d, const std::string& spelling) {
    if (spelling == kNaNSpelling) return put(Value(std::nan("")));
    if (spelling == kInfSpelling) return put(Value(HUGE_VAL));
    if (spelling == kNegInfSpelling) return put(Value(-HUGE_VAL));
    if (spelling.find_first_of(".eE") == std::string::npos)
      return refuse("Integer out of 64-bit range");  // nlohmann falls back to a double
    return put(Value(static_cast<double>(d)));
  }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  bool binary(json::binary_t&) { return refuse("Unexpected binary value"); }
  bool start_object(std::size_t) { return open(true); }
  bool key(std::string& k) {
    stack_.back().key = Value(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& e) {
    // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 4:
    // syntax error while parsing ..." (or "[json.exception.out_of_range.406] number overflow
    // ..."); its place is given again below, in the caller's text.
    std::string what = e.what();
    const std::size_t tag_end = what.find("] ");
    if (tag_end != std::string::npos) what.erase(0, tag_end + 2);
    if (what.rfind("parse error", 0) == 0) {
      const std::size_t colon = what.find(": ");
      if (colon != std::string::npos) what.erase(0, colon + 2);
    }
    fail(original_, original_position(prepared_, byte == 0 ? 0 : byte - 1), what);
  }

 private:
  static constexpr std::size_t kMaxDepth = 2000;

  struct Open {
    bool is_object;
    Record record;
    List list;
    Value key;
  };

  bool refuse(const std::string& what) {
    // The event parser gives no place with a value; the document's end is the best left.
    throw std::runtime_error(what);
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (Open& top = stack_.back(); top.is_object) {
      top.record.set(top.key, std::move(v));
    } else {
      top.list.push_back(std::move(v));
    }
    return true;
  }

  bool open(bool is_object) {
    if (stack_.size() >= kMaxDepth) throw std::runtime_error("Nesting too deep");
    stack_.push_back(Open{is_object, {}, {}, {}});
    return true;
  }

  bool close() {
    Open top = std::move(stack_.back());
    stack_.pop_back();
    return top.is_object ? put(Value(std::move(top.record))) : put(Value(std::move(top.list)));
  }

  std::string_view original_;
  const Prepared& prepared_;
  std::vector<Open> stack_;
  Value root_;
};

}  // namespace

Value json_loads(std::string_view text) {
  const Prepared prepared = prepare(text);
  Builder builder(text, prepared);
  json::sax_parse(prepared.text.begin(), prepared.text.end(), &builder);
  return builder.take();
}

}  // namespace fg
