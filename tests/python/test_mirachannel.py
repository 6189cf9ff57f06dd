"""stratafold.mirachannel: thread channel and rate gate, process channel, worker thread."""
import _thread
import copy
import datetime
import fractions
import gc
import multiprocessing
import os
import pickle
import queue
import signal
import sys
import textwrap
import threading
import time

import pytest

from stratafold.libs import _mirachannel
from stratafold.mirachannel import ProcessChan, RateTable, ThreadChan, WorkThread
from stratafold.mirastruct import Account, Quote

from helpers import Thing, run_python, same

DEFAULT_TABLE = {"Session": 6, "ReqQry": 1, "OrderInsert": 6, "OrderAction": 6, "order_exe": 10,
                 "ex_order_exe": 10}


# ---------------------------------------------------------------- ThreadChan

ITEMS = [
    None, True, 0, -5, 2**70, 1.5, float("nan"), float("-inf"), "", "中文", (1, "a"), [1, [2, [3]]],
    {3, "x", (1, 2)}, frozenset({1}),
    {"b": 1, "a": 2, 7: "int key", (1, 2): [None]},
    {"rsp": {"LastPrice": 3500.0, "Volume": 0}, "pRspInfo": None, "bIsLast": True},
    datetime.date(2026, 1, 2), {"ExpireDate": datetime.date(2027, 4, 10)},
    datetime.datetime(2026, 1, 2, 21, 0, 0, 500), {"ctp_datetime": datetime.datetime(1969, 12, 31, 23, 59, 59)},
]


@pytest.mark.parametrize("item", ITEMS, ids=range(len(ITEMS)))
def test_items_keep_their_python_form(item):
    ch = ThreadChan()
    ch.put(item)
    got = ch.get()
    if isinstance(item, frozenset):
        assert got == item  # a set arrives as a set
    else:
        assert same(item, got)


def test_items_left_waiting_in_numbers_keep_their_python_form():
    # A channel that holds many items keeps the records put meanwhile in a compact form; taken,
    # they are what was put: same types (record classes too), order, NaN, nested records.
    ch = ThreadChan()
    account = Account(Balance=1000.0, risk_ratio=float("nan"), AccountID="8001")
    items = [dict(ITEMS[14 + (n % 2)], n=n) if n % 3 else Account(account, n=n) for n in range(1100)]
    items += ITEMS
    for item in items:
        ch.put(item)
    for item in items:
        got = ch.get_nowait()
        if isinstance(item, frozenset):
            assert got == item
        else:
            assert same(item, got), item
    assert ch.empty()


def test_account_records_leave_as_their_class_and_release_it():
    # A record of the record library reaches Python as an instance of its class that behaves as
    # one made in Python (copies, pickling, collection), and holds one reference to its class for
    # as long as it lives.
    ch = ThreadChan()
    before = sys.getrefcount(Account)
    for _ in range(200):
        ch.put({"account": Account(Balance=5.0, CurrMargin=float("nan")), "return": True})
        got = ch.get()["account"]
        assert type(got) is Account and got["Balance"] == 5.0 and list(got)[:2] == list(Account())[:2]
        assert same(pickle.loads(pickle.dumps(got)), got) and same(copy.deepcopy(got), got)
        assert type(got.copy()) is Account and got.to_dict() == dict(got)
        got["extra"] = [got.copy()]
        del got
    gc.collect()
    assert sys.getrefcount(Account) == before


def test_opaque_objects_come_back_as_the_same_object():
    ch = ThreadChan()
    thing = Thing()
    ch.put({"obj": thing, "list": [thing]})
    got = ch.get()
    assert got["obj"] is thing and got["list"][0] is thing


def test_fifo_empty_qsize_and_nowait():
    ch = ThreadChan()
    assert ch.empty() and ch.qsize() == 0
    for i in range(5):
        ch.put(i)
    assert not ch.empty() and ch.qsize() == 5
    assert [ch.get_nowait() for _ in range(5)] == list(range(5))
    with pytest.raises(queue.Empty):
        ch.get_nowait()
    with pytest.raises(queue.Empty):
        ch.get(block=False)


@pytest.mark.parametrize("call", ["get", "put"])
def test_timeouts_raise_the_queue_errors(call):
    ch = ThreadChan(maxsize=1)
    if call == "put":
        ch.put(1)
    t0 = time.monotonic()
    with pytest.raises(queue.Full if call == "put" else queue.Empty):
        if call == "put":
            ch.put(2, timeout=0.05)
        else:
            ch.get(timeout=0.05)
    assert time.monotonic() - t0 >= 0.045
    with pytest.raises(ValueError):
        ch.get(timeout=-1)


def test_full_gate_put_is_released_by_clear_from_another_thread():
    gate = ThreadChan(maxsize=1, maxlen=dict(DEFAULT_TABLE))
    gate.put(1)
    with pytest.raises(queue.Full):
        gate.put(1, block=False)
    done = []
    t = threading.Thread(target=lambda: (gate.put(1, timeout=30), done.append(True)))
    t.start()
    time.sleep(0.05)
    assert not done
    gate.clear()
    t.join(30)
    assert done and gate.qsize() == 1


def test_blocking_get_releases_the_gil_and_wakes_on_put():
    ch = ThreadChan()
    ticks = []

    def worker():
        for _ in range(5):
            ticks.append(1)
            time.sleep(0.01)
        ch.put("done")

    t = threading.Thread(target=worker)
    t.start()
    assert ch.get(timeout=30) == "done"
    t.join()
    assert len(ticks) == 5


def test_blocked_get_on_the_main_thread_lets_ctrl_c_through():
    # A process that inherits SIGINT ignored (a background job of a shell without job control)
    # keeps it ignored, and interrupt_main() then does nothing: Python's own handler is put in
    # place for the test. The timer starts inside the block, so an interrupt that comes before
    # the get (a loaded machine) is caught all the same; the get's long timeout only keeps a lost
    # interrupt from hanging the run.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    ch = ThreadChan()
    timer = threading.Timer(0.1, _thread.interrupt_main)
    try:
        t0 = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            timer.start()
            ch.get(timeout=60)
        assert time.monotonic() - t0 < 10
    finally:
        timer.cancel()
        timer.join()
        signal.signal(signal.SIGINT, previous)


def test_iteration_yields_in_order_and_waits_for_each():
    ch = ThreadChan()

    def feed():
        for i in range(20):
            ch.put(i)
            if i % 5 == 0:
                time.sleep(0.01)
        ch.put("exception")

    t = threading.Thread(target=feed)
    t.start()
    got = []
    for item in ch:
        if item == "exception":
            break
        got.append(item)
    t.join()
    assert got == list(range(20))


@pytest.mark.parametrize("maxsize", [0, 1, 8])
def test_several_python_threads_lose_nothing_and_keep_order(maxsize):
    ch = ThreadChan(maxsize=maxsize)
    producers, consumers, per = 4, 3, 3000
    results = [[] for _ in range(consumers)]

    def produce(p):
        for i in range(per):
            ch.put((p, i))

    def consume(out):
        for item in ch:
            if item is None:
                return
            out.append(item)

    cs = [threading.Thread(target=consume, args=(r,)) for r in results]
    ps = [threading.Thread(target=produce, args=(p,)) for p in range(producers)]
    for t in cs + ps:
        t.start()
    for t in ps:
        t.join()
    for _ in cs:
        ch.put(None)
    for t in cs:
        t.join()
    everything = sorted(x for r in results for x in r)
    assert everything == sorted((p, i) for p in range(producers) for i in range(per))
    for r in results:
        for p in range(producers):
            seq = [i for q, i in r if q == p]
            assert seq == sorted(seq)


def test_cpp_producer_feeds_a_python_consumer():
    ch = ThreadChan()
    item = {"InstrumentID": "rb2410", "LastPrice": 3500.0, "levels": [1, 2, 3]}
    producer = _mirachannel._produce(ch, 2000, item)
    got = [ch.get(timeout=30) for _ in range(2000)]
    producer.join()
    assert all(g == item for g in got) and ch.empty()


def test_maxlen_must_be_a_table():
    with pytest.raises(TypeError):
        ThreadChan(maxsize=1, maxlen=5)
    with pytest.raises(TypeError):
        ThreadChan(maxsize=1, maxlen=[1, 2])
    table = RateTable(DEFAULT_TABLE)
    assert ThreadChan(maxsize=1, maxlen=table).maxlen is table


def test_daemon_threads_waiting_on_channels_do_not_break_interpreter_exit():
    # Daemon consumers wake up again and again while the interpreter shuts down; the process
    # must still exit normally, and its shared-memory names must go with it.
    script = textwrap.dedent("""
        import queue, threading, time
        from stratafold.libs._mirachannel import _produce
        from stratafold.mirachannel import ProcessChan, ThreadChan
        chans = [ThreadChan(), ProcessChan()]
        def consume(c):
            while True:
                try:
                    c.get(timeout=0.0005)
                except queue.Empty:
                    pass
        for c in chans:
            for _ in range(3):
                threading.Thread(target=consume, args=(c,), daemon=True).start()
        feeder = _produce(chans[0], 10**9, 1)
        time.sleep(0.1)
        print(chans[1].name)
    """)
    for _ in range(3):
        r = run_python(script)
        assert r.returncode == 0, r.stderr
        name = r.stdout.strip()
        assert name.startswith("/") and not os.path.exists("/dev/shm" + name)


@pytest.mark.parametrize("blocked", [
    "ThreadChan().get()",
    "ThreadChan().get(timeout=600)",
    "ProcessChan().get()",
    # A put that waits for room: on a channel of one place the thread's own frame alone holds.
    "(lambda c: c.put(1) or c.put(2))(ThreadChan(maxsize=1))",
])
def test_an_exit_with_a_daemon_thread_blocked_in_a_channel_is_quiet(blocked):
    # A consumer shape of every strategy: daemon threads waiting on a channel when the script
    # ends. Its frames keep their objects until the process is gone; nothing is reported leaked.
    # The script ends only once every thread is asleep in its wait (read from /proc: a thread on
    # its way in, or spinning before it parks, is runnable), twice in a row with the GIL let go
    # between, so that none is merely waiting for the GIL then.
    script = textwrap.dedent("""
        import sys, threading, time
        from stratafold.mirachannel import ProcessChan, ThreadChan
        ids = []
        def consume():
            ids.append(threading.get_native_id())
            eval(sys.argv[1])
        for _ in range(4):
            threading.Thread(target=consume, daemon=True).start()

        def asleep(tid):
            try:
                with open('/proc/self/task/%d/stat' % tid) as f:
                    return f.read().rpartition(')')[2].split()[0] == 'S'
            except OSError:
                return False  # gone: it did not block

        seen = 0
        end = time.monotonic() + 60
        while seen < 2 and time.monotonic() < end:
            time.sleep(0.005)
            seen = seen + 1 if len(ids) == 4 and all(asleep(t) for t in ids) else 0
        print("done" if seen == 2 else "not parked")
    """)
    r = run_python(script, blocked)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "done\n"
    assert r.stderr == "", r.stderr


# ---------------------------------------------------------------- rate gate

def make_table(kind, entries):
    return RateTable(entries) if kind == "RateTable" else dict(entries)


def send_all(gate, record, tries=40):
    n = 0
    for _ in range(tries):
        if gate.enable_reqtime(record):
            gate.add_reqtime(record)
            n += 1
    return n


QRY = {"reqfunc": "ReqQry", "product": ""}
ORDER = {"reqfunc": "OrderInsert", "product": "rb2410", "exchange": "SHFE"}
CANCEL = {"reqfunc": "OrderAction", "product": "rb2410", "exchange": "SHFE"}

GATE_CASES = [
    ("queries", {"Session": 6, "ReqQry": 2}, [QRY], 2),
    ("orders", {"Session": 6, "OrderInsert": 3}, [ORDER], 3),
    ("session across categories", {"Session": 4, "ReqQry": 3, "OrderInsert": 3}, [QRY, ORDER], 4),
    ("per product", {"Session": 50, "OrderInsert": 50, "order_exe": 3}, [ORDER, CANCEL], 3),
    ("product entry of its own", {"Session": 50, "rb2410": 2, "order_exe": 9}, [ORDER], 2),
    ("unknown category unlimited but Session", {"Session": 5}, [{"reqfunc": "Other"}], 5),
    ("limit zero counts as one", {"ReqQry": 0}, [QRY], 1),
]


@pytest.mark.parametrize("kind", ["dict", "RateTable"])
@pytest.mark.parametrize("what,entries,records,admitted", GATE_CASES, ids=[c[0] for c in GATE_CASES])
def test_gate_admits_at_most_the_limit_in_one_window(kind, what, entries, records, admitted):
    gate = ThreadChan(maxsize=1, maxlen=make_table(kind, entries), _window=600)
    gate.put(1)
    n = sum(send_all(gate, r) for r in records for _ in range(3))
    assert n == admitted


@pytest.mark.parametrize("kind", ["dict", "RateTable"])
def test_gate_admits_again_after_the_window(kind):
    gate = ThreadChan(maxsize=1, maxlen=make_table(kind, {"Session": 6, "ReqQry": 2}), _window=0.3)
    t0 = time.monotonic()  # before the first send: the window runs from it
    assert send_all(gate, QRY) == 2
    while not gate.enable_reqtime(QRY):
        assert time.monotonic() - t0 < 30
        time.sleep(0.01)
    assert time.monotonic() - t0 >= 0.25
    time.sleep(0.35)
    assert send_all(gate, QRY) == 2


@pytest.mark.parametrize("kind", ["dict", "RateTable"])
def test_gate_sees_a_live_change_of_its_table(kind):
    table = make_table(kind, DEFAULT_TABLE)
    gate = ThreadChan(maxsize=1, maxlen=table, _window=600)
    road = ThreadChan(maxlen=table)
    assert send_all(gate, QRY) == 1
    # what the initialisation chain does after settlement confirmation, from another thread
    t = threading.Thread(target=lambda: table.update({"Session": 20, "ReqQry": 4}))
    t.start()
    t.join()
    assert send_all(gate, QRY) == 3
    assert road.maxlen is table and road.maxlen["ReqQry"] == 4
    del table["ReqQry"]
    assert send_all(gate, QRY) == 16  # only Session (20) limits now


def test_gate_refuses_malformed_requests():
    gate = ThreadChan(maxsize=1, maxlen=dict(DEFAULT_TABLE))
    with pytest.raises(KeyError):
        gate.enable_reqtime({"product": "x"})
    with pytest.raises(TypeError):
        gate.add_reqtime({"reqfunc": 3})
    bad = ThreadChan(maxsize=1, maxlen={"Session": "six"})
    with pytest.raises(TypeError):
        bad.enable_reqtime(QRY)
    assert send_all(ThreadChan(), QRY) == 40  # no table: nothing is limited


def test_gate_is_safe_from_several_threads():
    gate = ThreadChan(maxsize=1, maxlen={"Session": 10**6, "ReqQry": 7}, _window=600)
    lock = threading.Lock()
    sent = []

    def sender():
        for _ in range(500):
            with lock:
                if gate.enable_reqtime(QRY):
                    gate.add_reqtime(QRY)
                    sent.append(1)

    ts = [threading.Thread(target=sender) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert len(sent) == 7


def test_rate_table_reads_and_writes_like_a_dict():
    t = RateTable(DEFAULT_TABLE)
    assert t == DEFAULT_TABLE and t == RateTable(DEFAULT_TABLE) and t != {"Session": 6}
    assert repr(t) == repr(DEFAULT_TABLE)
    assert list(t) == list(DEFAULT_TABLE) and t.keys() == list(DEFAULT_TABLE)
    assert t.items() == list(DEFAULT_TABLE.items()) and dict(t) == DEFAULT_TABLE
    t["Session"] = max(30 - 1, 1)
    t["new"] = 3
    assert t["Session"] == 29 and list(t)[0] == "Session" and list(t)[-1] == "new"
    assert len(t) == 7 and "new" in t and 5 not in t and t.get("none", -1) == -1
    with pytest.raises(KeyError):
        t["none"]
    with pytest.raises(TypeError):
        t[1] = 2
    with pytest.raises(TypeError):
        t["x"] = "2"
    with pytest.raises(ValueError):
        t["x"] = 2.5
    del t["new"]
    assert "new" not in t
    twin = copy.deepcopy(t)
    twin["Session"] = 1
    assert type(twin) is RateTable and t["Session"] == 29 and t.copy() == t
    from collections.abc import Mapping
    assert isinstance(t, Mapping)


# ---------------------------------------------------------------- ProcessChan

BIG = "大" * (5 * 1024 * 1024 // 3 + 7)  # a little over 5 MB of UTF-8


def record_for_child(i):
    return {
        "seq": i,
        "tags": {"a", i, (1, 2)},
        "nan": float("nan"),
        "nested": [[1, [2.5, [None, "x"]]], ()],
        "big": BIG,
        "int_keys": {1: "one", 2**70: "huge"},
        "object": fractions.Fraction(i, 3),
        "day": datetime.date(2027, 4, 10 + i),
        "ctp_datetime": datetime.datetime(2026, 1, 2, 21, 0, i, 500 * i),
        # Records of the record library keep their class (and their entries' order).
        "account": Account({"Balance": 1.5 * i, "extra": [Quote(InstrumentID="rb%d" % i)]}),
    }


def _child_sends(chan):
    for i in range(3):
        chan.put(record_for_child(i))
    chan.put("end")


def _child_echoes(requests, answers):
    for item in requests:
        if item == "exception":
            answers.put("bye")
            return
        answers.put({"echo": item, "double": item["n"] * 2})


@pytest.fixture(params=["spawn", "fork"])
def mp(request):
    return multiprocessing.get_context(request.param)


def test_process_channel_carries_records_from_a_child(mp):
    chan = ProcessChan()
    p = mp.Process(target=_child_sends, args=(chan,))
    p.start()
    for i in range(3):
        got = chan.get(timeout=60)
        assert same(got, record_for_child(i))
    assert chan.get(timeout=60) == "end"
    p.join(60)
    assert p.exitcode == 0
    assert chan.empty()


def test_process_channel_both_ways(mp):
    requests, answers = ProcessChan(), ProcessChan()
    p = mp.Process(target=_child_echoes, args=(requests, answers))
    p.start()
    for n in range(50):
        requests.put({"n": n, "f": n / 3})
        assert answers.get(timeout=60) == {"echo": {"n": n, "f": n / 3}, "double": 2 * n}
    requests.put("exception")
    assert answers.get(timeout=60) == "bye"
    p.join(60)
    assert p.exitcode == 0


@pytest.mark.parametrize("make", [ThreadChan, ProcessChan])
def test_records_keep_their_class_through_a_channel(make):
    chan = make()
    sent = record_for_child(2)
    chan.put(sent)
    got = chan.get(timeout=5)
    assert same(got, sent) and type(got["account"]) is Account
    assert list(got["account"]) == list(sent["account"])
    # A subclass of a record class, or a plain dict, travels as a plain dict.
    class Mine(Account):
        pass
    chan.put([Mine(), {"Balance": 1.0}])
    assert [type(x) for x in chan.get(timeout=5)] == [dict, dict]


def test_process_channel_in_one_process():
    chan = ProcessChan()
    with pytest.raises(queue.Empty):
        chan.get(timeout=0.05)
    with pytest.raises(queue.Empty):
        chan.get_nowait()
    twin = pickle.loads(pickle.dumps(chan))
    assert twin.name == chan.name
    for i in range(3):
        twin.put(i)
    assert chan.qsize() == 3 and not chan.empty()
    assert [next(iter(chan)) for _ in range(3)] == [0, 1, 2]
    with pytest.raises(TypeError):
        chan.put({"lock": threading.Lock()})  # an object pickle refuses
    assert chan.empty()


# ---------------------------------------------------------------- WorkThread

def fails(x, *, y):
    raise ValueError("bad value %s %s" % (x, y))


def test_work_thread_reports_a_failure_on_its_queue():
    errors = ThreadChan()
    t = WorkThread(target=fails, args=(1,), kwargs={"y": 2}, exception_queue=errors,
                   name_prefix="TD_whilereq")
    assert t.name.startswith("TD_whilereq-")
    t.start()
    text = errors.get(timeout=30)
    t.join(30)
    assert not t.is_alive()
    assert text.startswith("Exception in thread " + t.name)
    assert "Traceback" in text and "ValueError: bad value 1 2" in text


def test_work_thread_names_count_per_prefix_and_run_targets():
    a = WorkThread(target=lambda: None, name_prefix="TD_whilereq_order")
    b = WorkThread(target=lambda: None, name_prefix="TD_whilereq_order")
    assert int(b.name.rsplit("-", 1)[1]) == int(a.name.rsplit("-", 1)[1]) + 1
    go = threading.Event()
    out = []
    c = WorkThread(target=lambda v: (go.wait(30), out.append(v)), args=(5,), daemon=True)
    assert c.daemon
    c.start()
    assert c.is_alive()
    go.set()
    c.join(30)
    assert not c.is_alive() and out == [5]


def test_work_thread_without_a_queue_reports_like_threading(monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_type))
    t = WorkThread(target=fails, args=(1,), kwargs={"y": 2})
    t.start()
    t.join(30)
    assert seen == [ValueError]


# ------------------------------------------------------------------ wait spin setting

@pytest.mark.parametrize('spin', [0.0, 50e-6])
def test_the_wait_spin_is_a_setting_and_hand_offs_work_either_way(spin):
    saved = _mirachannel.chan_spin()
    try:
        _mirachannel.set_chan_spin(spin)
        assert _mirachannel.chan_spin() == pytest.approx(spin)
        there, back = ThreadChan(), ThreadChan()

        def echo():
            while (item := there.get()) is not None:
                back.put(item)

        t = threading.Thread(target=echo)
        t.start()
        quote = {'LastPrice': 3805.2, 'Volume': 10, 'InstrumentID': 'rb2410'}
        for i in range(200):
            there.put(dict(quote, seq=i))
            assert back.get(timeout=10) == dict(quote, seq=i)
        there.put(None)
        t.join()
        with pytest.raises(queue.Empty):
            back.get(timeout=0.05)
    finally:
        _mirachannel.set_chan_spin(saved)


PINNED_SPIN = """
import os, sys
os.environ.pop('FUTGATE_CHAN_SPIN_US', None)
if sys.argv[1]:
    os.environ['FUTGATE_CHAN_SPIN_US'] = sys.argv[1]
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
from stratafold.libs import _mirachannel
print(_mirachannel.chan_spin())
"""


# On one CPU the thread a wait spins for cannot run meanwhile: such a process starts parking at
# once, unless the spin was set for it.
@pytest.mark.parametrize('setting, spin', [('', 0.0), ('50', 50e-6)])
def test_a_process_pinned_to_one_cpu_starts_without_a_wait_spin(setting, spin):
    done = run_python(PINNED_SPIN, setting)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) == pytest.approx(spin)


SPIN_FROM_ENV = """
import os, sys
os.environ.pop('FUTGATE_CHAN_SPIN_US', None)
if sys.argv[1] != 'unset':
    os.environ['FUTGATE_CHAN_SPIN_US'] = sys.argv[1]
from stratafold.libs import _mirachannel
import futgate  # every module of the package loaded: still one line
print(_mirachannel.chan_spin())
"""


# FUTGATE_CHAN_SPIN_US takes whole microseconds in decimal digits alone, 0 to 1 s; any other
# text is refused with one line and the spin stays what it is without the variable (None below).
@pytest.mark.parametrize('setting, spin', [
    ('50', 50e-6), ('0', 0.0), ('1000000', 1.0), ('0050', 50e-6), ('', None),
    ('1000001', None), ('999000000', None), ('-1', None), ('nan', None), ('inf', None), ('fast', None),
    ('50us', None), ('0x10', None), (' 5', None), ('5 ', None), ('2.5', None), ('+5', None), ('1e3', None)])
def test_the_wait_spin_from_the_environment_is_bounded_as_the_setting(setting, spin):
    unset = run_python(SPIN_FROM_ENV, 'unset')
    done = run_python(SPIN_FROM_ENV, setting)
    assert unset.returncode == 0 and done.returncode == 0, (unset.stderr, done.stderr)
    figure = float(done.stdout.splitlines()[-1])  # after the package's banner
    if spin is None:
        assert figure == float(unset.stdout.splitlines()[-1])
    else:
        assert figure == pytest.approx(spin)
    refused = spin is None and setting != ''
    assert done.stderr.splitlines() == ([
        f'futgate: ignoring FUTGATE_CHAN_SPIN_US={setting} (not a number of microseconds from 0 to 1000000)']
        if refused else []), done.stderr


@pytest.mark.parametrize('bad', [-1e-6, 2.0, float('nan')])
def test_a_spin_outside_zero_to_one_second_is_refused(bad):
    saved = _mirachannel.chan_spin()
    with pytest.raises(ValueError):
        _mirachannel.set_chan_spin(bad)
    assert _mirachannel.chan_spin() == saved
