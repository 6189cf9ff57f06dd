"""Demo: a strategy script against the simulated broker front on 127.0.0.1.

Starts the simulated front in this process, shows futgate's tables, probes the fronts, then runs
the market-data gateway: subscribes a few instruments and prints the quotes it hands over."""
import math
import tempfile
import time

import futgate
from stratafold import mirachannel
from stratafold.simfront import SimFront

USER, PASSWORD, BROKER = '100001', 'sim-100001-pass', '9999'
APPID, AUTHCODE = 'simfront_client_1.0', 'SF0000000000SIM1'  # what the shipped world accepts
INSTRUMENTS = ['rb2705', 'au2706', 'm2705', 'IF2701']


def show_tables():
    print('broker presets:')
    for label, preset in futgate.BrokerID_Account.items():
        print(f"  {label}: broker {preset['BrokerID']}, {len(preset['TradeFrontAddr'])} trade "
              f"fronts, {len(preset['MdFrontAddr'])} md fronts")
    print('disconnect reasons:', futgate.disconnectedreason)
    print('request return codes:', futgate.error)
    print('hedge flags:', futgate.HedgeFlag)


def run_market_data(front, folder, seconds=3.0):
    subscribe, quotes, answers = mirachannel.ThreadChan(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    md = futgate.MdApi(BROKER, USER, PASSWORD, APPID, AUTHCODE, MdFrontAddr=front.md_address,
                       Subscribequeue=subscribe, quote_queue=quotes,
                       Notify={'ans_queue': answers}, flowfile=folder)
    try:
        assert answers.get(timeout=30) is True, 'no ready signal'
        print(f'market data logged in, trading day {md.TradingDay}')
        subscribe.put({'Subscribe': INSTRUMENTS})
        end, seen = time.monotonic() + seconds, 0
        while time.monotonic() < end:
            try:
                q = quotes.get(timeout=0.5)
            except Exception:
                continue
            seen += 1
            bid = q['BidPrice1'] if not math.isnan(q['BidPrice1']) else '-'
            ask = q['AskPrice1'] if not math.isnan(q['AskPrice1']) else '-'
            print(f"  {q['UpdateTime']} {q['InstrumentID']:>8} last {q['LastPrice']:<10} "
                  f"bid {bid:<10} ask {ask:<10} volume {q['Volume']}")
        print(f'{seen} quotes in {seconds:.0f} s')
    finally:
        md.close()


def main():
    show_tables()
    with SimFront(tick_ms=250) as front, tempfile.TemporaryDirectory() as folder:
        addr, ms = futgate.select_fastest_front([front.trade_address, front.md_address])
        print(f'fastest front: {addr} ({ms:.3f} ms)')
        run_market_data(front, folder)


if __name__ == '__main__':
    main()
