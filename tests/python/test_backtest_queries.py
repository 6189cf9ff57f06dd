"""The book queries of TraderBackTestApi from Python: direct calls and the dispatcher, over a small
BackTest (real threads, real polars)."""

import datetime
import math

import polars as pl
import pytest

import futgate
from stratafold import mirachannel, mirastruct
from stratafold.backtest import BackTest


def instrument(**more):
    base = {'ExchangeID': 'DCE', 'ProductClass': '1', 'OptionsType': '', 'VolumeMultiple': 10,
            'PriceTick': 1.0, 'StrikePrice': 0.0, 'OpenRatioByMoney': 0.1, 'OpenRatioByVolume': 3.0}
    base.update(more)
    return base


def order(instrument_id, direction, offset, volume=1, price=3000.0):
    quote = {'InstrumentID': instrument_id, 'TradingDay': '20240305',
             'ctp_datetime': datetime.datetime(2024, 3, 5, 9, 30, 5)}
    return {'reqfuncname': 'insert_order', 'InstrumentID': instrument_id, 'ExchangeID': 'DCE',
            'LimitPrice': price, 'Volume': volume, 'Direction': direction, 'Offset': offset,
            'HedgeFlag': '1', '_signal_quote': quote}


@pytest.fixture
def books(tmp_path):
    """A trader with its request channel and answer channel."""
    infos = {'m2705': instrument(), 'm2709': instrument(), 'SP m2705&m2709': instrument(ProductClass='3')}
    notify = {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}
    req = mirachannel.ThreadChan()
    # m2705's row prices its orders: an instrument without rows in the data is not filled.
    row = pl.DataFrame({'InstrumentID': ['m2705'], 'TradingDay': ['20240305'],
                        'datetime': [datetime.datetime(2024, 3, 5, 9, 30, 5)], 'LastPrice': [3000.0]})
    t = futgate.TraderBackTestApi('', '', '', BackTest(symbol_infos=infos, balance=100000, data_dfs=[row],
                                                       quote_dfs=[]),
                                  Reqqueue=req, Notify=notify, flowfile=str(tmp_path))
    assert notify['ans_queue'].get(timeout=5) is True
    try:
        yield t, req, notify['ans_queue']
    finally:
        t.close()


def test_direct_queries_over_the_fills(books):
    trader, _, _ = books
    filled = trader.insert_order(order('m2705', 'Buy', 'Open', volume=2))
    (oid, booked), = filled.items()
    assert trader.insert_order(order('m2705', 'Sell', 'Close', volume=2, price=3010.0))
    # No Direction argument: the back-test's lookup has none.
    assert [o['CombOffsetFlag'] for o in trader.get_symbol_order('m2705', 'Finished')] == ['0', '1']
    assert trader.get_symbol_order('m2705', 'Finished', 'Open')[0]['order_id'] == oid
    assert trader.get_id_order('anything', oid)['order_id'] == oid
    assert trader.get_id_order('m2705', 'nope') is None
    trade, = trader.get_trade_of_order(oid)
    assert trade['Volume'] == 2 and trade['OffsetFlag'] == '0'
    # 2 lots opened and 2 closed at 3 a lot.
    assert trader.get_trade_commission('m2705') == 12.0
    risk = trader.get_order_risk('m2705')
    assert list(risk) == ['cancel_count', 'open_volume', 'order_count', 'self_trade_count', 'order_exe',
                          'otr', 'repeat']
    assert risk['order_count'] == 2 and risk['otr'] == 0.0
    assert trader.get_symbol_info('m2705')['ExchangeID'] == 'DCE'
    with pytest.raises(KeyError):
        trader.get_symbol_info('zz')
    account = trader.get_account()
    assert isinstance(account, mirastruct.Account) and account['Commission'] == 12.0
    assert trader.get_position_ctp('m2705')['pos_long'] == 0
    assert trader.get_position('m2705', _ctp=True)['pos_short'] == 0
    comb = trader.get_comb_position('SP m2705&m2709')
    assert comb['ins_class'] == 'FUTURE' and comb['pos_long'] == 0 and math.isnan(comb['strike_price'])


def test_instrument_frames_options_and_spreads(books):
    trader, _, _ = books
    frame = trader.get_symbols_info(ExchangeID='DCE')
    assert isinstance(frame, pl.DataFrame) and frame.is_empty()
    assert trader.get_symbol_option('m2705', 'CALL') == []
    chain = pl.DataFrame({'InstrumentID': ['c5000', 'c5100', 'c5200', 'c5300', 'c5400'],
                          'OptionsType': ['1'] * 5, 'StrikePrice': [5000.0, 5100.0, 5200.0, 5300.0, 5400.0],
                          'expire_rest_days': [30] * 5, 'ExpireDate': ['20240621'] * 5})
    picked = {level: trader.get_option(5160, level, chain)['option'] for level in (0, 1, -2, -3)}
    assert picked == {0: 'c5200', 1: 'c5100', -2: 'c5400', -3: ''}
    assert trader.get_option(5160, 0, chain)['spread'] == 100.0
    leg = dict(mirastruct.Quote(), LowerLimitPrice=480.0, UpperLimitPrice=560.0, LastPrice=520.0)
    other = dict(mirastruct.Quote(), LowerLimitPrice=450.0, UpperLimitPrice=530.0, LastPrice=490.0)
    spread = trader.spread_price(leg, other)
    assert len(spread) == 21 and spread['LastPrice'] == 30.0 and 'UpperLimitPrice' not in spread


@pytest.mark.parametrize('column', ['OptionsType', 'StrikePrice', 'InstrumentID', 'expire_rest_days', 'ExpireDate'])
def test_a_chain_frame_without_a_column_read_fails_with_polars_own_error(books, column):
    trader, _, _ = books
    chain = pl.DataFrame({'InstrumentID': ['c5000', 'c5100'], 'OptionsType': ['1'] * 2,
                          'StrikePrice': [5000.0, 5100.0], 'expire_rest_days': [30] * 2,
                          'ExpireDate': ['20240621'] * 2})
    assert trader.get_option(5040, 0, chain)['option'] == 'c5000'
    with pytest.raises(pl.exceptions.ColumnNotFoundError, match=column):
        trader.get_option(5040, 0, chain.drop(column))


def test_the_dispatcher_binds_the_back_test_arguments(books):
    _, req, ans = books

    def ask(request_id, request):
        req.put(dict(request, ReqID=request_id))
        answer = ans.get(timeout=5)
        return answer[request_id]

    assert isinstance(ask(1, order('m2705', 'Buy', 'Open')), dict)
    found = ask(2, {'reqfuncname': 'get_symbol_order', 'InstrumentID': 'm2705', 'OrderStatus': 'Finished',
                    'CombOffsetFlag': '', 'OrderMemo': ''})
    assert len(found) == 1
    assert ask(3, {'reqfuncname': 'get_symbol_info', 'InstrumentID': 'm2709'})['InstrumentID'] == 'm2709'
    assert ask(4, {'reqfuncname': 'get_symbols_info', 'ProductID': '', 'ExchangeID': '', 'ProductClass': '',
                   'OptionsType': ''}).is_empty()
    refused = ask(5, {'reqfuncname': 'cancel_order', 'order_id': 'x'})
    assert refused.endswith(' -回测模式不支持该操作:cancel_order\n')


def test_the_fee_replay_of_a_side_and_its_ordering(books):
    t, _, _ = books
    rates = {'OpenRatioByMoney': 0, 'OpenRatioByVolume': 1, 'CloseRatioByMoney': 0, 'CloseRatioByVolume': 2,
             'CloseTodayRatioByMoney': 0, 'CloseTodayRatioByVolume': 5}

    def trade(n, direction, offset, volume, time):
        return {'InstrumentID': 'm2705', 'TradeID': '%5d' % n, 'Direction': direction, 'OffsetFlag': offset,
                'Volume': volume, 'Price': 3000.0, 'ExchangeID': 'DCE', 'TradeDate': '20240305',
                'TradeTime': time}
    # Buy-open 3, buy-open 2, sell-close 4 (A), sell-close 3 (B): A 4 lots at close today (20), B 1 at
    # close today and 2 at close (9).
    trades = {k: trade(*row) for k, row in enumerate([(1, '0', '0', 3, '09:00:01'), (2, '0', '0', 2, '09:00:02'),
                                                      (3, '1', '1', 4, '09:00:03'), (4, '1', '1', 3, '09:00:04')])}
    assert t._calculate_trade_commission(trades, '0', '0', '', 10, rates) == 29.0
    assert t._calculate_trade_commission(trades, '0', '0', '    3', 10, rates) == 20.0
    # Equal times order by the whole-number TradeID ("9" before "10"); an empty time is 00:00:00.
    rows = [trade(10, '0', '0', 1, '09:00:00'), trade(9, '0', '0', 1, '09:00:00'), trade(11, '0', '0', 1, '')]
    assert [r['TradeID'].strip() for r in t.sort_by_datetime_and_tradeid(rows, 'trade')] == ['11', '9', '10']


# The sold-lot margin of an option with VolumeMultiple 10, FixedMargin 30 and MiniMargin 40: the
# larger of premium + 30 and 40 (a tie takes the sum). Each price as a number and, in one column,
# through the polars expression, which the back-test trader takes the live trader's way.
OPTION_MARGIN_ROWS = [
    (1.0, 40.0),   # 10 + 30 = 40 ties MiniMargin 40
    (2.0, 50.0),   # 20 + 30
    (5.0, 80.0),   # 50 + 30
]


def test_the_option_margin_of_a_number_and_of_a_polars_expression(tmp_path):
    fees = dict.fromkeys(['OpenRatioByMoney', 'OpenRatioByVolume', 'CloseRatioByMoney', 'CloseRatioByVolume',
                          'CloseTodayRatioByMoney', 'CloseTodayRatioByVolume', 'StrikeRatioByMoney',
                          'StrikeRatioByVolume'], 0.0)
    option = instrument(ProductClass='2', OptionsType='1', StrikePrice=3000.0, FixedMargin=30.0, MiniMargin=40.0,
                        Royalty=0.0, ExchFixedMargin=0.0, ExchMiniMargin=0.0, **fees)
    ans = mirachannel.ThreadChan()
    t = futgate.TraderBackTestApi('', '', '', BackTest(symbol_infos={'c': option}, balance=100000, quote_dfs=[]),
                                  Notify={'ans_queue': ans}, flowfile=str(tmp_path))
    assert ans.get(timeout=5) is True
    try:
        prices = [price for price, _ in OPTION_MARGIN_ROWS]
        column = pl.DataFrame({'LimitPrice': prices}).select(
            t.get_option_magin('c', pl.col('LimitPrice')).alias('m'))['m'].to_list()
        assert column == [margin for _, margin in OPTION_MARGIN_ROWS]
        for price, margin in OPTION_MARGIN_ROWS:
            assert t.get_option_magin('c', price) == margin, price
        premium = pl.DataFrame({'p': [2.5]}).select(t.get_option_royalty('c', pl.col('p')))['p'].to_list()
        assert premium == [25.0] and t.get_option_royalty('c', 2.5) == 25.0
    finally:
        t.close()
