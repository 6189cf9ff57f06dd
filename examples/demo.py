"""Demo: a strategy script against the simulated broker front on 127.0.0.1.

Starts the simulated front with its shipped world, builds a TraderApi with the arguments the front
hands out (SimFront.connect_args), waits for its ready signal and prints the account, the positions
and today's orders and trades as the trader's operations return them; buys one lot of rb2705 at the
ask and prints the order, its fill and the position after it; then runs the market-data gateway and
prints the quotes it hands over."""
import math
import os
import queue
import tempfile
import time

import polars

import futgate
from stratafold import mirachannel
from stratafold.simfront import SimFront

INSTRUMENTS = ['rb2705', 'au2706', 'm2705', 'IF2701']

# What the native codes of the records mean, for printing.
LABELS = {
    'Direction': {'0': 'buy', '1': 'sell'},
    'CombOffsetFlag': {'0': 'open', '1': 'close', '2': 'force close', '3': 'close today',
                       '4': 'close yesterday'},
    'OrderStatus': {'0': 'filled', '1': 'part filled, queueing', '2': 'part filled, cancelled',
                    '3': 'queueing', '4': 'not queueing', '5': 'cancelled', 'a': 'unknown',
                    'b': 'not touched', 'c': 'touched'},
}
LABELS['OffsetFlag'] = LABELS['CombOffsetFlag']
# Money is printed to the cent.
MONEY = {'PreBalance', 'Balance', 'Available', 'CurrMargin', 'CloseProfit', 'PositionProfit',
         'Commission', 'static_balance', 'margin', 'margin_long', 'margin_short',
         'float_profit_long', 'float_profit_short'}


def shown(key, value):
    """A record's value as the demo prints it: codes with their meaning, money rounded."""
    if key in LABELS and value in LABELS[key]:
        return f'{LABELS[key][value]} ({value})'
    if key in MONEY and isinstance(value, float) and math.isfinite(value):
        return round(value, 2)
    if key == 'risk_ratio' and isinstance(value, float):
        return f'{value:.2%}'
    return value


def table(records, columns):
    rows = [{c: shown(c, r.get(c)) for c in columns} for r in records]
    return polars.DataFrame(rows, infer_schema_length=None) if rows else '  (none)'


def show_tables():
    print('broker presets:')
    for label, preset in futgate.BrokerID_Account.items():
        print(f"  {label}: broker {preset['BrokerID']}, {len(preset['TradeFrontAddr'])} trade "
              f"fronts, {len(preset['MdFrontAddr'])} md fronts")
    print('disconnect reasons:', futgate.disconnectedreason)
    print('request return codes:', futgate.error)


def run_trader(front, folder):
    answers, pushes = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    started = time.monotonic()
    trader = futgate.TraderApi(**front.connect_args(), flowfile=folder,
                               Notify={'ans_queue': answers, 'rtn_queue': pushes})
    try:
        assert answers.get(timeout=120) is True, 'no ready signal'
        print(f'\ntrader ready in {time.monotonic() - started:.1f} s: trading day '
              f'{trader.TradingDay}, front {trader._TradeFrontAddr}')
        account = trader.get_account()
        print('account:', {k: shown(k, account.get(k)) for k in (
            'AccountID', 'PreBalance', 'Balance', 'Available', 'CurrMargin', 'CloseProfit',
            'PositionProfit', 'Commission', 'static_balance', 'risk_ratio')})
        polars.Config.set_tbl_rows(40)
        polars.Config.set_tbl_cols(12)
        polars.Config.set_tbl_width_chars(160)
        held = [p for p in trader.get_position().values() if p['pos_long'] or p['pos_short']]
        print('positions:')
        print(table(held, ['InstrumentID', 'pos_long', 'pos_long_today', 'pos_long_his',
                           'pos_short', 'pos_short_today', 'pos_short_his', 'margin']))
        print("today's orders:")
        print(table(trader.get_symbol_order(), ['order_id', 'InstrumentID', 'Direction',
                                                'CombOffsetFlag', 'LimitPrice',
                                                'VolumeTotalOriginal', 'VolumeTraded',
                                                'OrderStatus', 'InsertTime']))
        print("today's trades:")
        print(table(trader.get_symbol_trade(), ['trade_id', 'InstrumentID', 'Direction',
                                                'OffsetFlag', 'Price', 'Volume', 'TradeTime']))
        trade_once(trader, pushes)
        print('snapshot files:', sorted(f for f in os.listdir(trader._logfile) if f.endswith('.csv')))
    finally:
        trader.close()


def trade_once(trader, pushes, instrument_id='rb2705', seconds=10.0):
    """Buys one lot at the ask through insert_order and prints the notices until its fill."""
    quote = trader.get_quote({'InstrumentID': instrument_id})
    if not quote:
        print(f'\nno quote of {instrument_id}: no order')
        return
    price = quote['AskPrice1'] if not math.isnan(quote['AskPrice1']) else quote['LastPrice']
    request = {'InstrumentID': instrument_id, 'ExchangeID': quote.get('ExchangeID') or 'SHFE',
               'LimitPrice': price, 'Volume': 1, 'Direction': 'Buy', 'Offset': 'Open',
               'avoid_self_trade': True, 'HedgeFlag': '1', 'advanced': None, 'OrderMemo': 'demo'}
    print(f'\nbuying 1 {instrument_id} at {price}')
    answer = trader.insert_order(request)
    if not isinstance(answer, dict):
        print('insert_order answered:', answer)
        return
    (order_id, order), = answer.items()
    print(f"insert_order answered: order {order_id}, {shown('OrderStatus', order['OrderStatus'])}: "
          f"{order['StatusMsg']}")
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        # Looked at again after every notice, whichever it is: the order's last notice may come
        # before its trade is booked, and the trade's after it.
        try:
            notice = pushes.get(timeout=0.5)
        except queue.Empty:
            notice = None
        if isinstance(notice, dict) and order_id in notice.get('order', {}):
            order = trader.get_id_order(instrument_id, order_id)
            print(f"  order {order_id}: {shown('OrderStatus', order.get('OrderStatus'))}, traded "
                  f"{order.get('VolumeTraded')} of {order.get('VolumeTotalOriginal')}: "
                  f"{order.get('StatusMsg')}")
        # A trade the trader shows is in its positions too.
        trades = trader.get_trade_of_order(order_id)
        if trades:
            for t in trades:
                print(f"  trade {t['trade_id']}: {shown('Direction', t['Direction'])} "
                      f"{t['Volume']} at {t['Price']}")
            position = trader.get_position(instrument_id)
            print(f'  position of {instrument_id}:', {k: shown(k, position.get(k)) for k in (
                'pos_long', 'pos_long_today', 'pos_long_his', 'open_price_long', 'margin_long')})
            return
        order = trader.get_id_order(instrument_id, order_id)
        if order.get('OrderStatus') in ('2', '4', '5') and not order.get('VolumeTraded'):
            print(f"  not filled: {shown('OrderStatus', order.get('OrderStatus'))}: {order.get('StatusMsg')}")
            return
    print(f'  no fill within {seconds:.0f} s')


def run_market_data(front, folder, seconds=3.0):
    subscribe, quotes, answers = mirachannel.ThreadChan(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    md = futgate.MdApi(**front.connect_args(md=True), Subscribequeue=subscribe, quote_queue=quotes,
                       Notify={'ans_queue': answers}, flowfile=folder)
    try:
        assert answers.get(timeout=30) is True, 'no ready signal'
        print(f'\nmarket data ready: front {md._MdFrontAddr}, trading day {md.TradingDay}')
        subscribe.put({'Subscribe': INSTRUMENTS})
        end, seen = time.monotonic() + seconds, 0
        while time.monotonic() < end:
            try:
                q = quotes.get(timeout=0.5)
            except queue.Empty:
                continue
            seen += 1
            bid = q['BidPrice1'] if not math.isnan(q['BidPrice1']) else '-'
            ask = q['AskPrice1'] if not math.isnan(q['AskPrice1']) else '-'
            print(f"  {q['UpdateTime']} {q['InstrumentID']:>8} last {q['LastPrice']:<9} "
                  f"bid {bid:<9} ask {ask:<9} volume {q['Volume']}")
        print(f'{seen} quotes in {seconds:.0f} s')
    finally:
        md.close()


def main():
    show_tables()
    with tempfile.TemporaryDirectory() as folder, SimFront(tick_ms=250) as front:
        run_trader(front, folder)
        run_market_data(front, folder)


if __name__ == '__main__':
    main()
