"""Records belong to their trading day: a trader kept running while its front starts the next
trading day and numbers its orders and trades from the same start again
(scenarios/numbers_across_a_day.py runs the same case many times)."""
import os
import sys

import pytest


def _script():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.abspath(os.path.join(here, '..', '..', 'scenarios')))
    try:
        import numbers_across_a_day
        return numbers_across_a_day
    finally:
        sys.path.pop(0)


day = _script()

# Each day's orders on m2705 (DCE), on a world without lots, orders or trades: ('fill', n) buys n
# to open at the ask, ('rest', n) rests n at the lower limit and is cancelled. The front numbers
# OrderSysIDs and TradeIDs from 100001 on each day, so the second day's ids are worked by hand:
#  - OrderSysID repeats: day 1 gives order 100001 no trade, order 100002 trade 100001. Day 2's
#    order 100001 fills as trade 100001 (a new key, DCE_100001_100001, but the link of day 1's
#    cancelled order), and its order 100002 fills 2 as trade 100002 under the link of day 1's
#    order 100002, all traded: measured against that old order, the fill was refused (2 > 0).
#  - OrderSysID and TradeID repeat: day 2's order 100001 fills as trade 100001, the key
#    DCE_100001_100001 of day 1's fill: it was dropped as a replay of the old trade.
# Day 2's books: the day's trades only, and the lots of both days (day 1's as yesterday's); day 1's
# trades and orders in its own files.
CASES = [
    ('OrderSysID repeats', [('rest', 1), ('fill', 1)], [('fill', 2), ('fill', 2)],
     {'DCE_100001_100001': 2, 'DCE_100002_100002': 2}, {'DCE_100002_100001': 1}, ['100001', '100002'], (5, 4, 1)),
    ('OrderSysID and TradeID repeat', [('fill', 1)], [('fill', 2)],
     {'DCE_100001_100001': 2}, {'DCE_100001_100001': 1}, ['100001'], (3, 2, 1)),
]


# A fill of day 1 parked for an order that never came (a return the front never sent, under the
# ids 100001 the front gives day 2's first order and fill), then day 2's fill of that key and
# link, and a login that stores day 2's order again (which wakes the fills parked for its link):
# day 2's fill is booked once, on its own (it was dropped as a replay of the parked trade), and
# the parked fill stays day 1's.
def test_a_fill_parked_on_an_earlier_day_never_takes_a_new_days_trade(tmp_path, fast_api, settings):
    settings.reply_timeout_s = 0.5
    run = day.one_run(str(tmp_path), [('foreign', 1)], [('fill', 2), ('relogin', 0)])
    assert run['trades'] == {'DCE_100001_100001': 2}, run
    assert run['refused'] == [], run
    assert run['long'] == (2, 2, 0), run
    assert run['earlier_trades'] == {'DCE_100001_100001': 1}, run
    # Besides day 1's fill the front never made, the books are the front's.
    assert [line for line in run['differences'] if not line.startswith('trades of 20261214')] == [], run


@pytest.mark.parametrize('name, first, second, trades, earlier, earlier_orders, long_side', CASES,
                         ids=[c[0] for c in CASES])
def test_a_new_days_numbers_never_meet_the_earlier_days_records(tmp_path, fast_api, name, first, second, trades,
                                                                  earlier, earlier_orders, long_side):
    run = day.one_run(str(tmp_path), first, second)
    # Today's trades are the day's fills, each with its own volume; nothing refused or dropped.
    assert run['trades'] == trades, run
    assert run['refused'] == [], run
    # The trader's lots, positions and account are the front's.
    assert run['differences'] == [], run
    assert run['long'] == long_side, run
    # The earlier day's trades and orders stay readable as that day's, in its own files.
    assert run['earlier_trades'] == earlier, run
    assert run['earlier_order_ids'] == earlier_orders, run
