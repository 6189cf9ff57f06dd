// Python <-> Value conversion, the only place where Python data and core data meet.
//
// to_value: None, bool, int (64-bit; a larger int is kept as an opaque object), float, str,
// list, tuple, set/frozenset, dict (any hashable keys, order kept) become their Value kinds;
// a polars DataFrame becomes a Table once the core has one; anything else is kept as an
// opaque object that the core passes along untouched (its reference is released with the GIL
// held). from_value is the reverse and always makes new Python objects (a deep copy).
// Both need the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include "core/value.hpp"

namespace fgpy {

fg::Value to_value(nanobind::handle h);
nanobind::object from_value(const fg::Value& v);

// Keeps a Python object alive inside a Value (kind Object).
fg::Value wrap_object(nanobind::handle h);

}  // namespace fgpy
