"""The live trader's books against the simulated front's, after random trading on the shipped world.

For each seed: a front on the shipped world (its lots of every exchange, the combinations' leg
lots, options held both ways), a market-data gateway and a trader; then random steps over every
instrument of the world (futures of every exchange, the eight options bought and sold, both
spreads): opens and closes (Close and CloseToday) as day, FAK, FOK and market orders and at the
day's limit prices, cancels, a cancel racing the fill the quote brings, orders that one side or
the other refuses, and moves of the market; sent by direct calls, through `Reqqueue`, or by both
at once from two threads. With `--restart` the trader is closed halfway through the day and a new
one started on the same front, whose rebuilt books are compared; with `--days N` the front is
started again on its numbering file for each next trading day, lots of every kind held over;
with `--drops` the trading link now and then drops mid-burst (right after the first or second
return of a fill or a tick) and the trader logs in again under a new session; with
`--login-drops N` after every N-th step the link drops while the new login waits for one of its
answers, fills are made meanwhile (the trader's own resting orders, other sessions' opens of
spreads and single instruments), and every second time the link drops again mid-login; at each
ready signal the trader's trades and lots must be the front's. With `--trade-type T` the front gives
every trade the TradeType T (with 0 or NUL a spread's legs come typed as plain trades, and both
sides book them as plain lots).

Once every order has come to rest, the trader's books are compared with the front's: every order
(status, traded volume), every trade, positions by side with today's and earlier lots, the
account (Balance, Available, CurrMargin, FrozenMargin, Commission, CloseProfit, PositionProfit,
the trader's position margins and profits summed), and the day's trades added to the starting
lots give the lots held. An order the trader passed and the front refused is a difference too,
except the one class named in TOLERATED. Every difference is printed; the exit status is 1 when
there is one. The last line sums what the runs exercised. With FUTGATE_DIFF_FUNDS_LOG=1 in the
environment, each such refusal is printed with both sides' money as the open was sent, and so is
every open the trader's funds check let spend more than the front's Available.

    scripts/dev-env.sh dev python3 scenarios/simfront_books_differential.py --seeds 20 --steps 60
    scripts/dev-env.sh dev python3 scenarios/simfront_books_differential.py \
        --seeds 60 --steps 300 --days 2 --restart --jobs 4
"""
import argparse
import builtins
import concurrent.futures
import contextlib
import csv
import json
import math
import multiprocessing
import os
import random
import sys
import tempfile
import threading
import time

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim

FUTURES = ['rb2705', 'au2706', 'sc2703', 'm2705', 'm2709', 'i2705', 'bb2705', 'SR705', 'TA705', 'TA709',
           'IF2701', 'TS2703', 'si2705', 'lc2705']
OPTIONS = ['m2705-C-2900', 'm2705-C-3000', 'm2705-P-2900', 'm2705-P-3000', 'm2709-C-3000', 'm2709-C-3100',
           'm2709-P-3000', 'm2709-P-3100']
COMBINATIONS = ['SP m2705&m2709', 'SPD TA705&TA709']
INSTRUMENTS = FUTURES + OPTIONS            # traded one lot per lot
EVERY = INSTRUMENTS + COMBINATIONS
ROADS = ('direct', 'queue', 'both')
# The trading days a run goes through, one front start each.
DAYS = ('20261214', '20261215', '20261216', '20261217', '20261218')
# The trader's flow-control rates raised so a run takes seconds, not minutes.
FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 50, 'OrderAction': 50, 'order_exe': 100,
        'ex_order_exe': 100}
MONEY = ('Balance', 'Available', 'CurrMargin', 'FrozenMargin', 'Commission', 'CloseProfit', 'PositionProfit')
WORKING = ('1', '3', 'a')
# The one difference a run tolerates, by name: a market buy (of a future or an option) is valued
# at its last price by the trader's funds check and at the day's upper limit by the front's, so
# the front refuses for funds some the trader passed.
TOLERATED = 'market buy valued at LastPrice (the front refused it for funds, valued at the upper limit)'


def close_enough(a, b):
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-6)


def wait_for(pred, limit=60.0, poll=0.02):
    """Polls pred every `poll` seconds until it holds; False once `limit` seconds have passed (a
    hang catcher)."""
    deadline = time.monotonic() + limit
    while True:
        if pred():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(poll)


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


class MarketGate:
    """Keeps the market still while an open is checked and sent. The comparison meets the books'
    doing, not the travel of what they are told: an open waits for the fills and quotes before
    it to be heard of, and on the road of two threads the other thread must not move the market
    (a tick, a race's quote) between the trader's check of an open and the front's. Such a move
    lowers the front's Available by a loss the trader cannot yet know of, so the front refuses an
    order the trader passed, as it would in the market. Opens go through together (the trader's
    own sums must hold the money of the other thread's opens on their way: that is the books'
    doing, and stays in the comparison); a move of the market waits until none is being checked,
    and holds new ones back while it goes out and until its quotes have reached the trader."""

    def __init__(self):
        self.cond = threading.Condition()
        self.opens = 0
        self.moving = False
        self.others = 0     # orders but opens between their start and their answer
        self.still = False  # a drop's comparison at the ready signal holds every order back

    def move_begins(self):
        with self.cond:
            self.cond.wait_for(lambda: not self.moving and self.opens == 0)
            self.moving = True

    def move_ends(self):
        with self.cond:
            self.moving = False
            self.cond.notify_all()

    @contextlib.contextmanager
    def opening(self, gated=True):
        """An open between its wait and the front's answer (`gated` false: not an open, held
        back only while the market is kept still)."""
        with self.cond:
            if gated:
                self.cond.wait_for(lambda: not self.moving)
                self.opens += 1
            else:
                self.cond.wait_for(lambda: not self.still)
                self.others += 1
        try:
            yield
        finally:
            with self.cond:
                if gated:
                    self.opens -= 1
                else:
                    self.others -= 1
                self.cond.notify_all()

    @contextlib.contextmanager
    def stillness(self):
        """No order of the other thread goes out meanwhile, closes included: a drop's ready
        signal promises the books as they stand, and a fill made while they are read is not
        the login's doing. Waits for the orders being sent to be answered; a move of the market
        is held apart by move_begins."""
        with self.cond:
            self.cond.wait_for(lambda: not self.still and self.others == 0)
            self.still = True
        try:
            yield
        finally:
            with self.cond:
                self.still = False
                self.cond.notify_all()


class Session:
    """A front, a market-data gateway and a trader on it, all in this process."""

    def __init__(self, folder, seed=1, edit=None, trade_type=None, **front_options):
        self.folder = folder
        self.front = sim.SimFront(quick_world(folder, edit), tick_ms=0, seed=seed, **front_options)
        self.front.start()
        if trade_type is not None:
            self.front.set_trade_type(trade_type)
        self.start_world = self.front.world()
        self.answer_lock = threading.Lock()
        self.next_req = 0
        self.apart = False
        self.funds_seen = {}
        self.ticking = 0
        self.gate = MarketGate()
        self.steps_seen = []
        self.drop_links = False   # link_drop among the random steps
        self.drops = 0            # the links it dropped
        self.at_ready = []        # differences seen at a ready signal after a drop
        self.login_drop_every = 0  # with n, a login_drop after every n-th step
        self.login_drops = 0       # the links dropped while a login's answer was held
        self.second_drops = 0      # ... and dropped again while the next login's answer was held
        self.login_fills = 0       # fills made while a login waited for an answer
        self.login_spread_fills = 0   # ... of them, spreads
        self.login_own_fills = 0      # ... of them, the trader's own resting orders
        self.readies = 0           # ready signals taken off the answer channel since the first
        self.connect()

    def connect(self):
        """A market-data gateway and a trader on the front; their flow files stay in the folder,
        so a trader started again resumes where the one before stood, as on a user's machine."""
        self.requests = mirachannel.ThreadChan(maxsize=100000)   # bounded: the dispatcher's road
        self.answers = mirachannel.ThreadChan()
        subscriptions, quotes = mirachannel.ThreadChan(), mirachannel.ThreadChan()
        self.md = futgate.MdApi(**self.front.connect_args(md=True), Subscribequeue=subscriptions,
                                quote_queue=quotes, flowfile=os.path.join(self.folder, 'md'))
        self.trader = futgate.TraderApi(**self.front.connect_args(), Reqqueue=self.requests,
                                        Notify={'ans_queue': self.answers}, Subscribequeue=subscriptions,
                                        quote_queue=quotes, _FTDmaxsize=dict(FAST),
                                        flowfile=os.path.join(self.folder, 'trader'))
        self.answered = {}

    def ready(self):
        if self.answers.get(timeout=60) is not True:
            raise RuntimeError('the trader did not come ready')
        ids = EVERY
        self.requests.put({'Subscribe': ids})
        quoted = wait_for(lambda: all(i in self.trader._Quote for i in ids))
        if not quoted:
            raise RuntimeError('quotes did not reach the trader')

    def restart_trader(self):
        """The trader and its gateway closed and started again on the same front, mid-day."""
        self.trader.close()
        self.md.close()
        self.connect()
        self.ready()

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
                self.take_answer()
            if time.monotonic() > deadline:
                raise RuntimeError('no answer to %r' % (item,))

    def take_answer(self):
        """One item off the answer channel (waiting 50 ms at most), kept: an answer by its ReqID,
        a ready signal counted. The caller holds answer_lock."""
        try:
            a = self.answers.get(timeout=0.05)
        except Exception:
            a = None
        if a is True:
            self.readies += 1
        elif isinstance(a, dict):
            for k, v in a.items():
                if k != 'return':
                    self.answered[k] = v

    def wait_ready(self, before, new_login, limit=60.0):
        """Whether a ready signal beyond the first `before` came within `limit` seconds once
        `new_login()` held. A ready signal taken before it held is an earlier login's (a drop the
        step did not see coming, its login done since): passed over."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            with self.answer_lock:
                if self.readies > before:
                    if new_login():
                        return True
                    before = self.readies
                self.take_answer()
        return False

    def insert(self, road, request):
        if road == 'direct':
            return self.trader.insert_order(request)
        return self.operate(dict(request, reqfuncname='insert_order'))

    def cancel(self, road, order_id):
        request = {'order_id': order_id, 'OrderMemo': ''}
        sysid = (self.trader._OrderDict.get(order_id) or {}).get('OrderSysID')
        if road == 'direct':
            answer = self.trader.cancel_order(request)
        else:
            answer = self.operate(dict(request, reqfuncname='cancel_order'))
        # The call may come back before the front has taken the cancel, and a cancel taken
        # while the books are compared moves them between the reads of the two sides (the
        # front's world read a moment before the trader's books, or after). The step ends once
        # the order has ended at the front (cancelled, or filled first) or in the trader; a
        # cancel that never reaches the front (its link dropped) is waited for a few seconds.
        if sysid:
            wait_for(lambda: self.order_ended(order_id, sysid), 5)
        return answer

    def order_ended(self, order_id, sysid):
        if (self.trader._OrderDict.get(order_id) or {}).get('OrderStatus') in ('0', '5'):
            return True
        return any(o['OrderSysID'] == sysid and o['OrderStatus'] in ('0', '5') for o in self.front.world()['orders'])


def read_log(gateway):
    """Today's daily log of a gateway ('' before its first line)."""
    try:
        with open(os.path.join(gateway._logfile, time.strftime('%Y-%m-%d') + '.txt'), encoding='utf-8') as f:
            return f.read()
    except FileNotFoundError:
        return ''


def login_done(t):
    """Whether the trader's latest login has finished: its log shows the initialisation done
    after the last loss of the link. A ready signal of an earlier login, taken off the channel
    once the next one is under way, is not this."""
    return ' -初始化完成' in read_log(t).split(' -交易连接失败')[-1]


def exchange_of(world, iid):
    return next(i['ExchangeID'] for i in world['instruments'] if i['InstrumentID'] == iid)


def tick_of(world, iid):
    return next(i['PriceTick'] for i in world['instruments'] if i['InstrumentID'] == iid)


def working_orders(s):
    return sorted(k for k, o in s.trader._OrderDict.items() if o['OrderStatus'] in ('1', '3') and o.get('OrderSysID'))


def priced_working_orders(s):
    """The working orders a quote may come to meet: those at a limit price. A market order's
    LimitPrice (0.0) is no price a market has; one the trader still shows working (its end on
    its way) is never met by a quote pushed there, which would lie outside the day's limits."""
    return [k for k in working_orders(s) if s.trader._OrderDict[k].get('OrderPriceType') != '1']


def pick_instrument(rng):
    return rng.choice(rng.choices([FUTURES, OPTIONS, COMBINATIONS], [5, 3, 2])[0])


def request_of(iid, exchange, direction, offset, volume, price, advanced):
    return {'InstrumentID': iid, 'ExchangeID': exchange, 'LimitPrice': price, 'Volume': volume,
            'Direction': direction, 'Offset': offset, 'HedgeFlag': '1', 'avoid_self_trade': False,
            'advanced': advanced, 'OrderMemo': 'diff'}


def meeting_quote(s, iid, direction, price, volume):
    """The members of a quote of `iid` that meets an order of `direction` at `price` with
    `volume` lots, its last price there and the other side of the book a tick off, but never
    beyond the day's limits: an order at its limit price meets an empty level there, as at an
    exchange (a quote listing a price past its own limits is one the trader does not take)."""
    tick, limits = tick_of(s.start_world, iid), s.front.quote(iid)
    if direction == '0':
        bid = round(price - tick, 6)
        return {'LastPrice': price, 'AskPrice1': price, 'AskVolume1': volume, 'BidPrice1': bid,
                'BidVolume1': 5 if bid >= limits['LowerLimitPrice'] else 0}
    ask = round(price + tick, 6)
    return {'LastPrice': price, 'BidPrice1': price, 'BidVolume1': volume, 'AskPrice1': ask,
            'AskVolume1': 5 if ask <= limits['UpperLimitPrice'] else 0}


def race(s, rng, road):
    """A resting order of a plain instrument cancelled while a quote that fills it comes in."""
    t = s.trader
    mine = [k for k in priced_working_orders(s) if t._OrderDict[k]['InstrumentID'] in INSTRUMENTS]
    if not mine:
        return None
    order_id = rng.choice(mine)
    o = t._OrderDict[order_id]
    iid, price = o['InstrumentID'], o['LimitPrice']
    volume = o['VolumeTotal'] if o.get('VolumeTotal') else o['VolumeTotalOriginal']
    members = meeting_quote(s, iid, o['Direction'], price, volume + 5)
    go = threading.Barrier(2)

    def fill():
        go.wait()
        s.front.push_depth(iid, **members)

    other = threading.Thread(target=fill)
    other.start()
    go.wait()
    s.cancel(road, order_id)
    other.join()
    return 'race %s: cancel against a fill at %s' % (order_id, price)


QUOTE_KEYS = ('LastPrice', 'Volume', 'BidPrice1', 'AskPrice1', 'UpperLimitPrice', 'LowerLimitPrice')
MARK_KEYS = ('LastPrice', 'Volume', 'UpperLimitPrice', 'LowerLimitPrice', 'PreSettlementPrice')


def quotes_arrived(s):
    """Whether the trader holds the front's quote of every instrument. A check made on a price the
    front has moved and the trader not yet heard of may pass at the trader and be refused at the
    front, as it would in the market: the steps wait for the quotes so that what the comparison
    meets is the books' doing, not the quotes' travel. (A spread's quote the trader makes from
    its legs': the front pushes it at a tick, not when a leg's quote is pushed alone.)"""
    have = s.trader._Quote
    for iid in INSTRUMENTS:
        q, mine = s.front.quote(iid), have.get(iid)
        if mine is None or any(q[k] != mine.get(k) for k in QUOTE_KEYS):
            return False
    return True


@contextlib.contextmanager
def moving_market(s):
    """A tick or a race: waits until no open is being checked, holds new ones back meanwhile, and
    counts itself in flight for the money log."""
    s.gate.move_begins()
    s.ticking += 1
    try:
        yield
    finally:
        s.ticking -= 1
        s.gate.move_ends()


def link_drop(s, rng):
    """The trading link dropped mid-burst: right after the first or second private return of a
    1-lot fill of a resting order (between its order return and its trade return, or after
    both), the rest of the order filled while the trader is away; without a resting order,
    within the returns of a tick. The trader logs in again under a new session and the steps go
    on once it has. For the fill, the trader's data_lock is held from before it until the loss
    is seen, with the return of an order of another session (resting at the day's lower limit)
    ahead of the fill's: the order-return thread is busy with that one when the fill's comes in
    and takes it only once the link is down, as a return a busy trader takes across a loss.
    What it did, as text."""
    t = s.trader
    session = t._SessionID
    ready_before = s.readies
    k = rng.randint(1, 2)
    with s.gate.stillness(), moving_market(s):
        # The drop meets returns, not an order still on its way: one the front has not read yet
        # when the link goes would be lost with it (the trader books it failed at the next login).
        wait_for(lambda: all(answered_by_front(t, o) for o in t._OrderDict), 10)
        mine = priced_working_orders(s)
        if mine:
            o = t._OrderDict[rng.choice(mine)]
            iid, price = o['InstrumentID'], o['LimitPrice']
            rest = o['VolumeTotal'] if o.get('VolumeTotal') else o['VolumeTotalOriginal']

            def fill(volume):
                s.front.push_depth(iid, **meeting_quote(s, iid, o['Direction'], price, volume))
            low = s.front.quote('rb2705')['LowerLimitPrice']
            with t.data_lock:
                s.front.inject_external_order('rb2705', price=low, volume=1, fill=False)
                s.front.drop_after_returns(k, 0x1001)
                fill(1)
                s.front.drop_after_returns(0, 0x1001)
                dropped = s.front.logged_in_count('trade') == 0
                if dropped and wait_for(lambda: not t._is_login, 30) and rest > 1:
                    fill(rest + 5)
            if rest == 1:
                how = 'a 1-lot fill of 1 (%s), nothing left' % iid
            else:
                how = 'a 1-lot fill of %d (%s), the rest %s' % (rest, iid, 'while away' if dropped else 'kept')
        else:
            s.front.drop_after_returns(k, 0x1001)
            s.front.tick(rng.randint(1, 3))
            # The front sends its returns within the move: a drop not made by now is not coming.
            s.front.drop_after_returns(0, 0x1001)
            dropped = s.front.logged_in_count('trade') == 0
            how = 'a tick'
        if dropped:
            s.drops += 1
            if not s.wait_ready(ready_before, lambda: t._SessionID != session):
                raise RuntimeError('the trader did not log in again after the link dropped')
            # From its ready signal on, the trader's spreads are the front's: a close of one is
            # checked against the count the front holds.
            s.at_ready += ['spreads at the ready signal after a drop: ' + line for line in spread_differences(t, s.front)]
        wait_for(lambda: quotes_arrived(s), 10)
    return 'link %s after return %d of %s' % ('dropped' if dropped else 'kept (fewer returns)', k, how)


# The queries of a login, in the order it asks them: a login drop holds one of their answers.
LOGIN_QUERIES = ('ReqQryOrder', 'ReqQryTrade', 'ReqQryInvestorPosition', 'ReqQryInvestorPositionCombineDetail',
                 'ReqQryInvestorPositionDetail', 'ReqQryTradingAccount')


def fill_during_login(s, n):
    """A fill while a login waits for an answer: the trader's own resting order (every second
    time, when one rests; filled whole by a quote that meets it), else another session's open of
    1 lot at the touch, a spread every second time. What it did, as text."""
    t = s.trader
    mine = priced_working_orders(s)
    s.login_fills += 1
    if mine and n % 2:
        o = t._OrderDict[mine[n % len(mine)]]
        iid, price = o['InstrumentID'], o['LimitPrice']
        rest = o['VolumeTotal'] if o.get('VolumeTotal') else o['VolumeTotalOriginal']
        s.front.push_depth(iid, **meeting_quote(s, iid, o['Direction'], price, rest))
        s.login_own_fills += 1
        return 'its own %s order filled (%d lots)' % (iid, rest)
    iid = COMBINATIONS[(n // 2) % 2] if n % 2 == 0 else INSTRUMENTS[n % len(INSTRUMENTS)]
    direction = '0' if n % 4 < 2 else '1'
    q = s.front.quote(iid)
    # At the touch; at the last price (0) where that side of the book is empty.
    side = 'Ask' if direction == '0' else 'Bid'
    touch = q[side + 'Price1'] if q[side + 'Volume1'] > 0 else 0
    if not s.front.inject_fill(iid, direction, '0', [(1, touch)]):
        raise RuntimeError('the front refused a fill of %s' % iid)
    if iid in COMBINATIONS:
        s.login_spread_fills += 1
    return "another session's %s open" % iid


def login_drop(s, n):
    """The n-th drop of the trading link while the new login waits for one of its answers (held
    back 0.3 s, the kinds taken in turn, the account's first), with a fill made meanwhile (fill_during_login); every
    second time the link drops again while the next login waits too, with another fill. At the
    ready signal the trader's trades and lots, spreads included, are the front's. What it did, as
    text."""
    t = s.trader
    ended = set()
    done = []
    with s.gate.stillness(), moving_market(s):
        wait_for(lambda: all(answered_by_front(t, o) for o in t._OrderDict), 10)
        ready_before = s.readies
        for k in range(2 if n % 2 else 1):
            # The answers held in turn: the account's first (a fill after the login's lots answer
            # has its rows and lots asked again), then the lots', the rows', ...; the second drop's
            # two kinds on.
            kind = LOGIN_QUERIES[-1 - n % len(LOGIN_QUERIES)] if k == 0 else LOGIN_QUERIES[(n + 2) % len(LOGIN_QUERIES)]
            asked = s.front.received(kind)
            s.front.answer_late(kind, 300, 1)
            ended.add(t._SessionID)
            s.front.drop_connections(0x1001, 'trade')
            s.drops += 1
            if k:
                s.second_drops += 1
            else:
                s.login_drops += 1
            if not wait_for(lambda: s.front.received(kind) > asked, 30, 0.001):
                raise RuntimeError('the login after a drop never asked %s' % kind)
            done.append('%s held: %s' % (kind, fill_during_login(s, n + k)))
        # The first login can finish before the second drop meets it: its ready signal, taken
        # once the second login is under way, is not the one that login owes. The session the
        # last drop ended is passed over, and the books are read once the last login is done.
        if not s.wait_ready(ready_before, lambda: t._SessionID not in ended) or not wait_for(lambda: login_done(t), 60):
            raise RuntimeError('the trader did not come ready after a drop during its login')
        s.at_ready += ['at the ready signal after a drop during the login: ' + line for line in ready_differences(s)]
        wait_for(lambda: quotes_arrived(s), 10)
    return 'link dropped during the login: ' + '; then dropped again, '.join(done)


def random_step(s, rng, road):
    """One random order, cancel or market move on `road`; what it did, as text. With `s.drops`
    set, now and then the trading link drops mid-burst (link_drop)."""
    t = s.trader
    kind = rng.choices(['open', 'close', 'cancel', 'refused', 'tick', 'race', 'drop'],
                       [8, 8, 3, 1, 2, 1, 1 if s.drop_links else 0])[0]
    if kind == 'drop':
        return link_drop(s, rng)
    if kind == 'tick':
        steps = rng.randint(1, 3)
        with moving_market(s):
            s.front.tick(steps)
            wait_for(lambda: quotes_arrived(s), 10)
        return 'tick %d (%s)' % (steps, road)
    if kind == 'race':
        with moving_market(s):
            done = race(s, rng, road)
            if done:
                wait_for(lambda: quotes_arrived(s), 10)
        if done:
            return done
        kind = 'open'
    if kind == 'cancel':
        working = working_orders(s)
        if working:
            order_id = rng.choice(working)
            s.cancel(road, order_id)
            return 'cancel %s' % order_id
        kind = 'open'
    iid = pick_instrument(rng)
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
    style = rng.choices(['day', 'FAK', 'FOK', 'market', 'limit price'], [6, 2, 2, 1, 1])[0]
    advanced = style if style in ('FAK', 'FOK') else None
    if kind == 'refused':
        # A price beyond the day's limits: no side may take it.
        price = quote['UpperLimitPrice'] + 10 * tick if direction == 'Buy' else quote['LowerLimitPrice'] - 10 * tick
    elif style == 'market':
        price = None
    elif style == 'limit price':                       # either limit: one trades, the other rests
        price = rng.choice([quote['UpperLimitPrice'], quote['LowerLimitPrice']])
    elif rng.random() < 0.6:                           # marketable, in part or whole
        price = quote['AskPrice1'] + rng.randint(0, 2) * tick if direction == 'Buy' else \
            quote['BidPrice1'] - rng.randint(0, 2) * tick
    else:                                              # rests in the book
        price = quote['BidPrice1'] - rng.randint(1, 5) * tick if direction == 'Buy' else \
            quote['AskPrice1'] + rng.randint(1, 5) * tick
    if price is not None:
        price = round(round(price / tick) * tick, 6)
    # An open waits for the fills of the steps before to be heard of: one checked against money
    # the front has already spent on a fill still on its way to the trader may pass at the
    # trader and be refused at the front, as in the market, and that is the returns' travel,
    # not the books'. (On the road of two threads the other thread's fills may still be on
    # their way; its opens on their way the trader's own sums hold.) A close does not wait: a
    # close sent straight after the fill it closes is a race the books must survive. Books that
    # stay apart (the comparison reports them) are not waited on again until they meet, or a
    # run would wait at every step. From its wait until the front has answered it, an open
    # keeps the other thread's ticks and races back (MarketGate).
    with s.gate.opening(offset == 'Open'):
        if offset == 'Open':
            s.apart = not (settled(s) if s.apart else wait_for(lambda: settled(s), 5))
        # What each side would let the order spend, as it is sent: a refusal for funds at the
        # front is read against it.
        gap = t.get_account()['Available'] - s.front._in_process().account()['Available']
        seen = funds_view(s, iid) if offset == 'Open' and FUNDS_LOG else None
        answer = s.insert(road, request_of(iid, exchange, direction, offset, volume, price, advanced))
        if offset == 'Open' and isinstance(answer, dict):
            wait_for(lambda: all(answered_by_front(t, k) for k in answer), 10)
        if seen is not None and isinstance(answer, dict):
            seen['front after'] = front_figures(s)
            for order_id in answer:
                s.funds_seen[order_id] = seen
    return '%s %s %s %s %d @ %s %s (Available: the trader\'s %+.2f beside the front\'s) -> %s%s' % (
        road, iid, direction, offset, volume, price, style, gap,
        ' '.join(answer) + ' booked' if isinstance(answer, dict) else 'refused',
        '; as sent: %r' % (seen,) if seen is not None and
        seen['trader checks against'] > seen['front']['Available'] + 0.005 else '')


# With FUTGATE_DIFF_FUNDS_LOG=1 in the environment, each open records both sides' money as it
# was sent, and a refusal for funds at the front prints it: the account's figures, the trader's
# own frozen sums, the quotes the two sides hold where they differ, and the working orders.
FUNDS_LOG = os.environ.get('FUTGATE_DIFF_FUNDS_LOG') == '1'
FUNDS_KEYS = ('Balance', 'Available', 'PositionProfit', 'CurrMargin', 'FrozenMargin', 'FrozenCash',
              'FrozenCommission')


def front_figures(s):
    a = s.front._in_process().account()
    return {k: round(a[k], 2) for k in FUNDS_KEYS}


def funds_view(s, iid):
    t = s.trader
    a = t.get_account()
    view = {'thread': threading.current_thread().name, 'at step': len(s.steps_seen), 'ticks in flight': s.ticking,
            'trader': {k: round(a[k], 2) for k in FUNDS_KEYS}, 'front': front_figures(s),
            "trader's own sums": (round(t.get_frozen_margin(''), 2), round(t.get_frozen_commission(''), 2))}
    apart = {}
    for q in EVERY:
        theirs, mine = s.front.quote(q), t._Quote.get(q) or {}
        if any(theirs.get(k) != mine.get(k) for k in ('LastPrice', 'UpperLimitPrice', 'LowerLimitPrice')):
            apart[q] = (theirs.get('LastPrice'), mine.get('LastPrice'))
    view['quotes apart (front, trader)'] = apart
    view['working'] = sorted('%s %s %s %s %s @ %s' % (k, o['InstrumentID'], o['Direction'], o['CombOffsetFlag'],
                                                       o['VolumeTotal'], o['LimitPrice'])
                             for k, o in t._OrderDict.items() if o['OrderStatus'] in WORKING)
    view['order'] = iid
    view['front after'] = None
    # What the trader's own funds check spends from: the account less the larger of the front's
    # frozen figures and its own sums of working orders.
    own_m, own_c = view["trader's own sums"]
    x = view['trader']
    view['trader checks against'] = round(x['Balance'] - max(x['PositionProfit'], 0.0) - x['CurrMargin'] - max(
        x['FrozenMargin'] + x['FrozenCash'], own_m) - max(x['FrozenCommission'], own_c) - a['DeliveryMargin'], 2)
    w = s.front.world()
    booked = {o['OrderSysID']: (o['OrderStatus'], o['VolumeTraded']) for o in t._OrderDict.values()
              if o.get('OrderSysID')}
    view['front orders not as the trader has them'] = [
        '%s %s %s/%s' % (o['OrderSysID'].strip(), o['InstrumentID'], o['OrderStatus'], o['VolumeTraded'])
        for o in todays(w, 'orders') if booked.get(o['OrderSysID']) != (o['OrderStatus'], o['VolumeTraded'])]
    view['trades front/trader'] = (len(todays(w, 'trades')), len(t._TradeDict))
    return view


def answered_by_front(t, order_id):
    """Whether the front's answer to an order sent has reached the trader: taken (it has its
    OrderSysID) or refused."""
    o = t._OrderDict.get(order_id)
    return o is None or bool(o.get('OrderSysID')) or o['OrderStatus'] != 'a'


def run_steps(s, rng, road, steps, log):
    s.steps_seen = log
    for n in range(steps):
        log.append(random_step(s, rng, road))
        if s.login_drop_every and (n + 1) % s.login_drop_every == 0:
            log.append(login_drop(s, s.login_drops))


# ------------------------------------------------------------------ the comparison

def todays(world, kind):
    """The front's orders or trades (`kind`) of its trading day. The trader's books hold that
    day's; an earlier day's it keeps apart, as that day's (earlier_day_differences)."""
    day = world['trading_day']
    return [x for x in world[kind] if x.get('TradingDay', day) == day]


def earlier_day_differences(t, w):
    """Where the orders and trades of the front's earlier days differ from what the trader keeps
    of them, as lines: order_<day>.csv and trade_<day>.csv in its log folder."""
    out = []
    days = {x.get('TradingDay') for x in w['orders'] + w['trades']} - {w['trading_day'], None, ''}
    for day in sorted(days):
        def rows(name):
            path = os.path.join(t._logfile, '%s_%s.csv' % (name, day))
            if not os.path.exists(path):
                return []
            with open(path, encoding='utf-8-sig') as f:
                return list(csv.DictReader(f))
        theirs = sorted(x['OrderSysID'].strip() for x in w['orders'] if x.get('TradingDay') == day)
        ours = sorted(x['OrderSysID'].strip() for x in rows('order'))
        if theirs != ours:
            out.append('orders of %s: front %s, trader %s' % (day, theirs, ours))
        theirs = sorted((x['TradeID'].strip(), x['Volume']) for x in w['trades'] if x.get('TradingDay') == day)
        ours = sorted((x['TradeID'].strip(), int(x['Volume'])) for x in rows('trade'))
        if theirs != ours:
            out.append('trades of %s: front %s, trader %s' % (day, theirs, ours))
    return out


def settled(s):
    """Every order the front holds has its status and traded volume in the trader, every trade is
    booked and the lots it opened or closed are in the trader's positions: the two sides have
    stopped moving. (The trader books a fill's trade before its lots, so a reader between the two
    sees the trade alone.)"""
    w = s.front.world()
    mine = {o['OrderSysID']: o for o in s.trader._OrderDict.values() if o.get('OrderSysID')}
    for o in todays(w, 'orders'):
        m = mine.get(o['OrderSysID'])
        if m is None or m['OrderStatus'] != o['OrderStatus'] or m['VolumeTraded'] != o['VolumeTraded']:
            return False
    if any(o['OrderStatus'] == 'a' for o in s.trader._OrderDict.values()):
        return False
    if len(s.trader._TradeDict) != len(todays(w, 'trades')):
        return False
    front_lots = lots_by_side(w)
    for iid in EVERY:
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


def ready_differences(s):
    """Where the trader's trades and its lots by side (spreads included) differ from the front's,
    as lines: what the ready signal promises."""
    w = s.front.world()
    out = []
    theirs = {x['TradeID'].strip() for x in todays(w, 'trades')}
    ours = {x['TradeID'].strip() for x in s.trader._TradeDict.values()}
    if theirs != ours:
        out.append('trades: only at the front %s, only in the trader %s' % (sorted(theirs - ours),
                                                                             sorted(ours - theirs)))
    front_lots = lots_by_side(w)
    for iid in EVERY:
        p = s.trader.get_position(iid)
        for side in ('long', 'short'):
            want = front_lots.get((iid, side, 'today'), 0) + front_lots.get((iid, side, 'his'), 0)
            if p['pos_' + side] != want:
                out.append('%s %s: trader %d, front %d' % (iid, side, p['pos_' + side], want))
    return out


def spread_differences(trader, front):
    """Where the trader's combination counts (long and short) differ from the front's rows, as
    lines."""
    front_lots = lots_by_side(front.world())
    out = []
    for iid in COMBINATIONS:
        p = trader.get_position(iid)
        for side in ('long', 'short'):
            theirs = front_lots.get((iid, side, 'today'), 0) + front_lots.get((iid, side, 'his'), 0)
            if p['pos_' + side] != theirs:
                out.append('%s %s: trader %d, front %d' % (iid, side, p['pos_' + side], theirs))
    return out


def differences(s):
    """Every way the trader's books differ from the front's, as lines."""
    t, w = s.trader, s.front.world()
    out = []
    # Orders.
    mine = {o['OrderSysID']: o for o in t._OrderDict.values() if o.get('OrderSysID')}
    for o in todays(w, 'orders'):
        m = mine.get(o['OrderSysID'])
        if m is None:
            out.append('order %s: not in the trader' % o['OrderSysID'])
        elif (m['OrderStatus'], m['VolumeTraded']) != (o['OrderStatus'], o['VolumeTraded']):
            out.append('order %s: trader %s/%s, front %s/%s' % (o['OrderSysID'], m['OrderStatus'],
                                                                m['VolumeTraded'], o['OrderStatus'],
                                                                o['VolumeTraded']))
    held = {o['OrderSysID'] for o in todays(w, 'orders')}
    for k, m in t._OrderDict.items():
        if m.get('OrderSysID') and m['OrderSysID'] not in held:
            out.append('order %s: not at the front' % k)
        elif not m.get('OrderSysID') and m['OrderStatus'] != '5':
            out.append('order %s: never reached the front, yet status %r' % (k, m['OrderStatus']))
    # Quotes: each side values the lots at its own quote of the instrument, so a quote the trader
    # never got (or got back to an earlier one) shows as profits apart; named here by instrument,
    # in the members a lot's mark is made of (a level without volume the trader shows as NaN).
    have = t._Quote
    for iid in INSTRUMENTS:
        q, mine = s.front.quote(iid), have.get(iid) or {}
        apart = {k: (mine.get(k), q[k]) for k in MARK_KEYS if mine.get(k) != q[k]}
        if apart:
            out.append('quote of %s (trader, front): %s' % (iid, apart))
    # Trades.
    theirs = {x['TradeID'].strip(): x for x in todays(w, 'trades')}
    ours = {x['TradeID'].strip(): x for x in t._TradeDict.values()}
    if set(theirs) != set(ours):
        out.append('trades: only at the front %s, only in the trader %s'
                   % (sorted(set(theirs) - set(ours)), sorted(set(ours) - set(theirs))))
    for tid in set(theirs) & set(ours):
        a, b = theirs[tid], ours[tid]
        for k in ('InstrumentID', 'Direction', 'OffsetFlag', 'Volume', 'Price'):
            if a[k] != b[k]:
                out.append('trade %s %s: trader %r, front %r' % (tid, k, b[k], a[k]))
    out += earlier_day_differences(t, w)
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
    for iid in EVERY:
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
        if x['TradeID'] in known or x['InstrumentID'] in COMBINATIONS:
            continue
        if x['OffsetFlag'] == '0':
            side = 'long' if x['Direction'] == '0' else 'short'
            start[(x['InstrumentID'], side)] = start.get((x['InstrumentID'], side), 0) + x['Volume']
        else:
            side = 'short' if x['Direction'] == '0' else 'long'
            start[(x['InstrumentID'], side)] = start.get((x['InstrumentID'], side), 0) - x['Volume']
    now = {}
    for (iid, side, _), n in front_lots.items():
        if iid not in COMBINATIONS:
            now[(iid, side)] = now.get((iid, side), 0) + n
    # Leg lots count in their instruments as single lots do.
    for key in set(start) | set(now):
        if key[0] not in COMBINATIONS and start.get(key, 0) != now.get(key, 0):
            out.append('lots of %s %s: start and trades give %d, the front holds %d'
                       % (key[0], key[1], start.get(key, 0), now.get(key, 0)))
    return out


def tally(s, log):
    """What a day did: orders the front took, fills, cancels, refusals by the trader and by the
    front, spread and option lots traded, spread and option lots held at its end, and lots of
    the combinations broken."""
    w, start = s.front.world(), s.start_world
    known = {x['OrderSysID'] for x in start['orders']}
    new = [o for o in w['orders'] if o['OrderSysID'] not in known]
    rows_before = sum(c['TotalAmt'] for c in start['combine_details'] if c['LegID'] == 0)
    rows_after = sum(c['TotalAmt'] for c in w['combine_details'] if c['LegID'] == 0)
    held = lots_by_side(w)
    return {'orders': len(new), 'trades': len(w['trades']) - len(start['trades']),
            'cancelled': sum(o['OrderStatus'] == '5' for o in new),
            'refused by the trader': sum(line.endswith('refused') for line in log),
            'refused by the front': sum(not o.get('OrderSysID') for o in s.trader._OrderDict.values()),
            'races': sum(line.startswith('race') for line in log),
            'link drops': s.drops,
            'drops during a login': s.login_drops,
            'second drops during a login': s.second_drops,
            'fills during a login': s.login_fills,
            'spread fills during a login': s.login_spread_fills,
            'own fills during a login': s.login_own_fills,
            'spread lots traded': sum(o['VolumeTraded'] for o in new if o['InstrumentID'] in COMBINATIONS),
            'option lots traded': sum(o['VolumeTraded'] for o in new if o['InstrumentID'] in OPTIONS),
            'spread lots held': sum(n for (iid, _, _), n in held.items() if iid in COMBINATIONS),
            'option lots held': sum(n for (iid, _, _), n in held.items() if iid in OPTIONS),
            'combined lots broken': max(0, rows_before - rows_after)}


def tolerated(order):
    """Whether an order the trader passed and the front refused is of the tolerated class."""
    return (order['InstrumentID'] in INSTRUMENTS and order['Direction'] == '0' and order['CombOffsetFlag'] == '0'
            and order.get('OrderPriceType') == '1' and '资金不足' in order.get('StatusMsg', ''))


def front_refusals(s):
    """The orders the trader passed and the front refused, as lines: (tolerated, untolerated)."""
    lines = ([], [])
    for k, o in s.trader._OrderDict.items():
        if o.get('OrderSysID'):
            continue
        seen = s.funds_seen.get(k)
        lines[0 if tolerated(o) else 1].append(
            '%s %s %s %s %d @ %s (%s): %s%s' % (k, o['InstrumentID'], o['Direction'], o['CombOffsetFlag'],
                                               o['VolumeTotalOriginal'], o['LimitPrice'], o.get('OrderPriceType'),
                                               o['StatusMsg'], '; as sent: %r' % (seen,) if seen else ''))
    return lines


def compare_settled(s, counts=None):
    """The differences once the books have settled (see run_seed), orders the front refused
    after the trader passed them among them (but the tolerated class)."""
    # Both sides settle within a second or so on a busy machine: a limit well beyond that
    # keeps a run whose books never settle from taking minutes, and books the steps already
    # found apart get a short one.
    if not wait_for(lambda: settled(s), 3 if s.apart else 20):
        s.apart = True
        return ['the books never settled'] + differences(s)
    # Fills and answers may still move the account: wait until it agrees, or time out.
    wait_for(lambda: account_agrees(s), 20)
    # Two fills still on their way may leave the counts equal for a moment while the books
    # move: a difference is one that is still there once the books have had time to settle.
    # What is reported is what the last comparison saw: read once more, the books could be
    # caught moving between the reads of the two sides.
    first = differences(s)
    last = first
    if first:
        def agree():
            nonlocal last
            last = differences(s)
            return not last
        wait_for(agree, 10)
    if counts is not None:
        counts.setdefault('passing differences', []).extend(first)
    passed, refused = front_refusals(s)
    if counts is not None:
        counts.setdefault('tolerated', []).extend(passed)
    return last + ['the front refused what the trader passed: ' + line for line in refused]


def add_counts(total, day):
    for k, v in day.items():
        total[k] = total.get(k, 0) + v if isinstance(v, int) else total.get(k, []) + list(v)


def run_day(s, rng_seed, steps, road, log, restart):
    """Random steps on `s`; with `restart`, the trader started again halfway and its rebuilt
    books compared. Returns the differences seen at the restart."""
    found = []
    halves = [steps // 2, steps - steps // 2] if restart else [steps]
    for n, part in enumerate(halves):
        if n:
            found += ['before the restart: ' + line for line in compare_settled(s)]
            s.restart_trader()
            log.append('the trader started again')
            found += ['after the restart: ' + line for line in compare_settled(s)]
        if road == 'both':
            rng_a, rng_b = random.Random(rng_seed * 2 + n * 7919), random.Random(rng_seed * 2 + 1 + n * 7919)
            other = threading.Thread(target=run_steps, args=(s, rng_b, 'queue', part // 2, log))
            other.start()
            run_steps(s, rng_a, 'direct', part - part // 2, log)
            other.join()
        else:
            run_steps(s, random.Random(rng_seed + n * 7919), road, part, log)
    return found


def run_seed(seed, steps, road, folder, counts=None, new_day=False, days=None, restart=False, drops=False,
             login_drop_every=0, trade_type=None):
    """Runs one seed for `days` trading days (2 with `new_day`, else 1), `steps` on each; returns
    (differences, the steps taken). `counts`, a dict, gets what the run did (tally, summed over
    the days). From the second day on, the front starts again on its numbering file for the
    next trading day: its settled balance must be the day before's last one, and the new
    trader's books equal to it. With `restart` the trader is started again halfway through
    each day. With `drops` the trading link now and then drops mid-burst (link_drop); with
    `login_drop_every` n, after every n-th step it drops while the new login waits for an answer,
    with fills made meanwhile (login_drop). With `trade_type` the front types every trade so.
    """
    days = days or (2 if new_day else 1)
    numbering = os.path.join(folder, 'numbering.json') if days > 1 else ''
    counts = {} if counts is None else counts
    found, log, balance = [], [], None
    for day in range(days):
        here = os.path.join(folder, 'day %d' % (day + 1))
        os.makedirs(here, exist_ok=True)
        label = 'day %d: ' % (day + 1) if days > 1 else ''
        options = {'numbering_file': numbering, 'trade_type': trade_type}
        if day:
            options['trading_day'] = DAYS[day]
        s = Session(here, seed, **options)
        s.drop_links = drops
        s.login_drop_every = login_drop_every
        try:
            s.ready()
            if day:
                found += [label + 'the books it began on: ' + line for line in compare_settled(s)]
                a = s.front._in_process().account()
                if not close_enough(a['PreBalance'], balance) or not close_enough(a['Balance'], balance):
                    found.append(label + 'PreBalance %.4f and Balance %.4f, the day before ended at %.4f'
                                 % (a['PreBalance'], a['Balance'], balance))
                for k in ('CloseProfit', 'Commission', 'CashIn', 'PositionProfit', 'FrozenMargin'):
                    if a[k] != 0:
                        found.append(label + '%s %r at the start' % (k, a[k]))
            day_log = []
            found += [label + line for line in run_day(s, seed * 31 + day, steps, road, day_log, restart)]
            found += [label + line for line in compare_settled(s, counts)]
            found += [label + line for line in s.at_ready]
            add_counts(counts, tally(s, day_log))
            log += [label + line for line in day_log]
            balance = s.front._in_process().account()['Balance']
        finally:
            s.close()
    return found, log


def one_run(args):
    """One run in a worker process: (road, seed, differences, steps, counts, seconds)."""
    seed, steps, road, days, restart, drops, login_drop_every, trade_type = args
    sim.set_api_settings(reconnect_ms=100)
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as folder:
        counts = {}
        found, log = run_seed(seed, steps, road, folder, counts, days=days, restart=restart, drops=drops,
                              login_drop_every=login_drop_every, trade_type=trade_type)
    return road, seed, found, log, counts, time.monotonic() - started


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--seeds', type=int, default=20)
    p.add_argument('--first-seed', type=int, default=1)
    p.add_argument('--steps', type=int, default=60, help='steps a day')
    p.add_argument('--roads', default=','.join(ROADS))
    p.add_argument('--days', type=int, default=1, help='trading days in a row, the front started again for each')
    p.add_argument('--new-day', action='store_true', help='the same as --days 2')
    p.add_argument('--restart', action='store_true', help='start the trader again halfway through each day')
    p.add_argument('--drops', action='store_true', help='now and then drop the trading link mid-burst')
    p.add_argument('--login-drops', type=int, default=0, metavar='N',
                   help="after every N-th step drop the trading link while the login's answer is held, filling meanwhile")
    p.add_argument('--jobs', type=int, default=1, help='runs at a time, each in a process of its own')
    p.add_argument('--steps-log', action='store_true', help='print the steps of a run with differences')
    p.add_argument('--trade-type', choices=('0', '4', '#', 'NUL'),
                   help="the TradeType the front gives every trade (a spread's legs typed as plain trades: 0 or NUL)")
    a = p.parse_args()
    days = max(a.days, 2 if a.new_day else 1)
    if days > len(DAYS):
        p.error('at most %d days' % len(DAYS))
    trade_type = {'NUL': '\x00'}.get(a.trade_type, a.trade_type)
    runs = [(seed, a.steps, road, days, a.restart, a.drops, a.login_drops, trade_type) for road in a.roads.split(',')
            for seed in range(a.first_seed, a.first_seed + a.seeds)]
    failed = 0
    total = {}
    started = time.monotonic()
    # The runs' console lines (the traders' own, each worker's greeting) would drown the report:
    # the workers inherit an output that goes nowhere, the report keeps the one given.
    report = os.fdopen(os.dup(1), 'w', buffering=1)
    quiet = os.open(os.devnull, os.O_WRONLY)
    sys.stdout.flush()
    os.dup2(quiet, 1)
    os.close(quiet)

    def print(*words, **options):
        builtins.print(*words, file=report, flush=True)

    context = multiprocessing.get_context('spawn')
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, a.jobs), mp_context=context) as pool:
        for road, seed, found, log, counts, seconds in pool.map(one_run, runs):
            tolerated_lines = counts.pop('tolerated', [])
            passing = counts.pop('passing differences', [])
            add_counts(total, counts)
            print('%-6s seed %3d: %d steps, %d differences (%.1f s); %s'
                  % (road, seed, len(log), len(found), seconds, ', '.join('%s %d' % kv for kv in counts.items())),
                  flush=True)
            if FUNDS_LOG:
                for line in log:
                    if 'as sent:' in line:
                        print('    sent above the front: ' + line)
            for line in tolerated_lines:
                print('    tolerated, %s: %s' % (TOLERATED, line))
            if passing and not found:
                print('    differences seen while the books were still moving, gone since:')
                for line in passing:
                    print('      ' + line)
            for line in found:
                print('    ' + line)
            if found and a.steps_log:
                for line in log:
                    print('      step: ' + line)
            failed += bool(found)
    print('%d runs, %d with differences (%.0f s); exercised: %s'
          % (len(runs), failed, time.monotonic() - started, ', '.join('%s %d' % kv for kv in total.items())))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
