"""A login's books as one picture of the front's: fills that land before, during and after a login
again, on the simulated front (scenarios/fills_across_a_login.py runs the whole table)."""
import os
import time

import pytest

from helpers import script_module


table, relogin, diff = (script_module(name) for name in
                        ('fills_across_a_login', 'ready_after_a_relogin', 'simfront_books_differential'))

# The trader takes a fill that lands while one of its login's queries waits for its answer after
# that answer, beside lots answers that may hold it already, and once went ready before it had.
# Rows of the script's table (the positions, combination rows, lots or account answer held back
# 0.6 s while the fill is made), each kind of fill, by another session of the investor or by the
# trader's own resting order: at the ready signal its trades and lots are the front's, and within
# a few seconds of it every book is and its own trades give its lots. (The rows of fills before
# the login, while its order or trades answer waits, or after the ready signal are in the script.)
ROWS = [
    # where the fill lands, what it does, who placed it
    ('ReqQryInvestorPosition', 'SHFE close-today', 'another session'),
    ('ReqQryInvestorPosition', 'CZCE close', 'own resting order'),
    ('ReqQryInvestorPositionCombineDetail', 'SHFE close-today', 'own resting order'),
    ('ReqQryInvestorPositionCombineDetail', 'spread opened and closed', 'another session'),
    ('ReqQryInvestorPositionDetail', 'DCE close', 'another session'),
    ('ReqQryInvestorPositionDetail', 'option sold and bought back', 'own resting order'),
    ('ReqQryTradingAccount', 'open', 'another session'),
    ('ReqQryTradingAccount', 'close today', 'another session'),
    ('ReqQryTradingAccount', 'spread opened and closed', 'another session'),
]


@pytest.mark.parametrize('where,what,who', ROWS)
def test_a_fill_landing_around_a_login_is_in_the_books_once(tmp_path, fast_api, where, what, who):
    # 10 s rather than the script's 3: the suite runs on a loaded machine; only a book that never
    # comes right fails.
    problems = table.one_row(str(tmp_path), where, what, who, settle=10.0)
    assert problems == []


# The trader's own check: after a fill it asks the front for that instrument's positions; when the
# answer comes while its lots show exactly the fills the answer counts and the two are apart, its
# lots are asked again. Here one m2705 short lot (of the 5 the world holds) is closed at the front,
# and then a return the front never sent comes for a resting 2-lot close of another session: a fill
# of 1 lot under another trade number, which its order has room for, so the trader books it. The
# trader has closed two lots, the front one: the check finds 3 against 4 and asks the m2705 lots
# again, which bring the front's 4 back.
# The account follows the fill at once and the front's answer to the account query the fill asks
# takes it back. That answer is held back 0.5 s here, behind the lots answer, as a busy machine
# may hold it: until it comes the trader shows the fill's close profit by date (2950 - 2773) x 10
# = 1770 on top of the 1900 of the day's au2706 close, its fee of 1.51 and a lot's 2655 of margin
# freed. The books are compared once it is in, and must then be the front's to the cent.
def test_lots_found_apart_from_the_fronts_positions_are_asked_again(tmp_path, fast_api):
    s = diff.Session(str(tmp_path))
    try:
        s.ready()
        t = s.trader
        sysid = s.front.inject_fill('m2705', '0', '1', [(1, 2950.0)])
        assert diff.wait_for(lambda: diff.settled(s))
        assert t.get_position('m2705')['pos_short'] == 4
        trade = next(x for x in s.front.world()['trades'] if x['OrderSysID'] == sysid)
        # The fill comes for another session's resting 2-lot buy close, so that the trader's
        # order has room for it (a fill beyond what its order has left is refused unbooked).
        low = s.front.quote('m2705')['LowerLimitPrice']
        accounts = s.front.received('ReqQryTradingAccount')
        resting = s.front.inject_external_order('m2705', '0', '1', price=low, volume=2, fill=False)
        assert resting
        assert diff.wait_for(lambda: diff.settled(s) and any(
            o['OrderSysID'] == resting and o['OrderStatus'] == '3' for o in t._OrderDict.values()))
        # The account query the order's working state asks has left, so the one the fill asks
        # queues behind the fill's positions query, and the lots query the check sends goes first.
        assert diff.wait_for(lambda: s.front.received('ReqQryTradingAccount') > accounts, 10)
        asked = s.front.received('ReqQryInvestorPositionDetail')
        s.front.answer_late('ReqQryTradingAccount', 500, 1)
        t.to_dict(dict(trade, TradeID='9999999', OrderSysID=resting, Price=low), None, None, None, 'OnRtnTrade',
                  {'reqfunc': 'OrderInsert', 'reqoper': '成交单回报'})
        assert diff.wait_for(lambda: '9999999' in {x['TradeID'] for x in t._TradeDict.values()})
        assert diff.wait_for(lambda: s.front.received('ReqQryInvestorPositionDetail') == asked + 1, 10)
        assert diff.wait_for(lambda: t.get_position('m2705')['pos_short'] == 4, 10)
        lots = sorted((d['TradeID'].strip(), d['Volume']) for d in t._PositionDetailDict.values()
                      if d['InstrumentID'] == 'm2705' and d['Direction'] == '1')
        assert lots == sorted((d['TradeID'].strip(), d['Volume']) for d in s.front.world()['position_details']
                              if d['InstrumentID'] == 'm2705' and d['Direction'] == '1')
        assert diff.wait_for(lambda: diff.account_agrees(s), 10), diff.differences(s)
        # Apart only by the trade the front never made.
        assert diff.differences(s) == ["trades: only at the front [], only in the trader ['9999999']"]
        # Asked once: the lots agree from the answer on.
        assert s.front.received('ReqQryInvestorPositionDetail') == asked + 1
    finally:
        s.close()


# A lots answer outside a login (a caller's get_position_ctp) taken in while the trade intake still
# has a fill it counts to book: another session buys back 1 of the 5 m2705 short lots (one lot
# record, 3000301) with its order returns held back at the front, so that the fill's trade is
# booked and waits for its order before its lots are. The answer, composed after the fill, shows
# the lot at 4; taken in, the close booked once the order comes takes it to 3, and only the
# trader's own check of its lots against the front's positions brings the 4 back. Left out, the
# lots go from 5 to 4 with the close, never apart from the front's, and the check asks nothing.
# The two queries asked after the check's positions answer (i2705's lots, then rb2705's) are
# answered after any lots query that check sends, so the count of lots queries is settled then.
def test_a_lots_answer_that_counts_a_fill_not_yet_booked_does_not_have_it_taken_twice(tmp_path, fast_api):
    s = diff.Session(str(tmp_path))
    try:
        s.ready()
        t = s.trader
        assert t.get_position('m2705')['pos_short'] == 5
        sysid = s.front.inject_fill('m2705', '0', '1', [(1, 2950.0)], withhold_orders=True)
        assert sysid
        assert diff.wait_for(lambda: any(x['OrderSysID'] == sysid for x in t._TradeDict.values()), 10)
        lots_asked = s.front.received('ReqQryInvestorPositionDetail')
        positions_asked = s.front.received('ReqQryInvestorPosition')
        assert t.get_position_ctp('m2705') is not None
        assert s.front.release_order_returns() > 0
        assert diff.wait_for(lambda: diff.settled(s), 10)
        assert diff.wait_for(lambda: s.front.received('ReqQryInvestorPosition') > positions_asked, 10)
        assert t.get_position_ctp('i2705') is not None
        assert t.get_position_ctp('rb2705') is not None
        assert s.front.received('ReqQryInvestorPositionDetail') == lots_asked + 3
        assert t.get_position('m2705')['pos_short'] == 4
        lots = [(d['TradeID'].strip(), d['Volume']) for d in t._PositionDetailDict.values()
                if d['InstrumentID'] == 'm2705' and d['Direction'] == '1' and d['Volume']]
        assert lots == [('3000301', 4)]
    finally:
        s.close()


# The ready signal after a re-login: fills of another session made while the trader is away (its
# authentication answered 1.2 s late) and while the login waits for its combination rows
# (answered 30 ms late), on i2705, m2705, rb2705, m2709-P-3000 and SP m2705&m2709, opens and closes in turn.
# At the moment the ready signal is taken, with no settle wait, the trader's trades and its lots
# by side, spreads included, are the front's: after a drop of the link and after the front went
# away and came back (scenarios/ready_after_a_relogin.py runs 50 of each).
@pytest.mark.parametrize('how', relogin.HOW)
def test_the_books_at_the_ready_signal_after_a_relogin_hold_every_fill(tmp_path, fast_api, how):
    s = diff.Session(str(tmp_path))
    try:
        s.ready()
        for n in range(2):
            assert relogin.relogin(s, how, n) == [], (how, n)
    finally:
        s.close()


# An order's first report (status 'a', no exchange number yet) comes in; the trading link drops
# before its second (working, '3', with its number) reaches the trader; the order-return thread,
# busy with another order's report while the trader's data_lock is held, takes the first report
# only once the link is down, and holds it for the login. The new login's order answer shows the
# order working with its number; the held report, older than that answer, must not take it back
# to 'a' without a number for good.
def test_an_order_report_held_across_a_loss_does_not_undo_the_logins_order_answer(tmp_path, fast_api):
    s = diff.Session(str(tmp_path))
    try:
        s.ready()
        t = s.trader
        session = t._SessionID
        low_rb, low_m = s.front.quote('rb2705')['LowerLimitPrice'], s.front.quote('m2705')['LowerLimitPrice']
        with t.data_lock:
            # Its two reports keep the order-return thread waiting for the lock.
            s.front.inject_external_order('rb2705', price=low_rb, volume=1, fill=False)
            # The link drops after the next order's first report.
            s.front.drop_after_returns(1, 0x1001)
            sysid = s.front.inject_external_order('m2705', price=low_m, volume=1, fill=False)
            assert diff.wait_for(lambda: not t._is_login, 30, 0.001)
        assert s.answers.get(timeout=60) is True
        assert t._SessionID != session
        front = next(o for o in s.front.world()['orders'] if o['InstrumentID'] == 'm2705' and o['OrderSysID'] == sysid)
        assert front['OrderStatus'] == '3'
        assert diff.wait_for(lambda: diff.settled(s), 10), [
            (o['InstrumentID'], o['OrderStatus'], o['OrderSysID']) for o in t._OrderDict.values()]
        mine = [o for o in t._OrderDict.values() if o['InstrumentID'] == 'm2705' and o['LimitPrice'] == low_m]
        assert [(o['OrderStatus'], o['OrderSysID'].strip()) for o in mine] == [('3', sysid.strip())]
    finally:
        s.close()


# The account figure that marks the answer the front sends under a waiting account query: the
# front holds 0 there, so an account notice that reads it is that answer's.
MARKED_RESERVE = 4321.0


class _NoticedSession(diff.Session):
    """A session whose trader also hands its book notices (the account among them) to `notices`."""

    def connect(self):
        self.requests = diff.mirachannel.ThreadChan(maxsize=100000)
        self.answers = diff.mirachannel.ThreadChan()
        self.notices = diff.mirachannel.ThreadChan()
        subscriptions, quotes = diff.mirachannel.ThreadChan(), diff.mirachannel.ThreadChan()
        self.md = diff.futgate.MdApi(**self.front.connect_args(md=True), Subscribequeue=subscriptions,
                                     quote_queue=quotes, flowfile=os.path.join(self.folder, 'md'))
        self.trader = diff.futgate.TraderApi(**self.front.connect_args(), Reqqueue=self.requests,
                                             Notify={'ans_queue': self.answers, 'rtn_queue': self.notices},
                                             Subscribequeue=subscriptions, quote_queue=quotes,
                                             _FTDmaxsize=dict(diff.FAST), flowfile=os.path.join(self.folder, 'trader'))
        self.answered = {}


def _account_answer_across_a_loss(s, in_chain):
    """One try: the front's answer to a waiting account query (the login chain's when `in_chain`,
    else one the trader asks once logged in) comes in just before the link is lost, the answer
    thread held at the trader's data_lock until the loss is seen; then the next login, its
    authentication answered 1 s late. Checks that one ready signal comes, under the new session,
    and every book is the front's. Returns whether the answer was taken (its account notice came)
    rather than dropped: the answer thread may take it up only once the loss has ended its query."""
    t = s.trader
    session = t._SessionID
    readies = diff.read_log(t).count(' -初始化完成')
    asked = s.front.received('ReqQryTradingAccount')
    s.front.answer_never('ReqQryTradingAccount', 1)
    if in_chain:
        s.front.drop_connections(0x1001, 'trade')
    else:
        t.sendreq('ReqQryTradingAccount', {'no_back': True})
    # The query waits for its answer (the chain's: the next login has come to its account query).
    assert diff.wait_for(lambda: s.front.received('ReqQryTradingAccount') == asked + 1, 30, 0.001)
    asking = t._SessionID
    assert (asking != session and not t._is_login) if in_chain else t._is_login
    n = max(k for k, r in t._ReqID.items() if r.get('reqfuncname') == 'ReqQryTradingAccount')
    account = dict(s.front.world()['account'], Reserve=MARKED_RESERVE)
    s.front.answer_late('ReqAuthenticate', 1000, 1)
    lost = diff.read_log(t).count(' -交易连接失败')
    with t.data_lock:
        while True:
            try:
                s.notices.get(timeout=0.01)
            except Exception:
                break
        # On the link ahead of the drop: the trader reads it before it sees the loss.
        assert s.front.inject_frame('OnRspQryTradingAccount', account, n) == 1
        s.front.drop_connections(0x1001, 'trade')
        assert diff.wait_for(lambda: t.Disconnected and not t._is_login and
                             diff.read_log(t).count(' -交易连接失败') == lost + 1, 30, 0.001)
    dropped = '已丢弃,OnRspQryTradingAccount,nRequestID:%d,' % n
    taken = None
    deadline = time.monotonic() + 20
    while taken is None and time.monotonic() < deadline:
        try:
            a = s.notices.get(timeout=0.05)
        except Exception:
            a = None
        if isinstance(a, dict) and isinstance(a.get('account'), dict) and a['account'].get('Reserve') == MARKED_RESERVE:
            taken = True
        elif dropped in diff.read_log(t):
            taken = False
    assert taken is not None
    assert s.answers.get(timeout=60) is True
    assert t._SessionID not in (session, asking)
    assert diff.wait_for(lambda: diff.settled(s) and not diff.differences(s), 20), diff.differences(s)
    log = diff.read_log(t)
    # One ready signal since: the new login's.
    assert log.count(' -初始化完成') == readies + 1
    if taken:
        # Taken although the loss ended the query while it waited: the query road's line of the
        # query lost at the loss, and no line of a packet dropped under its number.
        assert [line for line in log.splitlines(True)
                if '执行出错,数据丢失' in line and line.endswith(',请求编号:%d\n' % n)] != []
        assert dropped not in log
    return taken


# An account answer that came in before the link was lost, to the trader's account query outside
# the login (the front's answer, sent late, the query still waiting for it), is booked only after
# the loss (the answer thread held at the trader's data_lock until the loss is seen). It is no
# answer of the next login: the trader must not take itself as logged in on the dead link and
# send a ready signal under the ended session (a strategy would act on books the login has not
# loaded, and take the real login's signal for a later one's). The one ready signal comes under
# the new session. The answer thread takes the answer up as the link goes; now and then only
# after the loss has ended its query, and then drops it: the case is tried again until the
# answer is taken, five times at most.
def test_an_account_answer_taken_after_a_loss_does_not_end_the_next_login(tmp_path, fast_api):
    s = _NoticedSession(str(tmp_path))
    try:
        s.ready()
        assert any(_account_answer_across_a_loss(s, in_chain=False) for _ in range(5))
    finally:
        s.close()


# The same, with the account answer of the lost connection's own login chain: the chain's account
# query waits for its answer (the front sends it late), the answer comes in just before the link
# is lost again and is booked only after the loss is seen. That chain's connection has ended; its
# answer must not end the next login: the one ready signal comes under the new session. (Taken up
# before the loss is counted, the answer is held to the connection it came on when it is booked;
# taken up after, it is no answer of the current chain.)
def test_the_lost_connections_own_chain_answer_taken_after_the_loss_does_not_end_the_next_login(tmp_path, fast_api):
    s = _NoticedSession(str(tmp_path))
    try:
        s.ready()
        assert any(_account_answer_across_a_loss(s, in_chain=True) for _ in range(5))
    finally:
        s.close()


# A spread of another session opens while the login's lots answer is on its way (its handling
# held 60 ms at the front): the rows answer, sent before it, has no row for it, and the lots
# answer holds its two leg lots. Or it opens while the login's account answer is on its way, after
# the lots answer was made: neither holds it. Taken as they are, the books would count the spread's
# legs as two plain lots and no spread, or count the spread only once the fill's own rows query
# is answered after the ready signal; either way the login asks the rows and lots again (once
# each) before its ready signal, so that at the ready signal the spread is the front's: one more
# long than before, today.
@pytest.mark.parametrize('held', ['ReqQryInvestorPositionDetail', 'ReqQryTradingAccount'],
                         ids=['lots answer held', 'account answer held'])
def test_a_spread_opened_while_the_logins_lots_answer_is_held_is_the_fronts_at_the_ready_signal(tmp_path, fast_api,
                                                                                                 held):
    sp = diff.COMBINATIONS[0]
    s = diff.Session(str(tmp_path))
    try:
        s.ready()
        t = s.trader
        before = t.get_position(sp)
        for n in range(3):
            asks = s.front.received(held)
            last = max(t._ReqID)
            s.front.answer_late(held, 60, 1)
            s.front.drop_connections(0x1001, 'trade')
            assert diff.wait_for(lambda: s.front.received(held) > asks, 60, 0.0005)
            assert s.front.inject_fill(sp, '0', '0', [(1, table.price_of(s, sp, 'Buy', 0))])
            assert s.answers.get(timeout=60) is True
            # The login's own rows and lots queries (of the whole account; the fill's own rows
            # query names the spread): the first ask and one more.
            asked = [r['reqfuncname'] for k, r in sorted(t._ReqID.items()) if k > last and
                     r.get('reqfuncname') in ('ReqQryInvestorPositionCombineDetail', 'ReqQryInvestorPositionDetail')
                     and 'InstrumentID' not in r and 'CombInstrumentID' not in r]
            assert asked == ['ReqQryInvestorPositionCombineDetail', 'ReqQryInvestorPositionDetail'] * 2, (n, asked)
            p = t.get_position(sp)
            assert (p['pos_long'], p['pos_long_today']) == (before['pos_long'] + n + 1,
                                                             before['pos_long_today'] + n + 1), n
            assert diff.ready_differences(s) == [], n
            assert diff.wait_for(lambda: diff.settled(s), 20)
    finally:
        s.close()


# A combination-rows answer after the ready signal that counts a fill the trade intake has still
# to book: another session sells back 1 of the 2 SP m2705&m2709 spreads held, its order returns
# held back at the front, so that the close's trades are stored and wait for their order before
# their lots and rows are booked. A rows query answered meanwhile shows the spread at 1. Taken
# in, the close booked once the order comes takes the row down again, to 0, and the spread reads
# 0 until the rows query that close sends is answered (here held 0.5 s). Left out and asked again
# once the close is booked, the rows never read below the front's 1.
def test_a_rows_answer_counting_a_fill_not_yet_booked_does_not_take_the_spread_below_the_fronts(tmp_path, fast_api):
    sp = diff.COMBINATIONS[0]
    s = diff.Session(str(tmp_path))
    try:
        s.ready()
        t = s.trader
        assert t.get_position(sp)['pos_long'] == 2
        price = table.price_of(s, sp, 'Sell', 0)
        sysid = s.front.inject_fill(sp, '1', '1', [(1, price)], withhold_orders=True)
        assert sysid
        # The first leg's trade is stored and waits for its order (the other waits behind it).
        assert diff.wait_for(lambda: any(x['OrderSysID'] == sysid for x in t._TradeDict.values()), 10)
        rows = s.front.received('ReqQryInvestorPositionCombineDetail')
        t.sendreq('ReqQryInvestorPositionCombineDetail', {'no_back': True})
        assert diff.wait_for(lambda: s.front.received('ReqQryInvestorPositionCombineDetail') > rows, 10)
        # Every rows query from here on is answered 0.5 s late (the first one only).
        s.front.answer_late('ReqQryInvestorPositionCombineDetail', 500, 1)
        # The answer taken (or left out) before the order comes: the dispatcher has handled it
        # once a request sent after it is answered.
        assert t.get_position_ctp('rb2705') is not None
        assert s.front.release_order_returns() > 0
        lows = []
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            p = t.get_position(sp)
            if p['pos_long'] < 1:
                lows.append(p['pos_long'])
            time.sleep(0.002)
        assert lows == []
        assert diff.wait_for(lambda: diff.settled(s) and not diff.differences(s), 20), diff.differences(s)
        assert t.get_position(sp)['pos_long'] == 1
    finally:
        s.close()


# A login's lots answer apart from the trades it comes after: 15 TA709 lots opened today by one
# trade of another session, booked by the trader, then the link drops and the front's next lots
# answer shows that lot at 16 (no fill comes during the login). Taken as it is, the trader holds
# 16 long against the front's 15 and its own trade's 15 for the rest of the day. The login finds
# the lots apart from the trade and asks them again before its ready signal: at the ready signal
# TA709 is long 15, the trade's lot at 15.
def test_a_logins_lots_answer_apart_from_the_booked_trades_is_asked_again_before_the_ready_signal(
        tmp_path, fast_api):
    iid = 'TA709'
    s = diff.Session(str(tmp_path))
    try:
        s.ready()
        t = s.trader
        sysid = s.front.inject_fill(iid, '0', '0', [(15, table.price_of(s, iid, 'Buy', 0))])
        assert sysid
        assert diff.wait_for(lambda: diff.settled(s), 20)
        assert t.get_position(iid)['pos_long'] == 15
        lots = s.front.received('ReqQryInvestorPositionDetail')
        s.front.overcount_lots(iid, 1)
        s.front.drop_connections(0x1001, 'trade')
        assert s.answers.get(timeout=60) is True
        p = t.get_position(iid)
        assert (p['pos_long'], p['pos_long_today']) == (15, 15)
        held = [(d['Volume'], d['CloseVolume']) for d in t._PositionDetailDict.values() if d['InstrumentID'] == iid]
        assert held == [(15, 0)]
        # The overcounted answer and the one asked again (with the rows before it).
        assert s.front.received('ReqQryInvestorPositionDetail') == lots + 2
        assert diff.ready_differences(s) == []
    finally:
        s.close()


# An account answer after the ready signal that counts fewer fills than the books hold: the
# front's answer to the trader's account query (the account as the front holds it) comes before
# the return of a TA709 fill of another session; the trader's answer thread is held meanwhile (its
# put of a depth answer's quote notice waits on a full notice channel of one place, and the query
# road, given up on that depth query after depth_timeout_s, has sent the account query), so the
# trade intake books the fill, its fee included, before the account answer is taken. Merged, that
# answer takes the account back to before the fill's fee until the front's next account answer
# (here each answered 1.5 s late). Left out and asked again once the intake has taken the fills
# before it, the fee never goes back.
def test_an_account_answer_counting_fewer_fills_than_booked_does_not_take_the_account_back(tmp_path, fast_api,
                                                                                           settings):
    import threading

    from stratafold import mirachannel
    from stratafold import simfront as sim

    iid = 'TA709'
    front = sim.SimFront(diff.quick_world(str(tmp_path)), tick_ms=0, seed=1)
    front.start()
    answers = mirachannel.ThreadChan()
    # The quote notices, a depth answer's among them, are put here by the answer thread alone.
    quotes = mirachannel.ThreadChan(maxsize=1)
    notices = {'ans_queue': answers, 'rtn_queue': mirachannel.ThreadChan(), 'quote_queue': quotes}
    t = diff.futgate.TraderApi(**front.connect_args(), Reqqueue=mirachannel.ThreadChan(maxsize=100000),
                               Notify=notices, _FTDmaxsize=dict(diff.FAST),
                               flowfile=os.path.join(str(tmp_path), 'trader'))
    stop = threading.Event()

    def drain():
        while not stop.is_set():
            try:
                quotes.get(timeout=0.01)
            except Exception:
                pass

    drainer = threading.Thread(target=drain, daemon=True)
    try:
        drainer.start()
        assert answers.get(timeout=60) is True
        price = front.quote(iid)['AskPrice1']
        # A first fill: TA709's rates are in the books before the one that counts.
        assert front.inject_fill(iid, '0', '0', [(1, price)])
        assert diff.wait_for(lambda: t.get_position(iid)['pos_long'] == 1, 20)
        # Every answer so far handled: the one to a query sent now comes after them.
        assert t.get_position_ctp('rb2705') is not None
        assert diff.wait_for(lambda: t.get_account()['Commission'] == front.world()['account']['Commission'], 20)
        before = t.get_account()['Commission']
        stop.set()
        drainer.join()
        while True:
            try:
                quotes.get(timeout=0.05)
            except Exception:
                break
        # The channel full: the answer thread waits to put the notice of the depth answer.
        quotes.put('a place taken')
        settings.depth_timeout_s = 0.5
        accounts = front.received('ReqQryTradingAccount')
        t.sendreq('ReqQryDepthMarketData', {'InstrumentID': iid, 'no_back': True})
        depth = max(k for k, r in t._ReqID.items() if r.get('reqfuncname') == 'ReqQryDepthMarketData')
        t.sendreq('ReqQryTradingAccount', {'no_back': True})
        # The road gave the depth query up and the front has answered the account query (the
        # account before the fill), the answer thread still held.
        assert diff.wait_for(lambda: front.received('ReqQryTradingAccount') == accounts + 1, 20)
        m = max(k for k, r in t._ReqID.items() if r.get('reqfuncname') == 'ReqQryTradingAccount')
        assert ',请求编号:%d\n' % depth in diff.read_log(t)
        front.answer_late('ReqQryTradingAccount', 1500, 10)
        assert front.inject_fill(iid, '0', '0', [(1, price)])
        assert diff.wait_for(lambda: t.get_position(iid)['pos_long'] == 2 and t.get_account()['Commission'] > before, 20)
        booked = t.get_account()['Commission']
        assert booked == front.world()['account']['Commission']
        # The answer thread goes on.
        assert quotes.get(timeout=5) == 'a place taken'
        lows = []
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            c = t.get_account()['Commission']
            if c < booked:
                lows.append(c)
            try:
                quotes.get(timeout=0.002)
            except Exception:
                pass
        assert lows == []
        assert t.get_account()['Commission'] == booked
        # The answer was taken under its waiting query and left out for the fill booked after it.
        log = diff.read_log(t)
        assert '已丢弃,OnRspQryTradingAccount,nRequestID:%d,' % m not in log
        assert log.count(' -资金查询结果早于已入账成交,待成交入账后重新查询') == 1
    finally:
        stop.set()
        t.close()
        front.stop()


day = script_module('numbers_across_a_day')


# A login's lots answer is the broker's picture: the trader buys 1 m2705 twice on day 1 (two lots of
# 1), its link is lost (the front stops), and while it is away another session of the investor sells
# 1 to close at the front (DCE closes the older lot). The trader then logs in again: on the same day,
# where the front still lists the closed lot at volume 0 and its trades answer holds the close, and
# on the next day, where the settled front lists only the lot left and no trade of the day closes
# the other. Either way the trader holds what the front holds, 1 long, from the ready signal on; on
# the next day the closed lot reads volume 0 and every book is the front's.
@pytest.mark.parametrize('second_day', [day.DAY1, day.DAY2], ids=['same day', 'next day'])
def test_a_lot_closed_elsewhere_while_away_is_gone_after_the_next_login(tmp_path, fast_api, second_day):
    from stratafold import simfront as sim
    sim.set_api_settings(reconnect_ms=100)
    folder = str(tmp_path)
    numbering = os.path.join(folder, 'numbering.json')
    s = diff.Session(folder, edit=day.bare, numbering_file=numbering, trading_day=day.DAY1)
    try:
        s.ready()
        t = s.trader
        day.place(s, [('fill', 1), ('fill', 1)])
        assert t.get_position('m2705')['pos_long'] == 2
        old = s.front
        old.stop()
        assert diff.wait_for(lambda: t.Disconnected, 30)
        # The other session, on a front the trader does not reach.
        away = sim.SimFront(old.data_file, tick_ms=0, seed=1, numbering_file=numbering, trading_day=day.DAY1)
        away.start()
        try:
            assert away.inject_fill('m2705', '1', '1', [(1, away.quote('m2705')['BidPrice1'])])
        finally:
            away.stop()
        s.front = sim.SimFront(old.data_file, trade_port=old.trade_port, md_port=old.md_port, tick_ms=0, seed=1,
                               numbering_file=numbering, trading_day=second_day, renumber_each_day=True)
        s.front.start()
        assert s.wait_ready(s.readies, lambda: t.TradingDay == second_day and not t.Disconnected)
        p = t.get_position('m2705')
        assert (p['pos_long'], p['pos_short']) == (1, 0)
        # Day 1's trades are 100001 and 100002: the close took the older lot whole.
        held = [(d['TradeID'].strip(), d['Volume']) for d in s.front.world()['position_details']
                if d['InstrumentID'] == 'm2705' and d['Volume']]
        assert held == [('100002', 1)]
        mine = sorted((d['TradeID'].strip(), d['Volume']) for d in t._PositionDetailDict.values()
                      if d['InstrumentID'] == 'm2705')
        assert mine == [('100001', 0), ('100002', 1)]
        if second_day == day.DAY2:
            # The comparison counts the new day's trades from the lots the day began with.
            s.start_world = s.front.world()
        assert diff.wait_for(lambda: diff.settled(s) and diff.account_agrees(s) and not diff.differences(s), 20), \
            diff.differences(s)
    finally:
        s.close()


# An order of the trader's own resting on rb2705 fills (2 lots) while its link is down; the login
# after the drop answers orders before trades and lots (its trades answer here held 1 s at the
# front). The order's notice that reads it all traded must come with its fills in the books: its
# trades in the trade book and its lots in the position. And at the ready signal the order reads
# as the front's answer gives it.
def test_an_order_filled_while_away_reads_all_traded_only_with_its_fills_booked(tmp_path, fast_api):
    import threading

    from helpers import eventually
    from stratafold import mirachannel
    from stratafold import simfront as sim

    iid, lots = 'rb2705', 2
    front = sim.SimFront(diff.quick_world(str(tmp_path)), tick_ms=0, seed=1)
    front.start()
    answers, notices = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    t = diff.futgate.TraderApi(**front.connect_args(), Reqqueue=mirachannel.ThreadChan(maxsize=100000),
                               Notify={'ans_queue': answers, 'rtn_queue': notices}, _FTDmaxsize=dict(diff.FAST),
                               flowfile=os.path.join(str(tmp_path), 'trader'))
    seen = []  # (status, trades booked, long lots) at each order notice of ours, as it is taken
    stop = threading.Event()
    oid = []

    def watch():
        while not stop.is_set():
            try:
                n = notices.get(timeout=0.01)
            except Exception:
                continue
            order = n.get('order', {}).get(oid[0]) if oid and isinstance(n, dict) else None
            if order is None:
                continue
            sysid = order.get('OrderSysID')
            booked = sum(x['Volume'] for x in t._TradeDict.values() if sysid and x['OrderSysID'] == sysid)
            seen.append((order['OrderStatus'], booked, t.get_position(iid)['pos_long']))

    watcher = threading.Thread(target=watch, daemon=True)
    try:
        assert answers.get(timeout=60) is True
        before = t.get_position(iid)['pos_long']
        tick = next(i['PriceTick'] for i in front.world()['instruments'] if i['InstrumentID'] == iid)
        price = front.quote(iid)['BidPrice1'] - 2 * tick
        got = t.insert_order({'InstrumentID': iid, 'ExchangeID': 'SHFE', 'LimitPrice': price, 'Volume': lots,
                              'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1', 'avoid_self_trade': False,
                              'advanced': None, 'OrderMemo': 'away'})
        assert isinstance(got, dict)
        oid.extend(got)
        assert eventually(lambda: t._OrderDict[oid[0]]['OrderStatus'] == '3')
        watcher.start()
        session = t._SessionID
        front.answer_late('ReqAuthenticate', 500, 1)
        front.answer_late('ReqQryTrade', 1000, 1)
        front.drop_connections(0x1001, 'trade')
        assert eventually(lambda: not t._is_login)
        front.push_depth(iid, AskPrice1=price, AskVolume1=lots, BidPrice1=price - tick, BidVolume1=1)
        sysid = t._OrderDict[oid[0]]['OrderSysID']
        assert eventually(lambda: any(o['OrderSysID'] == sysid and o['OrderStatus'] == '0'
                                      for o in front.world()['orders']))
        assert answers.get(timeout=60) is True
        assert t._SessionID != session
        o = t._OrderDict[oid[0]]
        assert (o['OrderStatus'], o['VolumeTraded']) == ('0', lots)
        assert eventually(lambda: any(s[0] == '0' for s in seen), 10), seen
        assert [s for s in seen if s[0] == '0'][0] == ('0', lots, before + lots), seen
    finally:
        stop.set()
        t.close()
        front.stop()
