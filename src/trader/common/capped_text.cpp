// Bounded texts: a request's repr cut at a character boundary with a marker of its full length.
#include "trader/common/capped_text.hpp"

#include "core/textforms.hpp"

namespace fg {

std::string capped_text(std::string text, std::size_t cap) {
  if (text.size() <= cap) return text;
  const std::size_t full = text.size();
  std::size_t cut = cap;
  // Back off continuation bytes (10xxxxxx) so the kept part stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "...(已截断,共" + std::to_string(full) + "字节)";
  return text;
}

std::string capped_repr(const Value& v, std::size_t cap) { return capped_text(repr(v), cap); }

}  // namespace fg
