// The blank record kinds of the record library (stratafold.mirastruct): for each kind, the fields
// a blank record holds, in order, with their defaults. This table is their one source: the Python
// record classes take their fields from it, and so do the books of the core.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/value.hpp"

namespace fg {

enum class RecordKind : uint8_t { Quote, Account, Position, Order, Trade, InstrumentProperty };

// Every kind, in the order above.
inline constexpr std::array<RecordKind, 6> kRecordKinds = {RecordKind::Quote, RecordKind::Account,
    RecordKind::Position, RecordKind::Order, RecordKind::Trade, RecordKind::InstrumentProperty};

// The kind's class name in stratafold.mirastruct: "Quote", "Account", ...
std::string_view record_kind_name(RecordKind kind) noexcept;
// The kind of a class name; nullopt for any other text.
std::optional<RecordKind> record_kind_named(std::string_view name) noexcept;

// The record class (Value::record_class) that marks a map as a record of the kind, and the kind
// a record class names (nullopt for 0 and any number that names none).
uint8_t record_class(RecordKind kind) noexcept;
std::optional<RecordKind> record_kind_of_class(uint8_t c) noexcept;

// A blank record of the kind: CTP field names (and a few names of the gateway's own) in a fixed
// order; texts empty, counts 0, money and rates 0.0, the prices and profits of an empty position
// NaN, a trade's TradeType "0". Built once on first use (safe from any thread); a copy shares its
// body until written.
const Record& blank_record(RecordKind kind);

}  // namespace fg
