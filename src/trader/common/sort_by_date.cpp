// Date conversion of instrument frames.
#include "trader/common/sort_by_date.hpp"

namespace fg {

Table sort_by_date(const Table& frame, const std::string& date_col) {
  if (frame.is_empty()) return frame;
  Column text = frame.column(date_col);
  // A non-text column is cast to text first, so a numeric 20240315 parses like the text.
  if (text.dtype() != DType::String) text = text.cast(DType::String);
  for (size_t i = 0; i < text.size(); ++i)
    if (!text.is_null(i) && text.str_at(i).empty()) return frame;
  return frame.with_column(text.parse_ymd()).sort({{date_col}});
}

}  // namespace fg
