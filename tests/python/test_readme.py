"""The README's strategy examples, run as a newcomer runs them: copied unchanged into a script in
a folder of their own, away from the checkout."""
import os
import re
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def examples():
    """The README's indented code blocks that import futgate, each as its text."""
    with open(os.path.join(REPO, 'README.md'), encoding='utf-8') as f:
        lines = f.read().splitlines()
    blocks, block = [], []
    for line in lines + ['.']:
        if line.startswith('    ') or (block and not line.strip()):
            block.append(line[4:])
        elif block:
            blocks.append('\n'.join(block).strip() + '\n')
            block = []
    return [b for b in blocks if 'import futgate' in b]


# The README's examples in its order, and whether each runs against a live front.
EXAMPLES = [('first strategy', True), ('queries', True), ('channels', True), ('back-test', False)]

# The queries example's lines, as the shipped world answers them: its order all traded under its
# memo, get_symbol_order finding that order by the memo, each trade of the order leading back to
# it, then the position's long lots (three of them held from earlier days) and short lots.
QUERIES_LINES = (r'(?P<id>\d+_\d+_\d+) 0 1 queries\n'
                 r"\['(?P=id)'\]\n"
                 r'SHFE_\d+_\d+ \d+\.\d+ 1 True\n'
                 r'4 1 2\n'
                 r'\d+\.\d+\n')


def test_the_readme_has_its_four_strategies():
    assert len(examples()) == len(EXAMPLES)


# Each runs to its end and exits 0, with nothing on its error output, and no line says a request
# failed: a close() soon after a fill printed "...:执行出错,数据丢失" for the query it ended.
@pytest.mark.parametrize('n', range(len(EXAMPLES)), ids=[name for name, _ in EXAMPLES])
def test_a_readme_example_runs_unchanged_from_another_folder(tmp_path, n):
    script = tmp_path / 'strategy.py'
    script.write_text(examples()[n], encoding='utf-8')
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ''
    assert '执行出错' not in done.stdout, done.stdout
    if EXAMPLES[n][0] == 'queries':
        shown = '\n'.join(line for line in done.stdout.splitlines()
                          if not line.startswith(('20', '初始化', '交易接口')) and line.strip()) + '\n'
        assert re.search(QUERIES_LINES, shown), done.stdout[-3000:]
    if EXAMPLES[n][1]:  # the live examples give flowfile: their logs lie beside the script, not in the package
        assert (tmp_path / 'flows' / 'logs').is_dir(), sorted(os.listdir(tmp_path))
