"""The back-test replay to a Python strategy on the reference workload (bench/backtest_workload.py:
20 instruments x 50,000 rows in the sample's 48-column format, interleaved stamps, fixed seed),
beside the plain-Python rendering of the same design (bench/backtest_yardstick.py) measured in the
same run; then the same replay once more in a child process pinned to one CPU (as a one-CPU
container or CI runner is), its rate printed beside this run's with the ratio.

Two patterns of strategy, run one after the other on the same workload. The README's fast one:
one Python thread takes every notice (each quote notice, then the position, account, order and
trade notices and the answers waiting on the other channels) and sends one lot (through Reqqueue,
alternately a buy to open at the ask and a sell at the bid closing that lot, with 'CloseToday' on
SHFE and INE, where every lot opened in a back-test stays today's lot) on every 1,000th quote of
an instrument. Every order is to fill: a run in which the trader refused one, or whose lots at the
end are not those its orders leave (one lot of an instrument after an odd number of orders, none
after an even one), prints what went wrong and exits with status 1, in a child too. The
two-thread one: the strategy thread takes every quote notice and sends the same orders; a second
thread takes the position, account, order and trade notices and the answers. The trader's own
quote channel is a ThreadChan, as a strategy's would be. Each row is replayed once the strategy has
come back for its next quote notice.

Prints rows/s, peak RSS (the process's high-water mark, ru_maxrss), the frames' own size (polars
estimated_size()) and the goal's bound (1.5x the frames plus 150 MB), and the yardstick's rows/s
over the first YARD_ROWS rows of the same workload with the ratio.

Then the sweep a trader runs for a parameter search: the fast pattern in one child process alone,
then in N child processes at once (N = the CPUs this process may use, or --sweep N), each one's
rows/s beside the alone figure of the same run (with the share of a CPU each child's process used
over its replay: below 100% it waited for a CPU), and the fast pattern pinned to one CPU beside its
alone figure on every CPU (a child each). Beside the sweep, what the machine itself allows, measured
in the same run: a plain CPU-bound Python loop in one child alone, then in N at once just before
and just after each round of the N back-tests, each one's rate as a share of the alone one (the
host's other work comes and goes within a minute); and a plain writer of a replay's console text
(a million 37-byte lines to a file of its own, holding a back-test's memory) alone and N at once,
in ns a line. Each
sweep child's console text goes to an unlinked temporary file of the parent's (tempfile, so /tmp's
filesystem), as `python strategy.py > run.log` would; a second sweep sends it to /dev/null.

Arguments: --instruments N, --rows N (per instrument), --aligned (all instruments quote at the
same instants), --yard-rows N (0 skips the yardstick), --no-orders, --no-one-cpu (skips the
pinned runs), --pattern one|two|both (the strategy's threads; the pinned run and the yardstick
ratio use the two-thread one, as before), --sweep N (0 skips the sweep), --sweep-rounds R (R
rounds of the N at once, each between two of the loop's, then a line on the rounds where the loop
itself met the goal), --sweep-only."""
import argparse
import os
import re
import resource
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

PINNED = '--pinned-child'
CHILD = '--child'  # a child of the sweep: the fast pattern alone, its rows/s printed
LOOP_CHILD = '--loop-child'  # a child of the machine's yardstick: a plain Python loop, its rate printed
LOOP_TURNS = 20_000_000
if __name__ == '__main__' and PINNED in sys.argv:
    # Before futgate loads: the channels read the process's CPUs once, as their library loads.
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

import backtest_workload  # noqa: E402
import backtest_yardstick  # noqa: E402
import futgate  # noqa: E402
from stratafold import mirachannel  # noqa: E402
from stratafold.backtest import BackTest  # noqa: E402

EVERY = 1000


def plain_loop(turns):
    """A plain CPU-bound Python loop (arithmetic and a small dict, nothing to wait for): its turns/s."""
    d = {}
    s = 0
    t = time.perf_counter()
    for i in range(turns):
        s += i % 7
        d[i & 1023] = s
    return turns / (time.perf_counter() - t)


if __name__ == '__main__' and LOOP_CHILD in sys.argv:
    # Ready at once; the parent starts every loop together.
    print('ready', flush=True)
    sys.stdin.readline()
    print('child rows/s: %.0f' % plain_loop(LOOP_TURNS), flush=True)
    sys.exit(0)

WRITE_CHILD = '--write-child'  # a child of the console yardstick: a plain writer of a replay's console text
WRITE_LINES = 1_000_000  # a progress line a step: 37 bytes each, 37 MB in all
WRITE_HELD_MB = 900  # what a sweep child holds while it replays (its peak resident size)


def plain_writer(out):
    """Writes a million 37-byte lines to `out` in 10,000-line writes (what the replay flushes in
    its 50 ms at 200k rows/s), holding WRITE_HELD_MB of memory written once before, as a back-test
    holds its frames and cells: the first touch of the file's page-cache pages then takes memory
    the process did not free just before. Returns ns of wall time a line."""
    held = bytearray(WRITE_HELD_MB << 20)  # noqa: F841 (held, not read)
    chunk = '\r回测行情发送进度:12.34%\r'.encode() * 10_000
    print('ready', flush=True, file=sys.stderr)
    sys.stdin.readline()
    t = time.perf_counter()
    for _ in range(WRITE_LINES // 10_000):
        view = memoryview(chunk)
        while view:
            view = view[os.write(out, view):]
    return (time.perf_counter() - t) * 1e9 / WRITE_LINES


if __name__ == '__main__' and WRITE_CHILD in sys.argv:
    # The text goes to standard output (a file of the parent's), the figure to standard error.
    print('child rows/s: %.1f' % plain_writer(sys.stdout.fileno()), flush=True, file=sys.stderr)
    sys.exit(0)


def rss_mb():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1]) / 1024
    return 0.0


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


# Exchanges whose closes name the day of the lot: a lot opened in a back-test is today's to the end.
CLOSE_TODAY = {'SHFE', 'INE'}


def order_of(q, n):
    """The n-th order of an instrument: odd ones buy to open, even ones sell to close the lot the
    one before bought."""
    buy = n % 2 == 1
    close = 'CloseToday' if q['ExchangeID'] in CLOSE_TODAY else 'Close'
    return {'reqfuncname': 'insert_order', 'ReqID': n, 'InstrumentID': q['InstrumentID'],
            'ExchangeID': q['ExchangeID'], 'LimitPrice': q['AskPrice1'] if buy else q['BidPrice1'], 'Volume': 1,
            'Direction': 'Buy' if buy else 'Sell', 'Offset': 'Open' if buy else close, 'HedgeFlag': '1',
            '_signal_quote': q}


def refusal(answer):
    """The text of an answer that refused its order (a text in place of the order record); None for
    any other answer."""
    if isinstance(answer, dict):
        for k, v in answer.items():
            if k != 'return' and isinstance(v, str):
                return v.split(',报单参数:')[0]
    return None


def lots_off(trader, per):
    """Each instrument whose long lots at the end differ from what its orders leave: one after an
    odd number of orders, none after an even one."""
    out = []
    for iid, k in sorted(per.items()):
        want, have = (k // EVERY) % 2, trader.get_position(iid)['pos_long']
        if have != want:
            out.append('%s: %s lots held after %d orders, not %d' % (iid, have, k // EVERY, want))
    return out


def fail_unless_filled(r, where):
    """Exits with status 1, saying why, when a run's orders did not all fill as sent."""
    if r['refused'] or r['lots_off']:
        print('%s: %d of %d orders refused (%s); %s' % (where, len(r['refused']), r['orders'],
                                                      '; '.join(r['refused'][:3]) or 'none',
                                                      '; '.join(r['lots_off'][:5]) or 'lots as sent'),
              file=sys.stderr, flush=True)
        sys.exit(1)


def order_on_every_nth(q, per, req):
    """Puts an order on every EVERY-th quote of an instrument (counted in `per`); 1 if it did."""
    iid = q['InstrumentID']
    k = per.get(iid, 0) + 1
    per[iid] = k
    if k % EVERY:
        return 0
    req.put(order_of(q, k // EVERY))
    return 1


def run_one_thread(work, folder, orders=True):
    """The README's fast pattern: one thread takes every notice of every channel."""
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    built = time.perf_counter()
    bt = BackTest(symbol_infos=work['symbol_infos'], balance=work['balance'], data_dfs=work['data_dfs'],
                  start_datetime=work['start_datetime'], end_datetime=work['end_datetime'], result_file=folder)
    notify = {k: mirachannel.ThreadChan() for k in ('ans_queue', 'rtn_queue', 'quote_queue')}
    req, quotes_in = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    start = time.perf_counter()
    trader = futgate.TraderBackTestApi('', '', '', bt, Reqqueue=req, Notify=notify, quote_queue=quotes_in,
                                       flowfile=folder)
    constructed = time.perf_counter()
    constructed_faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    cpu = time.process_time()
    quote, rtn, ans = notify['quote_queue'], notify['rtn_queue'], notify['ans_queue']
    per, refused = {}, []
    taken = sent = other = 0
    while True:
        item = quote.get()
        if 'backtestfinished' in item:
            break
        taken += 1
        while not rtn.empty():  # this row's position and account, the last order's fill
            rtn.get_nowait()
            other += 1
        while not ans.empty():
            text = refusal(ans.get_nowait())
            if text:
                refused.append(text)
        if orders:
            sent += order_on_every_nth(item['quote'], per, req)
    seconds = time.perf_counter() - constructed
    cpu_share = (time.process_time() - cpu) / seconds  # every thread of the process
    replay_faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - constructed_faults
    trader.testquote.join(120)
    while not ans.empty():  # the last orders' answers: each is in before the end notice
        text = refusal(ans.get_nowait())
        if text:
            refused.append(text)
    off = lots_off(trader, per)
    trader.close()
    return {'taken': taken, 'seconds': seconds, 'construct': constructed - start, 'other': other, 'orders': sent,
            'cpu_share': cpu_share, 'build': constructed - built, 'build_faults': constructed_faults - faults,
            'replay_faults': replay_faults, 'refused': refused, 'lots_off': off}


def run_futgate(work, folder, orders=True, hold=False):
    bt = BackTest(symbol_infos=work['symbol_infos'], balance=work['balance'], data_dfs=work['data_dfs'],
                  start_datetime=work['start_datetime'], end_datetime=work['end_datetime'], result_file=folder)
    notify = {k: mirachannel.ThreadChan() for k in ('ans_queue', 'rtn_queue', 'quote_queue')}
    req, quotes_in = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    rss_built = rss_mb()
    counts = {'other': 0, 'orders': 0}
    refused = []

    def others():
        rtn, ans = notify['rtn_queue'], notify['ans_queue']
        n = 0
        if hold:  # every notice stays in the channel until the replay ended
            ended.wait()
            counts['held'] = rtn.qsize() if hasattr(rtn, 'qsize') else None
            counts['rss_held'] = rss_mb()
            counted.set()
            t = time.perf_counter()
            for _ in range(counts['held']):
                rtn.get_nowait()
            n = counts['held']
            counts['drain_us'] = (time.perf_counter() - t) * 1e6 / max(n, 1)
        while True:
            item = rtn.get()
            if item == 'exception':
                break
            n += 1
            if n % 1000 == 0:  # the answers to the orders, now and then: few, and small
                while not ans.empty():
                    text = refusal(ans.get_nowait())
                    if text:
                        refused.append(text)
        counts['other'] = n

    ended, counted = threading.Event(), threading.Event()
    drain = threading.Thread(target=others)
    drain.start()
    start = time.perf_counter()
    trader = futgate.TraderBackTestApi('', '', '', bt, Reqqueue=req, Notify=notify, quote_queue=quotes_in,
                                       flowfile=folder)
    constructed = time.perf_counter()
    rss_start = rss_mb()
    quote = notify['quote_queue']
    per = {}
    taken = sent = 0
    while True:
        item = quote.get()
        if 'backtestfinished' in item:
            break
        taken += 1
        if orders:
            sent += order_on_every_nth(item['quote'], per, req)
    seconds = time.perf_counter() - constructed
    trader.testquote.join(120)
    rss_end = rss_mb()
    ended.set()
    if hold:
        counted.wait()  # the drain counted the held notices before the stop token goes in
    notify['rtn_queue'].put('exception')
    drain.join()
    while not notify['ans_queue'].empty():  # the answers the drain left: each is in before the end notice
        text = refusal(notify['ans_queue'].get_nowait())
        if text:
            refused.append(text)
    off = lots_off(trader, per)
    trader.close()
    counts['orders'] = sent
    return {'drain_us': counts.get('drain_us'), 'held': counts.get('held'), 'rss_held': counts.get('rss_held'), 'rss_end': rss_end,
            'rss_start': rss_start, 'taken': taken, 'seconds': seconds, 'construct': constructed - start, 'rss_built': rss_built,
            'other': counts['other'], 'orders': sent, 'refused': refused, 'lots_off': off}


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--instruments', type=int, default=20)
    p.add_argument('--rows', type=int, default=50_000)
    p.add_argument('--aligned', action='store_true')
    p.add_argument('--yard-rows', type=int, default=20_000)
    p.add_argument('--no-orders', action='store_true')
    p.add_argument('--no-one-cpu', action='store_true', help='no second run pinned to one CPU')
    p.add_argument(PINNED, action='store_true', help=argparse.SUPPRESS)
    p.add_argument(CHILD, action='store_true', help=argparse.SUPPRESS)
    p.add_argument('--figures-stderr', action='store_true', help=argparse.SUPPRESS)
    p.add_argument('--sweep', type=int, default=len(os.sched_getaffinity(0)),
                   help='back-tests at once in the sweep (0: no sweep)')
    p.add_argument('--sweep-only', action='store_true', help='only the sweep and the pinned fast pattern')
    p.add_argument('--sweep-rounds', type=int, default=1,
                   help='rounds of the N at once, each between two rounds of the machine yardstick')
    p.add_argument('--pattern', choices=('one', 'two', 'both'), default='both')
    p.add_argument('--hold', action='store_true',
                   help='the second thread takes nothing until the replay ended: prints the resident '
                        'growth per position or account notice held in its channel')
    a = p.parse_args()
    if a.sweep_only:
        sweep(a)
        return
    work = backtest_workload.build(a.instruments, a.rows, aligned=a.aligned)
    if a.child:
        # Ready once the workload is built: the parent starts every child's replay at once. With
        # --figures-stderr the child's own lines go to standard error, its standard output (the
        # replay's console text) wherever the parent sends it.
        figures = sys.stderr if a.figures_stderr else sys.stdout
        print('ready', flush=True, file=figures)
        sys.stdin.readline()
        with tempfile.TemporaryDirectory() as folder:
            one = run_one_thread(work, folder, orders=not a.no_orders)
        fail_unless_filled(one, 'sweep child')
        print('child cpu share: %.3f' % one['cpu_share'], flush=True, file=figures)
        print('child construction: %.3f s, %d page faults; replay: %d page faults'
              % (one['build'], one['build_faults'], one['replay_faults']), flush=True, file=figures)
        print('child rows/s: %.0f' % (a.instruments * a.rows / one['seconds']), flush=True, file=figures)
        return
    frames_mb = sum(f.estimated_size() for f in work['data_dfs']) / 2**20
    rows = a.instruments * a.rows
    rss_frames = rss_mb()
    one = None
    if a.pattern in ('one', 'both') and not a.pinned_child:
        with tempfile.TemporaryDirectory() as folder:
            one = run_one_thread(work, folder, orders=not a.no_orders)
        fail_unless_filled(one, 'one thread')
        print('replay, Python strategy on one thread, the README\'s fast pattern (%d quote notices, %d orders '
              'sent, %d other notices taken): %.0f rows/s (%.2f s)  goal >= 200000'
              % (one['taken'], one['orders'], one['other'], rows / one['seconds'], one['seconds']), flush=True)
        if a.pattern == 'one':
            return
    with tempfile.TemporaryDirectory() as folder:
        r = run_futgate(work, folder, orders=not a.no_orders, hold=a.hold)
        fail_unless_filled(r, 'pinned child' if a.pinned_child else 'two threads')
        peak = peak_mb()
        yard = None
        if a.yard_rows:
            yard = backtest_yardstick.run_design(work, a.yard_rows, EVERY)
    ours = rows / r['seconds']
    if a.pinned_child:
        print('pinned rows/s: %.0f' % ours)
        return
    print('workload: %d instruments x %d rows, %s stamps, frames %.0f MB (estimated_size), rss with the frames '
          '%.0f MB' % (a.instruments, a.rows, 'aligned' if a.aligned else 'interleaved', frames_mb, rss_frames))
    print('replay, Python strategy on two threads (%d quote notices, %d orders sent, %d other notices taken): '
          '%.0f rows/s (%.2f s; construction %.2f s)  goal >= 250000' % (r['taken'], r['orders'], r['other'], ours,
                                                              r['seconds'], r['construct']))
    print('peak rss %.0f MB; bound 1.5 x frames + 150 MB = %.0f MB' % (peak, 1.5 * frames_mb + 150))
    if a.hold:
        print('held in the rtn channel at the end: %s notices; resident growth over the replay %.0f MB -> %.2f KB '
              'a notice  goal <= 1.5 KB' % (r['held'], r['rss_end'] - r['rss_start'],
                                            (r['rss_end'] - r['rss_start']) * 1024 / max(r['held'] or 1, 1)))
        print('taking a held notice from Python (get_nowait, one thread): %.2f us' % r['drain_us'])
    if yard:
        theirs = yard['rows'] / yard['seconds']
        print('yardstick, plain-Python rendering of the same design (first %d rows): %.0f rows/s -> %.1fx  '
              'goal >= 50x' % (yard['rows'], theirs, ours / theirs))
    if not a.no_one_cpu:
        one = pinned_rate(a)
        print('the same replay pinned to one CPU (a child process): %.0f rows/s beside %.0f rows/s on every CPU '
              '(%d) -> %.2fx  goal >= 0.5x' % (one, ours, len(os.sched_getaffinity(0)), one / ours))
    if a.sweep:
        sweep(a)


def child_argv(a):
    argv = [sys.executable, os.path.abspath(__file__), CHILD, '--instruments', str(a.instruments),
            '--rows', str(a.rows), '--yard-rows', '0']
    return argv + ['--aligned'] * a.aligned + ['--no-orders'] * a.no_orders


def written(f):
    """What a child has written so far to `f`, a file it shares with this process. Read without
    moving the file's offset: the child writes at that same offset, and a seek of ours between two
    of its writes (print writes a line and its line end apart) would have it overwrite its own text."""
    return os.pread(f.fileno(), os.fstat(f.fileno()).st_size, 0)


def children_rates(a, n, cpus=None, loop=False, shares=None, console=True, builds=None, writer=False):
    """The fast pattern's rows/s in each of n child processes started together (each pinned to
    `cpus` when given): every child builds its workload, then all replay at once. With `loop`, the
    plain Python loop's turns/s instead. `shares` (a list) gets each child's CPU share, `builds`
    each child's (construction seconds, its page faults, the replay's page faults). Without
    `console`, each child's console text (the replay's progress lines) goes to /dev/null and its
    figures come on its standard error. With `writer`, the plain console writer's ns a line
    instead (its text to a file of its own)."""
    def pin():
        if cpus is not None:
            os.sched_setaffinity(0, cpus)
    argv = [sys.executable, os.path.abspath(__file__), LOOP_CHILD] if loop else child_argv(a)
    # Each child's output goes to a file of its own, read once it ended: a pipe left unread while
    # the others run would hold up its console text, and with it its end notice.
    outs = [tempfile.TemporaryFile() for _ in range(n)]
    texts = []
    if writer:
        texts = [tempfile.TemporaryFile() for _ in range(n)]
        argv = [sys.executable, os.path.abspath(__file__), WRITE_CHILD]
        kids = [subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=t, stderr=out) for t, out in zip(texts, outs)]
    elif console:
        kids = [subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out, preexec_fn=pin) for out in outs]
    else:
        kids = [subprocess.Popen(argv + ['--figures-stderr'], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=out, preexec_fn=pin) for out in outs]
    try:
        for k, out in zip(kids, outs):
            # Ready once its workload is built (after the import's banner, or first on its own).
            while b'\nready\n' not in b'\n' + written(out):
                if k.poll() is not None:
                    raise RuntimeError('a sweep child failed to build its workload')
                time.sleep(0.05)
        for k in kids:
            k.stdin.write(b'go\n')
            k.stdin.flush()
        rates = []
        for k, out in zip(kids, outs):
            k.wait(timeout=1800)
            if k.returncode != 0:
                raise RuntimeError('a sweep child failed (exit status %d)' % k.returncode)
            text = written(out).decode(errors='replace')  # the progress lines may split a character
            rates.append(float(re.findall(r'child rows/s: ([\d.]+)', text)[-1]))
            if shares is not None:
                shares.extend(float(x) for x in re.findall(r'child cpu share: ([\d.]+)', text)[-1:])
            if builds is not None:
                builds.extend((float(s), int(f), int(r)) for s, f, r in re.findall(
                    r'child construction: ([\d.]+) s, (\d+) page faults; replay: (\d+) page faults', text)[-1:])
        return rates
    finally:
        for k in kids:
            if k.poll() is None:
                k.kill()
        for out in outs + texts:
            out.close()


def sweep(a):
    """N back-tests at once beside one alone, and one pinned to a CPU beside one on every CPU: the
    fast pattern, each in a child process of its own, alone figures measured in the same run. Each
    round of the N at once sits between two rounds of the machine's own yardstick, a plain Python
    loop in N processes at once: the host's other work comes and goes within a minute, and a round
    whose loop lost as much as the back-tests did says the machine, not the replay, took the time."""
    n = a.sweep or len(os.sched_getaffinity(0))
    loop_alone = children_rates(a, 1, loop=True)[0]
    # Each: (the slowest child's share of alone, the slowest loop's share around the round).
    rounds = [sweep_round(a, n, k, loop_alone) for k in range(1, a.sweep_rounds + 1)]
    if len(rounds) > 1:
        held = [r for r in rounds if r[1] >= 0.85]
        print('sweep over %d rounds: the slowest child each round %s x alone; in the %d rounds where the machine\'s '
              'own loop met the same bar (each >= 0.85x alone, before and after), %d met the goal'
              % (len(rounds), ' '.join('%.2f' % r[0] for r in rounds), len(held), sum(r[0] >= 0.85 for r in held)))
    # What the machine itself makes of that text: a plain writer of the same bytes to a file, in
    # processes holding a back-test's memory. Where the N at once take several times their alone
    # figure, the text's fresh page-cache pages are what costs (on a virtual machine that hands
    # back the memory its guest freed, each one is backed anew on its first touch).
    write_alone = children_rates(a, 1, writer=True)[0]
    writes = children_rates(a, n, writer=True)
    print('machine yardstick for the console text, a plain writer of a million 37-byte lines to a file of its own '
          '(10,000 lines a write, holding %d MB) in %d processes at once: ns a line each %.1f-%.1f (mean %.1f; '
          'alone %.1f)' % (WRITE_HELD_MB, n, min(writes), max(writes), sum(writes) / n, write_alone))
    # The same sweep with each child's console text discarded: the replay writes a progress line
    # a step (about 37 bytes; 37 MB for a million steps), which a file takes into fresh page-cache
    # pages; the difference to the sweep above is what that text costs beside the others.
    quiet_alone = children_rates(a, 1, console=False)[0]
    quiet = children_rates(a, n, console=False)
    quiet_after = children_rates(a, 1, console=False)[0]
    quiet_base = (quiet_alone + quiet_after) / 2
    print('sweep with each child\'s console text to /dev/null (its standard output; the same fast pattern): rows/s '
          'each %s; alone %.0f before, %.0f after -> each %.2f-%.2fx alone (mean %.2fx), summed %.0f'
          % (' '.join('%.0f' % r for r in quiet), quiet_alone, quiet_after, min(quiet) / quiet_base,
             max(quiet) / quiet_base, sum(quiet) / len(quiet) / quiet_base, sum(quiet)))
    if not a.no_one_cpu:
        cpu = {min(os.sched_getaffinity(0))}
        every = children_rates(a, 1)[0]
        pinned = children_rates(a, 1, cpus=cpu)[0]
        print('the fast pattern pinned to one CPU (a child process): %.0f rows/s beside %.0f rows/s on every CPU '
              '-> %.2fx  goal >= 0.9x' % (pinned, every, pinned / every))


def sweep_round(a, n, round_no, loop_alone):
    """One round of the N at once between two rounds of the machine's loop, printed: returns the
    slowest child's share of alone and the slowest loop's share of its alone rate."""
    alone_shares, shares, alone_builds, builds = [], [], [], []
    loop_before = [r / loop_alone for r in children_rates(a, n, loop=True)]
    alone = children_rates(a, 1, shares=alone_shares, builds=alone_builds)[0]
    together = children_rates(a, n, shares=shares, builds=builds)
    alone_after = children_rates(a, 1, shares=alone_shares, builds=alone_builds)[0]
    loop_after = [r / loop_alone for r in children_rates(a, n, loop=True)]
    base = (alone + alone_after) / 2
    print('sweep%s, the fast pattern in %d processes at once on %d CPUs: rows/s each %s; alone %.0f before, %.0f '
          'after -> each %.2f-%.2fx alone (mean %.2fx), summed %.0f  goal each >= 0.85x'
          % (' round %d of %d' % (round_no, a.sweep_rounds) if a.sweep_rounds > 1 else '',
             n, len(os.sched_getaffinity(0)), ' '.join('%.0f' % r for r in together), alone, alone_after,
             min(together) / base, max(together) / base, sum(together) / len(together) / base, sum(together)))
    if len(shares) == len(together) and len(alone_shares) == 2:
        # Rows per second of CPU the process used: below the alone figure, a row itself cost more
        # beside the others (shared caches and memory); the rest of a shortfall is time spent
        # waiting for a CPU, which the machine's other work takes.
        per_cpu = [r / c for r, c in zip(together, shares)]
        per_cpu_alone = (alone / alone_shares[0] + alone_after / alone_shares[1]) / 2
        print('  each used %.0f-%.0f%% of a CPU (alone %.0f%%, %.0f%%); rows per CPU-second each %.2f-%.2fx alone '
              '(mean %.2fx)' % (100 * min(shares), 100 * max(shares), 100 * alone_shares[0], 100 * alone_shares[1],
                                min(per_cpu) / per_cpu_alone, max(per_cpu) / per_cpu_alone,
                                sum(per_cpu) / len(per_cpu) / per_cpu_alone))
    print('  machine yardstick around the round, a plain CPU-bound Python loop in %d processes at once: turns/s '
          'each %.2f-%.2fx alone before it (mean %.2fx), %.2f-%.2fx after it (mean %.2fx; alone %.0f)'
          % (n, min(loop_before), max(loop_before), sum(loop_before) / n, min(loop_after), max(loop_after),
             sum(loop_after) / n, loop_alone))
    if len(builds) == len(together) and len(alone_builds) == 2:
        # Memory a process touches for the first time costs a page fault and a cleared page, and
        # on a virtual machine the host's backing of it too, which N processes faulting at once
        # wait for in turn: the construction copies the frames' cells of fixed width (the caller's
        # buffers may be written after BackTest() returns), the replay keeps each order's records.
        print('  construction (BackTest() and the trader) each %.2f-%.2f s, %d-%d page faults (alone %.2f s, '
              '%.2f s; %d page faults); page faults over the replay each %d-%d (alone %d, %d)'
              % (min(b[0] for b in builds), max(b[0] for b in builds), min(b[1] for b in builds),
                 max(b[1] for b in builds), alone_builds[0][0], alone_builds[1][0], alone_builds[0][1],
                 min(b[2] for b in builds), max(b[2] for b in builds), alone_builds[0][2], alone_builds[1][2]))
    return min(together) / base, min(loop_before + loop_after)


def pinned_rate(a):
    """Rows/s of the same workload replayed in a child process pinned to one CPU."""
    argv = [sys.executable, os.path.abspath(__file__), PINNED, '--instruments', str(a.instruments),
            '--rows', str(a.rows), '--yard-rows', '0']
    argv += ['--aligned'] * a.aligned + ['--no-orders'] * a.no_orders
    done = subprocess.run(argv, capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        raise RuntimeError('the pinned run failed (exit status %d): %s' % (done.returncode, done.stderr[-2000:]))
    return float([line for line in done.stdout.splitlines() if line.startswith('pinned rows/s: ')][-1].split()[-1])


if __name__ == '__main__':
    main()
