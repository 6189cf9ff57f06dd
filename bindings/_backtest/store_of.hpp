// The back-test store behind a data object, for the bindings of the back-test gateways.
//
// A gateway takes its store once, at construction, with the GIL, and from then on reads it on
// its own threads without the GIL. The members a Python subclass may override are asked about
// at the same moment: an overridden one is called in Python later, with the GIL and never under
// data_lock; one that is not is done in C++ (push_draw_data: store->add_point(point)).
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "backtest/backtest_store.hpp"

namespace fgpy {

// The Python face of one store (stratafold.libs._backtest.BackTestStore). Whoever takes a share
// of `store` keeps it alive apart from the Python object, so a core thread never releases a
// Python reference.
struct BackTestStoreHandle {
  std::shared_ptr<fg::BackTestStore> store = std::make_shared<fg::BackTestStore>();
};

// The store of `backtest`: a stratafold.backtest.BackTest's own, or, for any other object (its
// type is never checked), one built from its members the first time it is asked for and the same
// one after that while the object lives (for an object that takes no weak reference: a new one
// at each call). Needs the GIL; raises what reading or converting a member raises
// (AttributeError for a missing symbol_infos, balance or quote_dfs).
inline std::shared_ptr<fg::BackTestStore> store_of(nanobind::handle backtest) {
  nanobind::object handle =
      nanobind::module_::import_("stratafold.backtest").attr("_store_of")(backtest);
  return nanobind::cast<BackTestStoreHandle&>(handle).store;
}

// Whether `member` (push_draw_data, calculate_risk_metrics or finish_backtest) of `backtest` is
// something other than BackTest's own method: a subclass's override, a callable set on the
// instance, or the member of an object that is no BackTest. Needs the GIL.
inline bool overrides(nanobind::handle backtest, const char* member) {
  return nanobind::cast<bool>(
      nanobind::module_::import_("stratafold.backtest").attr("_overrides")(backtest, member));
}

}  // namespace fgpy
