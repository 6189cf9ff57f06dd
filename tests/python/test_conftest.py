"""The shared hooks of the Python tests: a failing test shows the end of each daily log under its
tmp_path (its traders' flow folders), and a passing one shows nothing of them."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# A test that writes a gateway's daily log of 100 lines under its tmp_path, then passes or fails.
BOOKS_TEST = textwrap.dedent('''
    import pytest

    @pytest.mark.parametrize('fails', [False, True], ids=['passes', 'fails'])
    def test_books(tmp_path, fails):
        folder = tmp_path / 'trader' / 'logs' / '9999' / '100001'
        folder.mkdir(parents=True)
        (folder / '2026-12-14.txt').write_text(''.join('line %d\\n' % n for n in range(1, 101)), encoding='utf-8')
        (folder / 'PositionTest.json').write_text('{}', encoding='utf-8')
        assert not fails, 'the books differ'
''')


def test_a_failing_test_shows_the_tail_of_its_traders_daily_logs(tmp_path):
    shutil.copy(os.path.join(HERE, 'conftest.py'), str(tmp_path / 'conftest.py'))
    (tmp_path / 'test_books.py').write_text(BOOKS_TEST, encoding='utf-8')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get('PYTHONPATH', '')]))
    run = subprocess.run([sys.executable, '-m', 'pytest', '-q', '-p', 'no:cacheprovider', 'test_books.py'],
                         cwd=str(tmp_path), capture_output=True, text=True, timeout=120, env=env)
    out = run.stdout
    assert run.returncode == 1, out + run.stderr
    assert '1 failed, 1 passed' in out, out
    section = out.index('daily log, last 60 lines: trader/logs/9999/100001/2026-12-14.txt')
    assert out.index('the books differ') < section
    tail = out[section:].splitlines()
    # The last 60 of the 100 lines, once: the failing test's own log only.
    assert [line for line in tail if line.startswith('line ')] == ['line %d' % n for n in range(41, 101)], out
    assert out.count('daily log, last') == 1, out
