// The date conversion of instrument frames: an expiry column of %Y%m%d texts read as dates and
// the rows sorted by it.
#pragma once

#include <string>

#include "core/table.hpp"

namespace fg {

// `frame` itself when it has no rows or when the empty text is among the values of `date_col`;
// otherwise a new frame whose `date_col` (cast to text) is read as dates of the form %Y%m%d, rows
// sorted ascending by it (stable). TableError for a missing column or an unreadable date.
Table sort_by_date(const Table& frame, const std::string& date_col = "ExpireDate");

}  // namespace fg
