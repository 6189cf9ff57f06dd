#include "backtest/report.hpp"

namespace fg {

Record write_report(const List&, const BackTestStore&, const ReportHooks&,
                    const std::function<void(const std::string&)>&) {
  return Record{};
}

}  // namespace fg
