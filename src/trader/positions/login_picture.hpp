// A login's picture of the position books: what the login's answers make of the lots, the
// combination rows and the position summaries, which fills those answers hold already, and when
// the login asks them again.
//
// The rule, whole:
//  1. A login's lots answer, with its combination rows and position summaries answers, is the
//     broker's picture of the day. When one of them ends, every record of its book that it did
//     not list has ended at the front (closed by another session while the link was down, an
//     option expired or exercised, a future delivered, a forced close) and ends here too: a lot
//     keeps its place at volume 0 (its volume counted closed) without margin or profit, a
//     combination row at TotalAmt 0 without margin, as a close leaves them; a summary leaves the
//     book. An answer that lists a
//     record stores it as the front gives it. An answer cut at the cap of records one answer
//     brings (answer_cap.hpp) is no whole picture: it ends nothing.
//  2. Each answer is placed among the trade returns by its arrival (arrival_order.hpp): it holds
//     every fill whose return came before its first record. The trade intake, held during the
//     login, books those fills' trades and leaves their lots (rows) alone (lots_hold, rows_hold),
//     and opens or closes lots for every later fill on top of the picture. So after the login the
//     books hold exactly what the answers list plus the fills counted after them.
//  3. A login whose rows come apart from its lots, or whose lots come apart from the trades it
//     booked, asks rows and lots again, kCombinationAsks times at most in a row; one whose
//     account answer counts fills after its lots answer asks rows and lots again before the
//     account, kLoginAsks times at most. Each answer asked again is a picture again (rule 1).
//  4. The ready signal is owed once the account answer ends the login: it goes out when the
//     dispatcher and each return consumer are done, a consumer once it has taken the login's mark
//     off its channel (every return that came before the login's last answer is then in the
//     books; the order-return consumer also waits for the final returns it holds for their
//     fills). The login's order answer tells the strategy its orders with the signal, not before:
//     it comes ahead of the trades and lots, and an order it shows all traded would read so
//     before its fills are in the books. It tells only the orders whose state the strategy has
//     not been told (told_states.hpp). A signal owed for a connection since lost is not sent;
//     the next login owes its own. (TraderGateway::owe_ready sends the marks and the signal.)
//
// Locking: every call is made holding data_lock. The response dispatcher writes; the trade intake
// reads lots_hold and rows_hold; the return consumers end their parts of the ready signal.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace fg {

class LoginPicture {
 public:
  // The books a login's answer lists.
  enum class Book { Lots, Rows, Summaries };

  // How many times a login asks its rows and lots again, in a row, when they are apart from each
  // other or from the booked trades; and how many times for fills after its lots answer.
  static constexpr int kCombinationAsks = 3;
  static constexpr int kLoginAsks = 2;

  // A record of the login's answer to `request` was stored in `book` under `key`.
  void listed(Book book, std::int64_t request, const std::string& key);
  // The login's answer to `request` ended (its last packet): every record of `records` (the book
  // `book`) that the answer did not list ends (rule 1). Returns the ids whose records ended, each
  // once, in book order: InstrumentID of lots and summaries, CombInstrumentID of rows. The keys
  // of earlier answers of the same book that never ended (their link was lost) are forgotten.
  std::vector<std::string> end_unlisted(Book book, std::int64_t request, Record& records);
  // The login's answer to `request` ended with records left out (answer_cap.hpp): it is not the
  // front's whole picture, so nothing ends for it; the records it listed stay merged. Its keys
  // (and those of earlier answers of the book that never ended) are forgotten.
  void end_cut(Book book, std::int64_t request);

  // The trade returns that came before the login's answers (arrival_order.hpp): the lots answer,
  // the rows answer, the trades answer.
  void lots_answered(std::int64_t counted) noexcept { lots_counted_ = counted; }
  void rows_answered(std::int64_t counted) noexcept { rows_counted_ = counted; }
  void trades_answered(std::int64_t counted) noexcept { trades_counted_ = counted; }
  // Whether the last login's lots (rows) answer holds the fill whose return was the
  // `arrival`-th (from 1): the trade intake leaves its lots (rows) alone.
  bool lots_hold(std::int64_t arrival) const noexcept { return arrival > 0 && arrival <= lots_counted_; }
  bool rows_hold(std::int64_t arrival) const noexcept { return arrival > 0 && arrival <= rows_counted_; }
  // Whether the lots answer came after exactly the fills the trades answer lists: only then can
  // the lots be held against the booked trades.
  bool lots_after_trades(std::int64_t counted) const noexcept { return counted == trades_counted_; }
  // Whether an account answer that ends the login counts fills the lots answer does not.
  bool fills_after_lots(std::int64_t counted) const noexcept { return counted > lots_counted_; }

  // Rule 3. ask_rows_and_lots_again: the rows and lots are apart; true when the login asks them
  // again (counted), false once it has asked kCombinationAsks times in a row. lots_met: the lots
  // answer needs no second ask, the count starts afresh.
  bool ask_rows_and_lots_again() noexcept;
  void lots_met() noexcept { combination_asks_ = 0; }
  // ask_for_fills_after_lots: the account answer counts fills after the lots answer; true when
  // the login asks rows and lots again (counted), false once it has asked kLoginAsks times.
  // login_ended: the count starts afresh for the next login.
  bool ask_for_fills_after_lots() noexcept;
  void login_ended() noexcept { login_asks_ = 0; }
  // A login answer came: a login cut short by a lost link leaves no count of asks behind.
  void login_began() noexcept { login_asks_ = combination_asks_ = 0; }
  // Whether this login asked its rows and lots again for fills after its lots answer: its lots
  // answer then asks only the account, the rates and quotes having been asked the first time.
  bool asked_for_fills() const noexcept { return login_asks_ > 0; }
  // Every ask of rows and lots again since the trader started, by either reason.
  std::int64_t asks_total() const noexcept { return asks_total_; }

  // Rule 4. owe_ready: the login ended under session `epoch`; `parts` parts of the signal are to
  // be done under `mark` (the dispatcher's own and one per return consumer). An earlier signal
  // still owed is dropped. ready_part_done: one part done under `mark`; the epoch the signal is
  // owed for once that was the last part, none while parts are left or for a mark not owed now.
  void owe_ready(std::shared_ptr<void> mark, int parts, std::uint64_t epoch);
  std::optional<std::uint64_t> ready_part_done(const void* mark) noexcept;
  // The login's order answer ended: its notice of the order book is owed to the ready signal.
  // take_orders_notice: whether it is owed (and no longer).
  void owe_orders_notice() noexcept { orders_notice_owed_ = true; }
  bool take_orders_notice() noexcept { return std::exchange(orders_notice_owed_, false); }

 private:
  std::int64_t lots_counted_ = 0, rows_counted_ = 0;
  // -1 before any trades answer came.
  std::int64_t trades_counted_ = -1;
  int combination_asks_ = 0;
  int login_asks_ = 0;
  std::int64_t asks_total_ = 0;
  std::shared_ptr<void> ready_mark_;  // null when no ready signal is owed
  int ready_parts_ = 0;
  std::uint64_t ready_epoch_ = 0;
  bool orders_notice_owed_ = false;
  // The keys each answer still coming in listed, by book and request.
  std::map<std::int64_t, std::unordered_set<std::string>> listed_[3];
};

// A lot (a combination row) that a login's answer no longer lists, ended in place: Volume
// (TotalAmt), the margins and the position profits at 0, each keeping its kind (0 or 0.0); a
// DCE lot's TimeFirstVolume too; a lot's Volume moves to its CloseVolume, as a close moves it.
// Fields it does not hold are not added.
void end_lot(Record& lot);
// A lot the books carry into a later trading day (the day's move): what it closed was the earlier
// day's, so its close profits (CloseProfitByDate, CloseProfitByTrade) start again at 0, each
// keeping its kind, as the broker's settlement starts the account's CloseProfit again. A lot the
// later day's answer lists is stored as given anyway; one it no longer lists (closed whole) would
// otherwise add the earlier day's profit to every account summed from the lots.
void lot_into_a_later_day(Record& lot);
void end_row(Record& row);

}  // namespace fg
