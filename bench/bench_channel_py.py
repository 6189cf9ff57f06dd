"""Items per second from a C++ producer thread to a Python consumer loop (the core handing quotes
to a strategy), with Python-to-Python hand-offs through ThreadChan and queue.Queue for scale; the
last line sets the record road beside plain Python's queue.Queue of the same run.

Run against a staged build:  scripts/dev-env.sh <name> python3 bench/bench_channel_py.py
"""
import argparse
import queue
import threading
import time

from stratafold.libs._mirachannel import _produce
from stratafold.mirachannel import ProcessChan, ThreadChan

QUOTE_FIELDS = [
    "TradingDay", "InstrumentID", "ExchangeID", "LastPrice", "PreSettlementPrice", "PreClosePrice",
    "PreOpenInterest", "OpenPrice", "HighestPrice", "LowestPrice", "Volume", "Turnover",
    "OpenInterest", "ClosePrice", "SettlementPrice", "UpperLimitPrice", "LowerLimitPrice",
    "UpdateTime", "UpdateMillisec", "AveragePrice", "ActionDay", "BidPrice1", "BidVolume1",
    "AskPrice1", "AskVolume1", "BidPrice2", "BidVolume2", "AskPrice2", "AskVolume2", "BidPrice3",
    "BidVolume3", "AskPrice3", "AskVolume3", "BidPrice4", "BidVolume4", "AskPrice4", "AskVolume4",
    "BidPrice5", "BidVolume5", "AskPrice5"]


def quote40():
    return {k: (3805.0 + i if i % 3 == 0 else 1000 + i if i % 3 == 1 else "rb2410")
            for i, k in enumerate(QUOTE_FIELDS)}


ITEMS = {"int": 42, "record40": quote40()}


def cpp_to_python(chan, item, n):
    t0 = time.perf_counter()
    producer = _produce(chan, n, item)
    get = chan.get
    for _ in range(n):
        get()
    dt = time.perf_counter() - t0
    producer.join()
    return n / dt


def python_to_python(chan, item, n):
    def produce():
        put = chan.put
        for _ in range(n):
            put(item)

    t0 = time.perf_counter()
    t = threading.Thread(target=produce)
    t.start()
    get = chan.get
    for _ in range(n):
        get()
    dt = time.perf_counter() - t0
    t.join()
    return n / dt


def best(fn, make_chan, item, n, repeat):
    return max(fn(make_chan(), item, n) for _ in range(repeat))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=200000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    rows = []
    for label, item in ITEMS.items():
        n = args.n if label == "int" else args.n // 4
        rows.append(("C++ -> Python", "ThreadChan", label,
                     best(cpp_to_python, ThreadChan, item, n, args.repeat)))
        rows.append(("C++ -> Python", "ProcessChan", label,
                     best(cpp_to_python, ProcessChan, item, n, args.repeat)))
        rows.append(("Python -> Python", "ThreadChan", label,
                     best(python_to_python, ThreadChan, item, n, args.repeat)))
        rows.append(("Python -> Python", "queue.Queue", label,
                     best(python_to_python, queue.Queue, item, n, args.repeat)))
    for road, chan, label, rate in rows:
        print("%-17s %-12s %-9s %12.0f items/s" % (road, chan, label, rate))
    # The yardstick of the goal: plain Python handing dict references through queue.Queue,
    # measured above in this same run.
    rate = {(r[0], r[1], r[2]): r[3] for r in rows}
    ours = rate[("C++ -> Python", "ThreadChan", "record40")]
    theirs = rate[("Python -> Python", "queue.Queue", "record40")]
    print("record40 C++ -> Python ThreadChan: %.0f/s, %.2fx queue.Queue of dict references"
          % (ours, ours / theirs))


if __name__ == "__main__":
    main()
