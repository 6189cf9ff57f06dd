"""Demo: a strategy script against the simulated broker front on 127.0.0.1.

Serves the simulation preset's trade and market-data fronts (127.0.0.3:33205 and :33213) with
the simulated front, builds a TraderApi by the preset's label, waits for its ready signal and
prints the account, the positions and today's orders and trades; buys one lot of rb2705 at the
ask and prints the order, its fill and the position after it; then runs the market-data gateway
and prints the quotes it hands over."""
import json
import math
import os
import queue
import tempfile
import time

import polars

import futgate
import stratafold
from stratafold import mirachannel
from stratafold.simfront import SimFront, default_data_file

USER, PASSWORD = '100001', 'sim-100001-pass'   # the investor of the shipped world
INSTRUMENTS = ['rb2705', 'au2706', 'm2705', 'IF2701']


def preset_label():
    return next(label for label in futgate.BrokerID_Account if label.endswith('仿真'))


def preset_world(folder):
    """The shipped world, answering to the preset's broker id, AuthCode and the default AppID."""
    preset = futgate.BrokerID_Account[preset_label()]
    settings_file = os.environ.get('FUTGATE_SETTINGS') or os.path.join(
        os.path.dirname(stratafold.__file__), 'settings.json')
    with open(settings_file, encoding='utf-8') as f:
        app_id = json.load(f)['trader_app_id']
    with open(default_data_file(), encoding='utf-8') as f:
        world = json.load(f)
    # The front allows 10 queries a second (the trader takes one less), so the start is quick.
    world['front'].update(BrokerID=preset['BrokerID'], AppID=app_id, AuthCode=preset['AuthCode'],
                          QryFreq=11, FTDPkgFreq=11)
    path = os.path.join(folder, 'world.json')
    with open(path, 'w', encoding='utf-8') as f:
        json.dump(world, f, ensure_ascii=False)
    return path


def show_tables():
    print('broker presets:')
    for label, preset in futgate.BrokerID_Account.items():
        print(f"  {label}: broker {preset['BrokerID']}, {len(preset['TradeFrontAddr'])} trade "
              f"fronts, {len(preset['MdFrontAddr'])} md fronts")
    print('disconnect reasons:', futgate.disconnectedreason)
    print('request return codes:', futgate.error)


def frame(records, columns):
    rows = [{c: r.get(c) for c in columns} for r in records]
    return polars.DataFrame(rows) if rows else polars.DataFrame({c: [] for c in columns})


def run_trader(folder):
    answers, pushes = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    trader = futgate.TraderApi(preset_label(), USER, PASSWORD, flowfile=folder,
                               Notify={'ans_queue': answers, 'rtn_queue': pushes})
    try:
        assert answers.get(timeout=120) is True, 'no ready signal'
        print(f'\ntrader ready: trading day {trader.TradingDay}, front {trader._TradeFrontAddr}')
        account = trader._AccountDict
        print('account:', {k: account.get(k) for k in (
            'AccountID', 'PreBalance', 'Balance', 'Available', 'CurrMargin', 'CloseProfit',
            'PositionProfit', 'Commission', 'static_balance', 'risk_ratio')})
        polars.Config.set_tbl_rows(40)
        polars.Config.set_tbl_cols(12)
        polars.Config.set_tbl_width_chars(160)
        print('positions:')
        print(frame(trader._PositionDict.values(), ['InstrumentID', 'PosiDirection', 'PositionDate',
                                                    'Position', 'TodayPosition', 'YdPosition',
                                                    'OpenCost', 'UseMargin']))
        print("today's orders:")
        print(frame(trader._OrderDict.values(), ['order_id', 'InstrumentID', 'Direction',
                                                 'CombOffsetFlag', 'LimitPrice', 'VolumeTotalOriginal',
                                                 'VolumeTraded', 'OrderStatus', 'InsertTime']))
        print("today's trades:")
        print(frame(trader._TradeDict.values(), ['trade_id', 'InstrumentID', 'Direction', 'OffsetFlag',
                                                 'Price', 'Volume', 'TradeTime']))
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
    print('insert_order answered:', answer)
    if not isinstance(answer, dict):
        return
    (order_id, _), = answer.items()
    order_sys_id = None
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            notice = pushes.get(timeout=0.5)
        except queue.Empty:
            continue
        if not isinstance(notice, dict):
            continue
        if order_id in notice.get('order', {}):
            o = notice['order'][order_id]
            order_sys_id = o.get('OrderSysID') or order_sys_id
            print(f"  order {order_id}: status {o.get('OrderStatus')} traded {o.get('VolumeTraded')} "
                  f"{o.get('StatusMsg')}")
        for t in notice.get('trade', {}).values():
            if order_sys_id and t.get('OrderSysID') == order_sys_id:
                print(f"  trade {t.get('trade_id')}: {t.get('Volume')} at {t.get('Price')}")
                position = trader.get_position(instrument_id)
                print(f"  position of {instrument_id}:", {k: position.get(k) for k in (
                    'pos_long', 'pos_long_today', 'pos_long_his', 'open_price_long', 'margin_long')}
                      if position else position)
                return
    print(f'  no fill within {seconds:.0f} s')


def run_market_data(folder, seconds=3.0):
    subscribe, quotes, answers = mirachannel.ThreadChan(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    md = futgate.MdApi(preset_label(), USER, PASSWORD, Subscribequeue=subscribe, quote_queue=quotes,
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
    preset = futgate.BrokerID_Account[preset_label()]
    with tempfile.TemporaryDirectory() as folder:
        host, trade_port = preset['TradeFrontAddr'][0][len('tcp://'):].split(':')
        md_port = preset['MdFrontAddr'][0].rsplit(':', 1)[1]
        with SimFront(preset_world(folder), host=host, trade_port=int(trade_port),
                      md_port=int(md_port), tick_ms=250):
            run_trader(folder)
            run_market_data(folder)


if __name__ == '__main__':
    main()
