// Python <-> Value conversion, the only place where Python data and core data meet.
//
// to_value: None, bool, int (64-bit; a larger int is kept as an opaque object), float, str,
// list, tuple, set/frozenset, dict (any hashable keys, order kept) become their Value kinds, and
// so do a datetime.date and a naive datetime.datetime (one with a time zone, with fold=1 or of a
// subclass is kept as an object); a polars DataFrame becomes a Table once the core has one; anything else is kept as an
// opaque object that the core passes along untouched. A thread holding the GIL releases such a
// reference at once; any other thread (a core thread) never waits for the GIL: it leaves the
// reference to the next conversion, and after interpreter shutdown it is leaked.
// from_value is the reverse and always makes new Python objects (a deep copy). Both need the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include "core/value.hpp"

namespace fgpy {

fg::Value to_value(nanobind::handle h);
nanobind::object from_value(const fg::Value& v);

// Keeps a Python object alive inside a Value (kind Object).
fg::Value wrap_object(nanobind::handle h);

// Lets go of the wrapped objects that threads without the GIL dropped since the last conversion
// (each conversion does so first). Needs the GIL.
void release_pending();

// Whether an Object value holds a Python object made by wrap_object (and not some other opaque).
bool holds_python_object(const fg::Value& v) noexcept;

// Table <-> polars conversion, supplied by the frame binding when it is compiled in (these are
// weak: without a definition, DataFrames stay opaque objects and a Table cannot leave the core).
// table_to_value returns false when h is not a frame it converts.
bool table_to_value(nanobind::handle h, fg::Value& out) __attribute__((weak));
nanobind::object table_from_value(const fg::Value& v) __attribute__((weak));

// Registers the translation of the core's value errors to Python's: fg::KeyError to KeyError,
// fg::TypeError to TypeError. Every module that hands Values to Python calls it once.
void register_value_error_translator();

}  // namespace fgpy
