"""Fills that land while the trader logs in again, run as a strategy would run them.

One row: a simulated front in this process on the shipped world, a market-data gateway and a
trader on it; the trading link drops and the trader logs in again. A fill lands (WHERE) before
the login asks anything (the authentication answer held back), or while one of the login's
queries waits for its answer (that answer held back 0.6 s, the fill made once the front has the
query), or after the ready signal. The fill is (WHAT) an open, a close of today's lot, a close of
an earlier day's lot, an SHFE close-today, a DCE and a CZCE close, an option sold and bought
back, or a spread opened and closed; it is placed (WHO) by another session of the investor, or
is the trader's own resting order, filled by the front's quote. A row is sound when:
  - at the ready signal (rows whose fill lands before it), the trader's trades and its lots by
    side, spreads included, equal the front's;
  - within 3 s of the ready signal every book equals the front's (orders, trades, lots by side
    and day, margins, the account), and the trader's own trades added to the day's starting lots
    give its lots.
Prints one line per row; exits 1 when a row is not sound.

    scripts/dev-env.sh dev python3 scenarios/fills_across_a_login.py            # the table once
    scripts/dev-env.sh dev python3 scenarios/fills_across_a_login.py --runs 5   # each run in a subprocess
"""
import os
import sys
import tempfile
import time

import script_rounds
import simfront_books_differential as diff

# Where the fill lands: before the login asks anything, while the named query of the login waits
# for its answer, or after the ready signal.
BEFORE, AFTER = 'before the login', 'after the ready signal'
LOGIN_QUERIES = ('ReqQryOrder', 'ReqQryTrade', 'ReqQryInvestorPosition', 'ReqQryInvestorPositionCombineDetail',
                 'ReqQryInvestorPositionDetail', 'ReqQryTradingAccount')
WHERE = (BEFORE,) + LOGIN_QUERIES + (AFTER,)

# What the fill does: its fills in order, each (instrument, exchange, direction, offset, volume),
# with the world's lots they meet (see the shipped world: IF2701 long 1 of today, sc2703 long 1
# of an earlier day, rb2705 short 2 of today, m2705 short 5 of an earlier day, SR705 long 4 of an
# earlier day, m2709-P-3000 short 5 of today, SP m2705&m2709 long 2 of an earlier day).
WHAT = {
    'open': [('m2705', 'DCE', 'Buy', 'Open', 1)],
    'close today': [('IF2701', 'CFFEX', 'Sell', 'Close', 1)],
    'close yesterday': [('sc2703', 'INE', 'Sell', 'Close', 1)],
    'SHFE close-today': [('rb2705', 'SHFE', 'Buy', 'CloseToday', 1)],
    'DCE close': [('m2705', 'DCE', 'Buy', 'Close', 1)],
    'CZCE close': [('SR705', 'CZCE', 'Sell', 'Close', 1)],
    'option sold and bought back': [('m2709-P-3000', 'DCE', 'Sell', 'Open', 1),
                                    ('m2709-P-3000', 'DCE', 'Buy', 'Close', 1)],
    'spread opened and closed': [('SP m2705&m2709', 'DCE', 'Buy', 'Open', 1),
                                 ('SP m2705&m2709', 'DCE', 'Sell', 'Close', 1)],
}
WHO = ('another session', 'own resting order')

DIRECTION = {'Buy': '0', 'Sell': '1'}
OFFSET = {'Open': '0', 'Close': '1', 'CloseToday': '3', 'CloseYesterday': '4'}


def own_trades_give_lots(s):
    """Where the trader's own trades, added to the day's starting lots, do not give the trader's
    own lots (by instrument and side; the spreads' legs count in their instruments), as lines."""
    start = {}
    for (iid, side, _), n in diff.lots_by_side(s.start_world).items():
        if iid not in diff.COMBINATIONS:
            start[(iid, side)] = start.get((iid, side), 0) + n
    known = {x['TradeID'].strip() for x in s.start_world['trades']}
    for x in s.trader._TradeDict.values():
        if x['TradeID'].strip() in known or x['InstrumentID'] in diff.COMBINATIONS:
            continue
        opens = x['OffsetFlag'] == '0'
        side = ('long' if x['Direction'] == '0' else 'short') if opens else \
            ('short' if x['Direction'] == '0' else 'long')
        start[(x['InstrumentID'], side)] = start.get((x['InstrumentID'], side), 0) + (x['Volume'] if opens
                                                                                     else -x['Volume'])
    out = []
    for iid in diff.INSTRUMENTS:
        p = s.trader.get_position(iid)
        for side in ('long', 'short'):
            if p['pos_' + side] != start.get((iid, side), 0):
                out.append('own trades give %s %s %d, its lots hold %d' % (iid, side, start.get((iid, side), 0),
                                                                          p['pos_' + side]))
    return out


def at_ready(s):
    """Where the trader's trades and lots by side (spreads included) differ from the front's, as
    lines: what the ready signal promises."""
    return diff.ready_differences(s)


def price_of(s, iid, direction, away):
    """A price `away` ticks off the touch on the passive side (0: at the touch on the other side,
    a price that fills at once)."""
    q = s.front.quote(iid)
    tick = diff.tick_of(s.start_world, iid)
    if direction == 'Buy':
        price = q['BidPrice1'] - away * tick if away else q['AskPrice1']
    else:
        price = q['AskPrice1'] + away * tick if away else q['BidPrice1']
    return on_tick(price, tick)


def on_tick(price, tick):
    return round(round(price / tick) * tick, 6)


def order(iid, exchange, direction, offset, volume, price):
    return {'InstrumentID': iid, 'ExchangeID': exchange, 'LimitPrice': price, 'Volume': volume,
            'Direction': direction, 'Offset': offset, 'HedgeFlag': '1', 'avoid_self_trade': False, 'advanced': None,
            'OrderMemo': 'login'}


def one_row(folder, where, what, who, settle=3.0):
    """One row of the table on a fresh front and trader in `folder`; the problems found, as lines."""
    fills = WHAT[what]
    s = diff.Session(folder)
    try:
        s.ready()
        t = s.trader
        resting = []
        if who == 'own resting order':
            # Each fill of the row rests first, 3 ticks off the touch, and is filled by a quote
            # that meets it.
            for n, (iid, exchange, direction, offset, volume) in enumerate(fills):
                price = price_of(s, iid, direction, 3 + n)
                answer = t.insert_order(order(iid, exchange, direction, offset, volume, price))
                if not isinstance(answer, dict):
                    return ['%s %s: the resting order was refused: %r' % (iid, offset, answer)]
                resting.append((iid, direction, volume, price, next(iter(answer))))
            if not diff.wait_for(lambda: all(t._OrderDict.get(oid, {}).get('OrderStatus') == '3'
                                             for *_, oid in resting), 30):
                return ['the resting orders never rested']

        def fill():
            if who == 'own resting order':
                for iid, direction, volume, price, _ in resting:
                    tick = diff.tick_of(s.start_world, iid)
                    if direction == 'Buy':
                        s.front.push_depth(iid, AskPrice1=price, AskVolume1=volume, BidPrice1=on_tick(price - tick, tick),
                                           BidVolume1=1)
                    else:
                        s.front.push_depth(iid, BidPrice1=price, BidVolume1=volume, AskPrice1=on_tick(price + tick, tick),
                                           AskVolume1=1)
            else:
                for iid, _, direction, offset, volume in fills:
                    if not s.front.inject_fill(iid, DIRECTION[direction], OFFSET[offset],
                                               [(volume, price_of(s, iid, direction, 0))]):
                        raise RuntimeError('the front refused the fill of %s %s' % (iid, offset))

        session = t._SessionID
        held = 'ReqAuthenticate' if where == BEFORE else where if where in LOGIN_QUERIES else None
        asked = s.front.received(held) if held else 0
        if held:
            s.front.answer_late(held, 600, 1)
        s.front.drop_connections(0x1001, 'trade')
        if held:
            if not diff.wait_for(lambda: s.front.received(held) > asked, 30, 0.001):
                return ['the new login never asked %s' % held]
            fill()
        if s.answers.get(timeout=60) is not True:
            return ['no ready signal after the drop']
        ready = time.monotonic()
        if t._SessionID == session:
            return ['the ready signal came under the old session']
        problems = []
        if held:
            problems += ['at the ready signal: ' + line for line in at_ready(s)]
        else:
            fill()
        deadline = max(0.0, ready + settle - time.monotonic())
        diff.wait_for(lambda: diff.settled(s) and not diff.differences(s) and not own_trades_give_lots(s), deadline)
        problems += ['%.0f s after the ready signal: %s' % (settle, line)
                     for line in diff.differences(s) + own_trades_give_lots(s)]
        return problems
    finally:
        s.close()


def rows():
    found = []
    for what in WHAT:
        for who in WHO:
            for where in WHERE:
                with tempfile.TemporaryDirectory() as folder:
                    found.append(('%s | %s | %s' % (where, what, who), one_row(folder, where, what, who)))
    return found


if __name__ == '__main__':
    from stratafold import simfront as sim
    sim.set_api_settings(reconnect_ms=100)
    sys.exit(script_rounds.main(__file__, __doc__, rows))
