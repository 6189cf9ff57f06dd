"""Where a back-test's row costs more beside N others: the sweep's child (bench_backtest_replay_py.py
--child, the fast pattern on the reference workload) run alone and then N at once, each child under
`perf record -e cpu-clock` from its 'ready' to its end; then, over each child's replay only (past
the construction's and before the report's page clearing), the CPU a row costs per symbol, alone
beside N at once (the mean of the N), biggest growth first.

perf has only software events on a virtual machine: cpu-clock gives where the time goes, not why
(cache misses are not counted). Arguments: [N (8)] [symbols shown (30)] [folder for perf data]
[file|null: each child's console text to a file of its own (the default) or to /dev/null]."""
import collections
import glob
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HZ = 2000


def written(f):
    """What a child wrote so far to `f`, a file it shares with this process, read without moving
    the offset it writes at (a seek between two of its writes would have it overwrite its text)."""
    return os.pread(f.fileno(), os.fstat(f.fileno()).st_size, 0)


def run(n, tag, folder, console='file'):
    """n children at once, each under perf: their rows/s. Each child's console text (its standard
    output) goes to a file of its own ('file'), or to /dev/null ('null', its figures then come on
    its standard error)."""
    argv = [sys.executable, os.path.join(HERE, 'bench_backtest_replay_py.py'), '--child', '--instruments', '20',
            '--rows', '50000', '--yard-rows', '0']
    outs = [tempfile.TemporaryFile() for _ in range(n)]
    if console == 'file':
        kids = [subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=o) for o in outs]
    else:
        kids = [subprocess.Popen(argv + ['--figures-stderr'], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=o) for o in outs]
    for o in outs:
        while b'\nready\n' not in b'\n' + written(o):
            time.sleep(0.05)
    perfs = [subprocess.Popen(['perf', 'record', '-q', '-e', 'cpu-clock', '-F', str(HZ), '-p', str(k.pid), '-o',
                               os.path.join(folder, '%s_%d.data' % (tag, i))],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for i, k in enumerate(kids)]
    time.sleep(0.5)  # perf attached
    for k in kids:
        k.stdin.write(b'go\n')
        k.stdin.flush()
    rates = []
    for k, o in zip(kids, outs):
        k.wait()
        rates.append(float(re.findall(rb'child rows/s: (\d+)', written(o))[-1]))
    for p in perfs:
        p.wait()
    return rates


def replay_window(path):
    """Samples per symbol over the replay: from the first quarter second holding a replay row's
    build and under 10% page clearing to the last holding a row's build; and its length in s."""
    out = subprocess.run(['perf', 'script', '-i', path, '-F', 'time,ip,sym,dso'], capture_output=True,
                         text=True).stdout
    rows = []
    for line in out.splitlines():
        p = line.split(None, 2)
        if len(p) < 3:
            continue
        rest = p[2]
        sym, _, dso = rest.rpartition(' (')
        rows.append((float(p[0].rstrip(':')), sym.strip(), dso.rstrip(')').split('/')[-1]))
    t0 = rows[0][0]
    bins = collections.defaultdict(lambda: [0, 0, 0])
    for t, s, _ in rows:
        b = bins[int((t - t0) * 4)]
        b[0] += 1
        b[1] += 'clear_page' in s
        b[2] += 'ReplayRows' in s
    start = min(k for k, b in bins.items() if b[2] and b[1] < 0.1 * b[0])
    end = max(k for k, b in bins.items() if b[2])
    c = collections.Counter(d[:12] + ' ' + s[:70] for t, s, d in rows if start < int((t - t0) * 4) < end)
    return c, (end - start - 1) / 4


def per_row(tag, folder, rate):
    """ns of CPU a row per symbol, the mean over the tag's children."""
    total, files = collections.Counter(), sorted(glob.glob(os.path.join(folder, tag + '_*.data')))
    for f in files:
        c, seconds = replay_window(f)
        for k, v in c.items():
            total[k] += v / seconds / HZ / rate * 1e9 / len(files)
    return total


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    shown = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    folder = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix='perf_sweep_')
    console = sys.argv[4] if len(sys.argv) > 4 else 'file'
    os.makedirs(folder, exist_ok=True)
    alone = run(1, 'alone', folder, console)[0]
    together = run(n, 'together', folder, console)
    mean = sum(together) / n
    a, b = per_row('alone', folder, alone), per_row('together', folder, mean)
    print('console to %s; alone %.0f rows/s, %d at once %s rows/s (mean %.0f; load %s); perf data in %s'
          % ('a file each' if console == 'file' else '/dev/null', alone, n, ' '.join('%.0f' % r for r in together), mean, ' '.join(open('/proc/loadavg').read().split()[:3]),
             folder))
    print('CPU a row over the replay: alone %.2f us, %d at once %.2f us' % (sum(a.values()) / 1e3, n, sum(b.values()) / 1e3))
    print('%9s %9s %9s  symbol (ns of CPU a row, biggest growth first)' % ('alone', 'together', 'growth'))
    for k in sorted(set(a) | set(b), key=lambda k: a.get(k, 0) - b.get(k, 0))[:shown]:
        print('%9.1f %9.1f %9.1f  %s' % (a.get(k, 0), b.get(k, 0), b.get(k, 0) - a.get(k, 0), k))


if __name__ == '__main__':
    main()
