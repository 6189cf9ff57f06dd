"""The live trader's books against the simulated front's, after random trading on the shipped world.

For each seed: a front on the shipped world (its lots of every exchange, the DCE combination's
leg lots and the i2705 lot among them), a market-data gateway and a trader; then random opens,
closes (Close and CloseToday), cancels and orders that one side or the other refuses, over
instruments of every exchange, sent by direct calls, through `Reqqueue`, or by both at once from
two threads. Once every order has come to rest, the trader's books are compared with the front's:
every order (status, traded volume), every trade, positions by side with today's and earlier
lots, the account (Balance, Available, CurrMargin, FrozenMargin, Commission, CloseProfit,
PositionProfit, the trader's position margins and profits summed), and the day's trades added to
the starting lots give the lots held. Every difference is printed; the exit status is 1 when
there is one.

    scripts/dev-env.sh dev python3 scripts/simfront_books_differential.py --seeds 20 --steps 60
"""
import argparse
import json
import math
import os
import random
import sys
import tempfile
import threading
import time

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim

# Instruments of every exchange of the world, futures and one held option.
INSTRUMENTS = ['rb2705', 'au2706', 'sc2703', 'm2705', 'm2709', 'i2705', 'SR705', 'TA705', 'IF2701',
               'si2705', 'lc2705', 'm2709-P-3000']
COMBINATION = 'SP m2705&m2709'
ROADS = ('direct', 'queue', 'both')
# The trader's flow-control rates raised so a run takes seconds, not minutes.
FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 50, 'OrderAction': 50, 'order_exe': 100,
        'ex_order_exe': 100}
MONEY = ('Balance', 'Available', 'CurrMargin', 'FrozenMargin', 'Commission', 'CloseProfit', 'PositionProfit')
WORKING = ('1', '3', 'a')


def close_enough(a, b):
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-6)


def wait_for(pred, limit=60.0):
    """Polls pred until it holds; False once `limit` seconds have passed (a hang catcher)."""
    deadline = time.monotonic() + limit
    while True:
        if pred():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)


def quick_world(folder, edit=None):
    """The shipped world with a quick query limit, so a login takes well under a second;
    `edit(world)` may change it first."""
    with open(sim.default_data_file(), encoding='utf-8') as f:
        w = json.load(f)
    w['front'].update({'QryFreq': 200, 'FTDPkgFreq': 200})
    if edit:
        edit(w)
    path = os.path.join(folder, 'world.json')
    with open(path, 'w', encoding='utf-8') as f:
        json.dump(w, f, ensure_ascii=False)
    return path


class Session:
    """A front, a market-data gateway and a trader on it, all in this process."""

    def __init__(self, folder, seed=1, edit=None, **front_options):
        self.front = sim.SimFront(quick_world(folder, edit), tick_ms=0, seed=seed, **front_options)
        self.front.start()
        self.requests = mirachannel.ThreadChan(maxsize=100000)   # bounded: the dispatcher's road
        self.answers = mirachannel.ThreadChan()
        subscriptions, quotes = mirachannel.ThreadChan(), mirachannel.ThreadChan()
        self.md = futgate.MdApi(**self.front.connect_args(md=True), Subscribequeue=subscriptions,
                                quote_queue=quotes, flowfile=os.path.join(folder, 'md'))
        self.trader = futgate.TraderApi(**self.front.connect_args(), Reqqueue=self.requests,
                                        Notify={'ans_queue': self.answers}, Subscribequeue=subscriptions,
                                        quote_queue=quotes, _FTDmaxsize=dict(FAST),
                                        flowfile=os.path.join(folder, 'trader'))
        self.start_world = self.front.world()
        self.answer_lock = threading.Lock()
        self.answered = {}
        self.next_req = 0

    def ready(self):
        if self.answers.get(timeout=60) is not True:
            raise RuntimeError('the trader did not come ready')
        ids = INSTRUMENTS + [COMBINATION]
        self.requests.put({'Subscribe': ids})
        quoted = wait_for(lambda: all(i in self.trader._Quote for i in ids))
        if not quoted:
            raise RuntimeError('quotes did not reach the trader')

    def close(self):
        self.trader.close()
        self.md.close()
        self.front.stop()

    # ---- the two roads

    def operate(self, item):
        """An operation through Reqqueue; its answer."""
        with self.answer_lock:
            self.next_req += 1
            rid = self.next_req
        self.requests.put(dict(item, ReqID=rid))
        deadline = time.monotonic() + 60
        while True:
            with self.answer_lock:
                if rid in self.answered:
                    return self.answered.pop(rid)
                try:
                    a = self.answers.get(timeout=0.05)
                except Exception:
                    a = None
                if isinstance(a, dict):
                    for k, v in a.items():
                        if k != 'return':
                            self.answered[k] = v
            if time.monotonic() > deadline:
                raise RuntimeError('no answer to %r' % (item,))

    def insert(self, road, request):
        if road == 'direct':
            return self.trader.insert_order(request)
        return self.operate(dict(request, reqfuncname='insert_order'))

    def cancel(self, road, order_id):
        request = {'order_id': order_id, 'OrderMemo': ''}
        if road == 'direct':
            return self.trader.cancel_order(request)
        return self.operate(dict(request, reqfuncname='cancel_order'))


def exchange_of(world, iid):
    return next(i['ExchangeID'] for i in world['instruments'] if i['InstrumentID'] == iid)


def tick_of(world, iid):
    return next(i['PriceTick'] for i in world['instruments'] if i['InstrumentID'] == iid)


def random_step(s, rng, road):
    """One random order or cancel on `road`; what it did, as text."""
    t = s.trader
    kind = rng.choices(['open', 'close', 'cancel', 'refused'], [4, 4, 2, 1])[0]
    if kind == 'cancel':
        working = [k for k, o in t._OrderDict.items() if o['OrderStatus'] in ('1', '3') and o.get('OrderSysID')]
        if working:
            order_id = rng.choice(sorted(working))
            s.cancel(road, order_id)
            return 'cancel %s' % order_id
        kind = 'open'
    iid = rng.choice(INSTRUMENTS)
    world = s.start_world
    exchange = exchange_of(world, iid)
    tick = tick_of(world, iid)
    quote = s.front.quote(iid)
    if kind == 'close':
        position = t.get_position(iid)
        sides = [d for d, n in (('Buy', position['pos_short']), ('Sell', position['pos_long'])) if n > 0]
        if not sides:
            kind = 'open'
        else:
            direction = rng.choice(sides)
            held = position['pos_short'] if direction == 'Buy' else position['pos_long']
            offset = rng.choice(['Close', 'CloseToday'])
            volume = rng.randint(1, held + 1)          # now and then more than the lots
    if kind in ('open', 'refused'):
        direction = rng.choice(['Buy', 'Sell'])
        offset = 'Open'
        volume = rng.randint(1, 2)
    if kind == 'refused':
        # A price beyond the day's limits: no side may take it.
        price = quote['UpperLimitPrice'] + 10 * tick if direction == 'Buy' else quote['LowerLimitPrice'] - 10 * tick
    elif rng.random() < 0.6:                           # marketable, in part or whole
        price = quote['AskPrice1'] + rng.randint(0, 2) * tick if direction == 'Buy' else \
            quote['BidPrice1'] - rng.randint(0, 2) * tick
    else:                                              # rests in the book
        price = quote['BidPrice1'] - rng.randint(1, 5) * tick if direction == 'Buy' else \
            quote['AskPrice1'] + rng.randint(1, 5) * tick
    price = round(round(price / tick) * tick, 6)
    request = {'InstrumentID': iid, 'ExchangeID': exchange, 'LimitPrice': price, 'Volume': volume,
               'Direction': direction, 'Offset': offset, 'HedgeFlag': '1', 'avoid_self_trade': False,
               'advanced': None, 'OrderMemo': 'diff'}
    answer = s.insert(road, request)
    return '%s %s %s %s %d @ %s -> %s' % (road, iid, direction, offset, volume, price,
                                         'booked' if isinstance(answer, dict) else 'refused')


def run_steps(s, rng, road, steps, log):
    for _ in range(steps):
        log.append(random_step(s, rng, road))


# ------------------------------------------------------------------ the comparison

def settled(s):
    """Every order the front holds has its status and traded volume in the trader, every trade is
    booked and the lots it opened or closed are in the trader's positions: the two sides have
    stopped moving. (The trader books a fill's trade before its lots, so a reader between the two
    sees the trade alone.)"""
    w = s.front.world()
    mine = {o['OrderSysID']: o for o in s.trader._OrderDict.values() if o.get('OrderSysID')}
    for o in w['orders']:
        m = mine.get(o['OrderSysID'])
        if m is None or m['OrderStatus'] != o['OrderStatus'] or m['VolumeTraded'] != o['VolumeTraded']:
            return False
    if any(o['OrderStatus'] == 'a' for o in s.trader._OrderDict.values()):
        return False
    if len(s.trader._TradeDict) != len(w['trades']):
        return False
    front_lots = lots_by_side(w)
    for iid in INSTRUMENTS:
        p = s.trader.get_position(iid)
        for side in ('long', 'short'):
            if p['pos_' + side] != front_lots.get((iid, side, 'today'), 0) + front_lots.get((iid, side, 'his'), 0):
                return False
    return True


def account_agrees(s):
    front, mine = s.front._in_process().account(), s.trader.get_account()
    return all(close_enough(front[k], mine[k]) for k in MONEY)


def lots_by_side(world):
    """(instrument, 'long'/'short', 'today'/'his') -> lots, from the front's position lots and, for
    the combination, its rows of leg 1."""
    day = world['trading_day']
    out = {}
    for d in world['position_details']:
        if d['Volume'] <= 0:
            continue
        key = (d['InstrumentID'], 'long' if d['Direction'] == '0' else 'short',
               'today' if d['OpenDate'] == day else 'his')
        out[key] = out.get(key, 0) + d['Volume']
    for c in world['combine_details']:
        if c['LegID'] != 0 or c['TotalAmt'] <= 0:
            continue
        key = (c['CombInstrumentID'], 'long' if c['Direction'] == '0' else 'short',
               'today' if c['OpenDate'] == day else 'his')
        out[key] = out.get(key, 0) + c['TotalAmt']
    return out


def differences(s):
    """Every way the trader's books differ from the front's, as lines."""
    t, w = s.trader, s.front.world()
    out = []
    # Orders.
    mine = {o['OrderSysID']: o for o in t._OrderDict.values() if o.get('OrderSysID')}
    for o in w['orders']:
        m = mine.get(o['OrderSysID'])
        if m is None:
            out.append('order %s: not in the trader' % o['OrderSysID'])
        elif (m['OrderStatus'], m['VolumeTraded']) != (o['OrderStatus'], o['VolumeTraded']):
            out.append('order %s: trader %s/%s, front %s/%s' % (o['OrderSysID'], m['OrderStatus'],
                                                                m['VolumeTraded'], o['OrderStatus'],
                                                                o['VolumeTraded']))
    held = {o['OrderSysID'] for o in w['orders']}
    for k, m in t._OrderDict.items():
        if m.get('OrderSysID') and m['OrderSysID'] not in held:
            out.append('order %s: not at the front' % k)
        elif not m.get('OrderSysID') and m['OrderStatus'] != '5':
            out.append('order %s: never reached the front, yet status %r' % (k, m['OrderStatus']))
    # Trades.
    theirs = {x['TradeID'].strip(): x for x in w['trades']}
    ours = {x['TradeID'].strip(): x for x in t._TradeDict.values()}
    if set(theirs) != set(ours):
        out.append('trades: only at the front %s, only in the trader %s'
                   % (sorted(set(theirs) - set(ours)), sorted(set(ours) - set(theirs))))
    for tid in set(theirs) & set(ours):
        a, b = theirs[tid], ours[tid]
        for k in ('InstrumentID', 'Direction', 'OffsetFlag', 'Volume', 'Price'):
            if a[k] != b[k]:
                out.append('trade %s %s: trader %r, front %r' % (tid, k, b[k], a[k]))
    # Lots whose two counts tell different stories.
    for d in w['position_details']:
        if exchange_of(w, d['InstrumentID']) in ('DCE', 'GFEX') and d['TimeFirstVolume'] != d['Volume']:
            out.append('front lot %s %s: Volume %d, TimeFirstVolume %d' % (d['InstrumentID'], d['TradeID'],
                                                                          d['Volume'], d['TimeFirstVolume']))
    for d in t._PositionDetailDict.values():
        if exchange_of(w, d['InstrumentID']) in ('DCE', 'GFEX') and d['TimeFirstVolume'] != d['Volume']:
            out.append('trader lot %s %s: Volume %d, TimeFirstVolume %d' % (d['InstrumentID'], d['TradeID'],
                                                                           d['Volume'], d['TimeFirstVolume']))
    # Positions by side, today's and earlier lots.
    front_lots = lots_by_side(w)
    front_margins = {}
    for d in w['position_details']:
        front_margins[d['InstrumentID']] = front_margins.get(d['InstrumentID'], 0.0) + d['Margin']
    for c in w['combine_details']:
        front_margins[c['CombInstrumentID']] = front_margins.get(c['CombInstrumentID'], 0.0) + c['Margin']
    margins = profits = 0.0
    for iid in INSTRUMENTS + [COMBINATION]:
        p = t.get_position(iid)
        for side in ('long', 'short'):
            want_today = front_lots.get((iid, side, 'today'), 0)
            want_his = front_lots.get((iid, side, 'his'), 0)
            got = (p['pos_%s' % side], p['pos_%s_today' % side], p['pos_%s_his' % side])
            if got != (want_today + want_his, want_today, want_his):
                out.append('position %s %s: trader %s, front %s' % (iid, side, got,
                                                                     (want_today + want_his, want_today, want_his)))
            if p['ins_class'] == 'FUTURE':
                v = p['position_profit_%s' % side]
                profits += 0.0 if math.isnan(v) else v
        margins += p['margin']
        if not close_enough(p['margin'], front_margins.get(iid, 0.0)):
            out.append('margin of %s: trader %.4f, front %.4f' % (iid, p['margin'], front_margins.get(iid, 0.0)))
            for side, lots in (('front', w['position_details']), ('trader', t._PositionDetailDict.values())):
                out.append('    %s lots: %s' % (side, sorted(
                    (d['TradeID'].strip(), d['Direction'], d['OpenDate'], d['Volume'], round(d['Margin'], 4))
                    for d in lots if d['InstrumentID'] == iid)))
    # The account, and the trader's position records summed as the front sums its books.
    front_account, account = s.front._in_process().account(), t.get_account()
    for k in MONEY:
        if not close_enough(front_account[k], account[k]):
            out.append('account %s: trader %.4f, front %.4f' % (k, account[k], front_account[k]))
    if not close_enough(margins, front_account['CurrMargin']):
        out.append("the trader's position margins %.4f, the front's CurrMargin %.4f" % (margins, front_account['CurrMargin']))
    if not close_enough(profits, front_account['PositionProfit']):
        out.append("the trader's position profits %.4f, the front's PositionProfit %.4f"
                   % (profits, front_account['PositionProfit']))
    held_back = account['Balance'] - max(account['PositionProfit'], 0.0) - account['CurrMargin'] - \
        account['FrozenMargin'] - account['FrozenCommission'] - account['FrozenCash'] - account['DeliveryMargin']
    if not close_enough(held_back, account['Available']):
        out.append("the trader's Available %.4f is not its own rule's %.4f" % (account['Available'], held_back))
    # The starting lots and the day's new trades add up to the lots held.
    start = {}
    for (iid, side, _), n in lots_by_side(s.start_world).items():
        start[(iid, side)] = start.get((iid, side), 0) + n
    known = {x['TradeID'] for x in s.start_world['trades']}
    for x in w['trades']:
        if x['TradeID'] in known or x['InstrumentID'] == COMBINATION:
            continue
        if x['OffsetFlag'] == '0':
            side = 'long' if x['Direction'] == '0' else 'short'
            start[(x['InstrumentID'], side)] = start.get((x['InstrumentID'], side), 0) + x['Volume']
        else:
            side = 'short' if x['Direction'] == '0' else 'long'
            start[(x['InstrumentID'], side)] = start.get((x['InstrumentID'], side), 0) - x['Volume']
    now = {}
    for (iid, side, _), n in front_lots.items():
        if iid != COMBINATION:
            now[(iid, side)] = now.get((iid, side), 0) + n
    # Leg lots count in their instruments as single lots do.
    for key in set(start) | set(now):
        if key[0] != COMBINATION and start.get(key, 0) != now.get(key, 0):
            out.append('lots of %s %s: start and trades give %d, the front holds %d'
                       % (key[0], key[1], start.get(key, 0), now.get(key, 0)))
    return out


def tally(s, log):
    """What a run did: orders the front took, fills, cancels, refusals by the trader and by the
    front, and lots of the world's combination broken."""
    w, start = s.front.world(), s.start_world
    new = [o for o in w['orders'] if o['OrderSysID'] not in {x['OrderSysID'] for x in start['orders']}]
    rows_before = sum(c['TotalAmt'] for c in start['combine_details'] if c['LegID'] == 0)
    rows_after = sum(c['TotalAmt'] for c in w['combine_details'] if c['LegID'] == 0)
    return {'orders': len(new), 'trades': len(w['trades']) - len(start['trades']),
            'cancelled': sum(o['OrderStatus'] == '5' for o in new),
            'refused by the trader': sum(line.endswith('refused') for line in log),
            'refused by the front': sum(not o.get('OrderSysID') for o in s.trader._OrderDict.values()),
            'combined lots closed': rows_before - rows_after}


def front_refusals(s):
    """The orders the trader passed and the front refused, as lines."""
    return ['%s %s %s %s %d @ %s: %s' % (k, o['InstrumentID'], o['Direction'], o['CombOffsetFlag'],
                                         o['VolumeTotalOriginal'], o['LimitPrice'], o['StatusMsg'])
            for k, o in s.trader._OrderDict.items() if not o.get('OrderSysID')]


def compare_settled(s, counts=None):
    """The differences once the books have settled (see run_seed)."""
    if not wait_for(lambda: settled(s)):
        return ['the books never settled'] + differences(s)
    # Fills and answers may still move the account: wait until it agrees, or time out.
    wait_for(lambda: account_agrees(s), 30)
    # Two fills still on their way may leave the counts equal for a moment while the books
    # move: a difference is one that is still there once the books have had time to settle.
    first = differences(s)
    if first:
        wait_for(lambda: not differences(s), 10)
    if counts is not None:
        counts['passing differences'] = first
    return differences(s)


def next_day(folder, numbering, balance, seed):
    """The front started again on its numbering file for the next trading day, with a new trader:
    the differences of its books, and the settled balance unless it is the day's last one."""
    os.makedirs(os.path.join(folder, 'next day'), exist_ok=True)
    s = Session(os.path.join(folder, 'next day'), seed, numbering_file=numbering, trading_day='20261215')
    try:
        s.ready()
        found = ['next day: ' + line for line in compare_settled(s)]
        a = s.front._in_process().account()
        if not close_enough(a['PreBalance'], balance) or not close_enough(a['Balance'], balance):
            found.append('next day: PreBalance %.4f and Balance %.4f, the day before ended at %.4f'
                         % (a['PreBalance'], a['Balance'], balance))
        for k in ('CloseProfit', 'Commission', 'CashIn', 'PositionProfit', 'FrozenMargin'):
            if a[k] != 0:
                found.append('next day: %s %r' % (k, a[k]))
        return found
    finally:
        s.close()


def run_seed(seed, steps, road, folder, counts=None, new_day=False):
    """Runs one seed; returns (differences, the steps taken). `counts`, a dict, gets what the run
    did (tally). With `new_day` the front keeps a numbering file and is then started again on the
    next trading day, whose books are compared too."""
    numbering = os.path.join(folder, 'numbering.json') if new_day else ''
    s = Session(folder, seed, numbering_file=numbering)
    log = []
    balance = None
    try:
        s.ready()
        if road == 'both':
            rng_a, rng_b = random.Random(seed * 2), random.Random(seed * 2 + 1)
            other = threading.Thread(target=run_steps, args=(s, rng_b, 'queue', steps // 2, log))
            other.start()
            run_steps(s, rng_a, 'direct', steps - steps // 2, log)
            other.join()
        else:
            run_steps(s, random.Random(seed), road, steps, log)
        found = compare_settled(s, counts)
        if counts is not None:
            counts.update(tally(s, log))
            counts['front refusals'] = front_refusals(s)
        balance = s.front._in_process().account()['Balance']
    finally:
        s.close()
    if new_day:
        found += next_day(folder, numbering, balance, seed)
    return found, log


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--seeds', type=int, default=20)
    p.add_argument('--first-seed', type=int, default=1)
    p.add_argument('--steps', type=int, default=60)
    p.add_argument('--roads', default=','.join(ROADS))
    p.add_argument('--new-day', action='store_true',
                   help='then start the front again on the next trading day and compare once more')
    a = p.parse_args()
    sim.set_api_settings(reconnect_ms=100)
    failed = 0
    for road in a.roads.split(','):
        for seed in range(a.first_seed, a.first_seed + a.seeds):
            with tempfile.TemporaryDirectory() as folder:
                started = time.monotonic()
                counts = {}
                found, log = run_seed(seed, a.steps, road, folder, counts, a.new_day)
                refusals = counts.pop('front refusals', [])
                passing = counts.pop('passing differences', [])
                print('%-6s seed %3d: %d steps, %d differences (%.1f s); %s'
                      % (road, seed, len(log), len(found), time.monotonic() - started,
                         ', '.join('%s %d' % kv for kv in counts.items())), flush=True)
                for line in refusals:
                    print('    the front refused what the trader passed: ' + line)
                if passing and not found:
                    print('    differences seen while the books were still moving, gone since:')
                    for line in passing:
                        print('      ' + line)
                for line in found:
                    print('    ' + line)
                failed += bool(found)
    print('%d runs with differences' % failed)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
