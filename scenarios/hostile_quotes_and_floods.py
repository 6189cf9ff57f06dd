"""Forged quotes and flooding frames from a front a trader does not control, run as a strategy would
meet them.

One run, three rounds on a simulated front in this process (the shipped world, rb2705 limits 3102
to 3498, its real quotes dated the calendar day 20261211 as some night sessions date theirs):
  - forged day: one quote dated the market-data login's day (20261214, at 3399) comes among the
    real ones; then 20 real quotes. Sound when at most 2 real quotes are held out and the last
    real one is the quote held within 5 s;
  - own band: one quote of -3300 stating limits -3600 to -3000, then a real one. Sound when the
    -3300 never reaches the quote channel and the real one does;
  - copies: 100,000 copies of the trader's own filled order's return, then an order of another
    session as a marker. Sound when the marker is booked within 60 s, the copies asked the front
    nothing (the trader's requests grow by 4 at most: the fill's own follow-ups, the marker's),
    the next order fills, and close() ends within 5 s.
Prints one line per round; exits 1 when a round is not sound.

    scripts/dev-env.sh dev python3 scenarios/hostile_quotes_and_floods.py            # once
    scripts/dev-env.sh dev python3 scenarios/hostile_quotes_and_floods.py --runs 5   # each run in a subprocess
"""
import os
import queue
import sys
import tempfile
import time

import script_rounds
from simfront_books_differential import wait_for

REAL_DAY, LOGIN_DAY = '20261211', '20261214'


def taken_quotes(chan, instrument_id, until_price, limit=5.0):
    """LastPrices of `instrument_id` taken off `chan` until one at `until_price` (or `limit` s)."""
    seen, end = [], time.monotonic() + limit
    while time.monotonic() < end:
        try:
            q = chan.get(timeout=max(0.01, end - time.monotonic()))
        except queue.Empty:
            continue
        if q['InstrumentID'] != instrument_id:
            continue
        seen.append(q['LastPrice'])
        if q['LastPrice'] == until_price:
            break
    return seen


def quote_rounds(front, folder):
    import futgate
    from stratafold import mirachannel
    quotes, sub, ans = mirachannel.ThreadChan(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    md = futgate.MdApi('9999', '100001', 'pw', AuthCode='0' * 16, MdFrontAddr=front.md_address,
                       quote_queue=quotes, Subscribequeue=sub, Notify={'ans_queue': ans},
                       flowfile=os.path.join(folder, 'md'))
    out = []
    try:
        if ans.get(timeout=30) is not True:
            return [('forged day', ['the market-data gateway did not come ready'])]
        sub.put({'Subscribe': ['rb2705']})
        book = {'%sVolume%d' % (side, n): 3 for side in ('Bid', 'Ask') for n in range(1, 6)}
        front.push_depth('rb2705', TradingDay=REAL_DAY, LastPrice=3300.0, Volume=10, **book)
        taken_quotes(quotes, 'rb2705', 3300.0)
        real = {k: v for k, v in front.quote('rb2705').items() if not isinstance(v, float) or v == v}
        forged = dict(real, TradingDay=LOGIN_DAY, LastPrice=3399.0, Volume=11)
        front.inject_frame('MdOnRtnDepthMarketData', forged)
        prices = [3301.0 + k for k in range(20)]
        for k, p in enumerate(prices):
            front.push_depth('rb2705', TradingDay=REAL_DAY, LastPrice=p, Volume=12 + k, **book)
        seen = [p for p in taken_quotes(quotes, 'rb2705', prices[-1]) if p in prices]
        problems = []
        if len(prices) - len(seen) > 2:
            problems.append('%d of %d real quotes held out' % (len(prices) - len(seen), len(prices)))
        if not wait_for(lambda: md._Quote.get('rb2705', {}).get('LastPrice') == prices[-1], 5):
            problems.append('the quote held is %r, not the last real one' % md._Quote.get('rb2705', {}).get('LastPrice'))
        out.append(('forged day: %d of %d real quotes taken' % (len(seen), len(prices)), problems))

        minus = dict(real, LastPrice=-3300.0, UpperLimitPrice=-3000.0, LowerLimitPrice=-3600.0, Volume=40,
                     BidVolume1=0, AskVolume1=0, TradingDay=REAL_DAY)
        front.inject_frame('MdOnRtnDepthMarketData', minus)
        front.push_depth('rb2705', TradingDay=REAL_DAY, LastPrice=3350.0, Volume=41, **book)
        seen = taken_quotes(quotes, 'rb2705', 3350.0)
        problems = []
        if -3300.0 in seen:
            problems.append('the quote at -3300 was taken')
        if 3350.0 not in seen:
            problems.append('the real quote after it was not taken')
        out.append(('own band: %s' % seen, problems))
    finally:
        md.close()
    return out


def copies_round(front, trader):
    t = trader
    got = t.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'Volume': 1,
                          'LimitPrice': front.quote('rb2705')['AskPrice1'], 'Direction': 'Buy', 'Offset': 'Open',
                          'HedgeFlag': '1', 'advanced': None, 'OrderMemo': 'mine', 'avoid_self_trade': False})
    (first,) = got
    if not wait_for(lambda: t._OrderDict[first]['OrderStatus'] == '0' and t.get_trade_of_order(first), 10):
        return [('copies', ['our order did not fill'])]
    requests = len(t._ReqID)
    own = {'order_id', 'trades_list', 'trade_price', 'trade_id', 'FrontID_SessionID'}
    members = {k: v for k, v in t._OrderDict[first].items() if k not in own}
    t0 = time.monotonic()
    for _ in range(100000):
        front.inject_frame('OnRtnOrder', members)
    front.inject_frame('OnRtnOrder', dict(members, SessionID=100099, OrderRef='3', OrderSysID='7000001',
                                          OrderStatus='3', VolumeTraded=0, VolumeTotal=1))
    problems = []
    if not wait_for(lambda: '1_100099_3' in t._OrderDict, 60):
        problems.append('the marker was not booked within 60 s')
    booked_s = time.monotonic() - t0
    grown = len(t._ReqID) - requests
    if grown > 4:
        problems.append('the copies asked the front %d times' % grown)
    got = t.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'Volume': 1,
                          'LimitPrice': front.quote('rb2705')['AskPrice1'], 'Direction': 'Buy', 'Offset': 'Open',
                          'HedgeFlag': '1', 'advanced': None, 'OrderMemo': 'next', 'avoid_self_trade': False})
    if not isinstance(got, dict) or not wait_for(lambda: t._OrderDict[next(iter(got))]['OrderStatus'] == '0', 10):
        problems.append('the next order did not fill: %r' % (got,))
    return [('copies: marker booked %.1f s after the first copy, %d requests more' % (booked_s, grown), problems)]


def rounds():
    with tempfile.TemporaryDirectory() as folder:
        with script_rounds.front_and_trader(folder) as (front, trader, ans):
            out = quote_rounds(front, folder)
            out += copies_round(front, trader)
            t0 = time.monotonic()
        closed_s = time.monotonic() - t0
        out.append(('close() and the front stopped in %.2f s' % closed_s,
                    [] if closed_s < 5 else ['close() took %.1f s' % closed_s]))
    return out


if __name__ == '__main__':
    sys.exit(script_rounds.main(__file__, __doc__, rounds))
