"""Runs the README's examples as a newcomer runs them, N rounds, each example copied unchanged into a
script in a fresh folder away from the checkout and run there in a subprocess: a run is sound when
it exits 0 with nothing on its error output, no line says a request failed ("执行出错"), a live
example leaves its logs beside the script (flows/logs), and the queries example prints its order
all traded under its memo, found again by the memo, each trade leading back to the order, and the
position after the fill (the shipped world holds 3 long lots of rb2705 from earlier days and 2
short: 4, 1 of today, and 2 after the buy).
Prints one line per run; exits 1 when a run was not sound.

    scripts/dev-env.sh dev python3 scenarios/readme_examples.py --runs 10
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'README.md')

# What the queries example prints once the lines of the gateways' own console are left out.
QUERIES_LINES = re.compile(r"(?P<id>\d+_\d+_\d+) 0 1 queries\n\['(?P=id)'\]\n"
                           r'SHFE_\d+_\d+ \d+\.\d+ 1 True\n4 1 2\n\d+\.\d+\n')


def examples():
    """The README's indented code blocks that import futgate, each as (its name, its text): the
    name is the heading of the section it stands in."""
    with open(README, encoding='utf-8') as f:
        lines = f.read().splitlines()
    found, block, heading = [], [], ''
    for line in lines + ['.']:
        if line.startswith('    ') or (block and not line.strip()):
            block.append(line[4:])
            continue
        if block:
            text = '\n'.join(block).strip() + '\n'
            if 'import futgate' in text:
                found.append((heading, text))
            block = []
        if line.startswith('## '):
            heading = line[3:].strip()
    return found


def one_run(name, text):
    with tempfile.TemporaryDirectory() as folder:
        script = os.path.join(folder, 'strategy.py')
        with open(script, 'w', encoding='utf-8') as f:
            f.write(text)
        started = time.monotonic()
        r = subprocess.run([sys.executable, script], cwd=folder, capture_output=True, text=True, timeout=300)
        took = time.monotonic() - started
        if r.returncode != 0 or r.stderr:
            return False, 'exit %d: %s' % (r.returncode, r.stderr[-400:])
        if '执行出错' in r.stdout:
            return False, 'a request failed: %s' % r.stdout[-400:]
        live = 'SimFront' in text or 'TradeFrontAddr' in text
        if live and not os.path.isdir(os.path.join(folder, 'flows', 'logs')):
            return False, 'no flows/logs beside the script: %s' % sorted(os.listdir(folder))
        if name == 'Queries':
            shown = '\n'.join(ln for ln in r.stdout.splitlines()
                              if ln.strip() and not ln.startswith(('20', '初始化', '交易接口'))) + '\n'
            if not QUERIES_LINES.search(shown):
                return False, 'queries printed: %r' % shown[-400:]
        return True, '%.1f s' % took


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--runs', type=int, default=1)
    args = p.parse_args()
    found = examples()
    bad = total = 0
    for k in range(args.runs):
        for name, text in found:
            ok, line = one_run(name, text)
            print('run %d, %s: %s%s' % (k + 1, name, '' if ok else 'NOT SOUND: ', line), flush=True)
            bad += not ok
            total += 1
    print('%d of %d runs sound (%d examples)' % (total - bad, total, len(found)))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
