"""Fills of a spread's legs end to end on the simulated front: a leg is held to what the spread
allows, not to its own day's limits. Leg fills no spread fill can make are logged and not booked;
a true fill whose second leg lies under that leg's lower limit is booked, also when its legs come
typed as plain trades before their order and the order comes after the trader stopped waiting
for it.

The shipped world's limits of the day: m2705 [2773, 3127], m2709 [2867, 3233]; the spread
SP m2705&m2709 [-460, 260], its band 354 + 366 = 720, so m2705 fills within [2053, 3847] and m2709
within [2147, 3953]. m2705 is held long 2 and m2709 short 2 as the spread's legs (and m2705 short
5, m2709 long 5 as single lots)."""
import math

import pytest

from helpers import eventually, quick_world, read_log, still_front, trader_on

FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 6, 'OrderAction': 6, 'order_exe': 10,
        'ex_order_exe': 10}
SPREAD = 'SP m2705&m2709'


@pytest.fixture
def front(tmp_path):
    yield from still_front(quick_world(tmp_path))


@pytest.fixture
def trader(front, tmp_path):
    t, ans, rtn = trader_on(front, tmp_path / 'trader', FAST)
    try:
        assert ans.get(timeout=60) is True
        # The legs' quotes of the day, as an order of the spread fetches them.
        for leg, limits in (('m2705', (2773.0, 3127.0)), ('m2709', (2867.0, 3233.0))):
            q = t.get_quote({'InstrumentID': leg, 'wait_return': True})
            assert (q['LowerLimitPrice'], q['UpperLimitPrice']) == limits
        yield t
    finally:
        t.close()


def sides(t):
    """(m2705 long, m2709 short): the spread's legs as held."""
    return t.get_position('m2705')['pos_long'], t.get_position('m2709')['pos_short']


def leg_trade(order, instrument, direction, trade_id, price, day='20261214'):
    """A leg fill of `order` (an order record of the trader) as the front's trade return carries it,
    dated `day`."""
    return dict(BrokerID='9999', InvestorID='100001', InstrumentID=instrument, ExchangeID='DCE',
                OrderSysID=order['OrderSysID'], OrderRef=order['OrderRef'], TradeID=trade_id,
                Direction=direction, OffsetFlag='0', HedgeFlag='1', Price=price, Volume=1,
                TradeDate=day, TradeTime='10:00:00', TradingDay=day, TradeType='4')


# The legs' TradingDay: today's, or 'X', which is no date and reads as today's.
@pytest.mark.parametrize('day', ['20261214', 'X'])
def test_leg_fills_of_our_spread_are_held_to_what_the_spread_allows(front, trader, day):
    t = trader
    got = t.insert_order({'InstrumentID': SPREAD, 'ExchangeID': 'DCE', 'Volume': 1, 'LimitPrice': -300.0,
                          'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1', 'advanced': None,
                          'OrderMemo': 'mine', 'avoid_self_trade': False})
    assert isinstance(got, dict), got
    (oid,) = got
    assert eventually(lambda: t._OrderDict[oid]['OrderStatus'] == '3', 10), t._OrderDict[oid]
    order = t._OrderDict[oid]
    assert sides(t) == (2, 2)
    balance = t.get_account()['Balance']
    # Leg fills no fill of the spread makes, a pair a row: each leg past what the spread allows it.
    # At 1e300 and -1e300 (each finite), and a point past each leg's bound above and below, where a
    # bound of two bands would take them (each pair 106 and 94 apart, inside the spread's limits).
    refused = (
        ('9000001', 1e300, '1e+300', '9000002', -1e300, '-1e+300'),
        ('9000011', 3848.0, '3848.0', '9000012', 3954.0, '3954.0'),
        ('9000013', 2052.0, '2052.0', '9000014', 2146.0, '2146.0'),
    )
    for id1, price1, text1, id2, price2, text2 in refused:
        for members in (leg_trade(order, 'm2705', '0', id1, price1, day),
                        leg_trade(order, 'm2709', '1', id2, price2, day)):
            assert front.inject_frame('OnRtnTrade', members) == 1
        key1, key2 = ('DCE_%s_%s' % (order['OrderSysID'], n) for n in (id1, id2))
        lines = (' -成交不合理,未入账:%s,原因:价差腿成交价格超出价差可成交范围:%s,下限:2053.0,上限:3847.0' % (key1, text1),
                 ' -成交不合理,未入账:%s,原因:价差腿成交价格超出价差可成交范围:%s,下限:2147.0,上限:3953.0' % (key2, text2))
        assert eventually(lambda: all(line in read_log(t) for line in lines), 10), (text1, text2)
        assert key1 not in t._TradeDict and key2 not in t._TradeDict
    assert sides(t) == (2, 2)
    assert t.get_account()['Balance'] == balance
    assert t.get_trade_of_order(oid) == []
    # A true fill of the spread at 88: m2705 at 2950, m2709 at 2862, 5 under its own lower limit.
    for members in (leg_trade(order, 'm2705', '0', '9000003', 2950.0, day),
                    leg_trade(order, 'm2709', '1', '9000004', 2862.0, day)):
        assert front.inject_frame('OnRtnTrade', members) == 1
    assert eventually(lambda: sides(t) == (3, 3), 10), sides(t)
    booked = t._TradeDict['DCE_%s_9000004' % order['OrderSysID']]
    assert (booked['Price'], booked['TradingDay']) == (2862.0, '20261214')
    assert math.isfinite(t.get_account()['Balance'])
    assert math.isfinite(t.get_position('m2705')['open_price_long'])


@pytest.mark.parametrize('trade_type', ['0', ''])
def test_a_spread_fill_typed_plain_before_its_late_order_is_booked_when_the_order_comes(
        front, trader, settings, trade_type):
    """Another session buys 2 of the spread at 88: m2705 at its ask 2950, m2709 at 2862, under its
    lower limit 2867. The legs come typed as plain trades, their order's returns after the trader's
    wait for them (reply_timeout_s): both fills are parked, none refused; the order books them."""
    t = trader
    settings.reply_timeout_s = 0.3
    assert sides(t) == (2, 2)
    sysid = front.inject_fill(SPREAD, '0', '0', [(2, 88.0)], trade_type=trade_type, withhold_orders=True)
    assert sysid
    legs = [x for x in front.world()['trades'] if x['OrderSysID'] == sysid]
    assert sorted((x['InstrumentID'], x['Price']) for x in legs) == [('m2705', 2950.0), ('m2709', 2862.0)]
    keys = ['DCE_%s_%s' % (sysid, x['TradeID']) for x in legs]
    assert eventually(lambda: all(' -成交未找到对应委托,已暂存:' + k in read_log(t) for k in keys), 10), read_log(t)
    assert front.release_order_returns() >= 1
    assert eventually(lambda: sides(t) == (4, 4), 10), sides(t)
    assert all(k in t._TradeDict for k in keys)
    assert ' -成交不合理' not in read_log(t)
    # The front holds the same.
    held = {}
    for d in front.world()['position_details']:
        if d['InstrumentID'] in ('m2705', 'm2709') and d['Volume'] > 0:
            held[(d['InstrumentID'], d['Direction'])] = held.get((d['InstrumentID'], d['Direction']), 0) + d['Volume']
    assert (held[('m2705', '0')], held[('m2709', '1')]) == (4, 4)
