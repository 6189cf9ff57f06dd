"""Back-test demo: a strategy over the shipped back-test sample, no front and no network.

Loads data/backtest/sample with polars (stratafold.backtest.load_backtest_data), builds a
TraderBackTestApi over it and replays the sample's quotes. A strategy thread speaks to the trader
only through its channels (Reqqueue in, Notify out), and takes all of them itself (quote notices,
then the position and account notices that came before each): on an early rb2705 quote notice it
asks for quotes, opens a few lots (one order asks for more than the account can carry and is
refused) and closes one; on a later one it closes the rest. The replay's progress line is the progress bar.
At the end the trader prints its summary (and the chart it drew); the demo prints what the
strategy saw, the account, the positions held, the orders from the order.csv snapshot the trader
wrote and the path of the result file, which it keeps for a look afterwards."""
import os
import sys
import tempfile
import threading
import time

import polars

import futgate
from stratafold import mirachannel
from stratafold.backtest import BackTest, load_backtest_data

SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, 'data', 'backtest', 'sample')
OPEN_AT, CLOSE_AT = 3, 20  # the rb2705 quote notices (counted from 1) the strategy acts on


def order(quote, exchange, direction, offset, volume=1, memo=''):
    """An order request at the touch of the quote it is decided on (its signal quote)."""
    price = quote['AskPrice1'] if direction == 'Buy' else quote['BidPrice1']
    return {'reqfuncname': 'insert_order', 'InstrumentID': quote['InstrumentID'], 'ExchangeID': exchange,
            'LimitPrice': price, 'Volume': volume, 'Direction': direction, 'Offset': offset,
            'HedgeFlag': '1', 'avoid_self_trade': False, 'advanced': None, 'OrderMemo': memo,
            '_signal_quote': quote}


def strategy(requests, notify, log):
    """Waits for the trader's ready signal, then follows the quote notices until the end notice,
    ordering on two of them, and notes every answer (printed later: the progress bar owns the
    console while the replay runs)."""
    answers, pushes, quotes = notify['ans_queue'], notify['rtn_queue'], notify['quote_queue']
    assert answers.get(timeout=30) is True, 'no ready signal'
    number = iter(range(1, 1000))

    def ask(request):
        n = next(number)
        requests.put(dict(request, ReqID=n))
        return answers.get(timeout=30)[n]

    def send(request):
        result = ask(request)
        if isinstance(result, str):
            text = result.strip()
            log.append((request['OrderMemo'], 'refused: ' + (text[:100] + ' ...' if len(text) > 100 else text)))
        else:
            (order_id, booked), = result.items()
            log.append((request['OrderMemo'], f"filled {order_id}: {booked['VolumeTraded']} lot(s) at "
                                              f"{booked['LimitPrice']} on the quote of "
                                              f"{request['_signal_quote']['ctp_datetime']}"))

    seen, kinds, latest = 0, [], {}
    while True:
        notice = quotes.get(timeout=30)
        # This thread takes every channel: the position and account notices of a row are pushed
        # before its quote notice, so they wait on rtn_queue now and are taken without blocking.
        # (A second Python thread blocking on rtn_queue would pass the interpreter lock back and
        # forth with this one on every row and halve the replay's rate.)
        while not pushes.empty():
            pushed = pushes.get()
            kinds.append(next(iter(pushed)))
            latest.update(pushed)
        if 'backtestfinished' in notice:
            break
        quote = notice['quote']
        if quote['InstrumentID'] != 'rb2705':
            continue
        seen += 1
        if seen == OPEN_AT:
            rb = ask({'reqfuncname': 'get_quote', 'InstrumentID': 'rb2705'})
            m = ask({'reqfuncname': 'get_quote', 'InstrumentID': 'm2705'})
            log.append(('quote rb2705', f"{rb['ctp_datetime']} bid {rb['BidPrice1']} ask {rb['AskPrice1']}"))
            log.append(('quote m2705', f"{m['ctp_datetime']} bid {m['BidPrice1']} ask {m['AskPrice1']}"))
            for request in (order(rb, 'SHFE', 'Buy', 'Open', 2, 'open rb'),
                            order(m, 'DCE', 'Sell', 'Open', 100000, 'too big'),
                            order(m, 'DCE', 'Sell', 'Open', 3, 'open m'),
                            order(rb, 'SHFE', 'Sell', 'CloseToday', 1, 'close one rb')):
                send(request)
        elif seen == CLOSE_AT:
            # A back-test holds no lots from before the run, so SHFE closes today's lots by name.
            m = ask({'reqfuncname': 'get_quote', 'InstrumentID': 'm2705'})
            send(order(quote, 'SHFE', 'Sell', 'CloseToday', 1, 'close rb two'))  # a memo fits 12 bytes
            send(order(m, 'DCE', 'Buy', 'Close', 3, 'close m'))
    log.append(('notices', f'{len(kinds)} pushed: ' + ', '.join(sorted(set(kinds)))))
    log.append(('last account notice', f"Balance {latest['account']['Balance']:.2f}, "
                                       f"Available {latest['account']['Available']:.2f}"))


def main():
    started = time.monotonic()
    data = load_backtest_data(SAMPLE)
    print(f"back-test sample: {len(data['symbol_infos'])} instruments, {len(data['data_dfs'])} frames, "
          f"balance {data['balance']}")
    results = tempfile.mkdtemp(prefix='futgate-backtest-')  # kept: the result file is the outcome
    backtest = BackTest(**data, result_file=results)
    requests, quotes_in = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    notify = {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}
    log = []
    with tempfile.TemporaryDirectory() as folder:
        thread = threading.Thread(target=strategy, args=(requests, notify, log))
        thread.start()
        trader = futgate.TraderBackTestApi('', '', '', backtest, Reqqueue=requests, Notify=notify,
                                           quote_queue=quotes_in, flowfile=folder)
        try:
            thread.join(60)
            # The report (summary, result file, chart) follows the end notice on the replay's thread.
            end = time.monotonic() + 60
            while trader.testquote.is_alive() and time.monotonic() < end:
                time.sleep(0.02)
            sys.stdout.flush()
            print('strategy:')
            for what, text in log:
                print(f'  {what}: {text}')
            account = trader.get_account()
            print('account:', {k: round(account[k], 2) for k in
                               ('PreBalance', 'Balance', 'Available', 'CurrMargin', 'Commission',
                                'CloseProfit', 'PositionProfit')})
            held = {i: (p['pos_long'], p['pos_short']) for i, p in trader.get_position().items()
                    if p['pos_long'] or p['pos_short']}
            print('positions held (long, short):', held)
            orders = trader.get_symbol_order()
            # The trader's snapshots are in its log folder, <flowfile>/logs/<s> (s is '' here).
            path = os.path.join(folder, 'logs', 'order.csv')
            # The snapshot writer rewrites order.csv after each fill; the last one follows shortly.
            end = time.monotonic() + 10
            while time.monotonic() < end:
                if os.path.exists(path) and len(polars.read_csv(path)) == len(orders):
                    break
                time.sleep(0.05)
            frame = polars.read_csv(path)
            print(f'order.csv ({len(frame)} orders):')
            with polars.Config(tbl_cols=-1, tbl_width_chars=160):
                print(frame.select('order_id', 'InstrumentID', 'Direction', 'CombOffsetFlag', 'LimitPrice',
                                   'VolumeTraded', 'OrderStatus', 'win', 'profit'))
        finally:
            trader.close()
    print('result file:', os.path.join(results, 'backtest_result.csv'))
    print(f'done in {time.monotonic() - started:.1f} s')


if __name__ == '__main__':
    main()
