"""The README's strategy examples, run as a newcomer runs them: copied unchanged into a script in
a folder of their own, away from the checkout (scenarios/readme_examples.py holds the run and what
makes it sound), and the paths the README and the docs pages name."""
import glob
import os
import re

import pytest

from helpers import script_module

readme_examples = script_module('readme_examples')

# The README's examples in its order, by the heading of the section each stands in.
EXAMPLES = ['A first strategy', 'A front in another process', 'Queries', 'Notices', 'Back-test']


def test_the_readme_has_its_five_strategies():
    assert [name for name, _ in readme_examples.examples()] == EXAMPLES


# Each runs to its end and exits 0, with nothing on its error output, and no line says a request
# failed: a close() soon after a fill printed "...:执行出错,数据丢失" for the query it ended. The
# live examples give flowfile: their logs lie beside the script, not in the package. The queries
# example prints its order all traded under its memo, found again by the memo, each trade leading
# back to it, then the position's long lots (three of them held from earlier days, one of today)
# and short lots.
@pytest.mark.parametrize('n', range(len(EXAMPLES)), ids=EXAMPLES)
def test_a_readme_example_runs_unchanged_from_another_folder(n):
    name, text = readme_examples.examples()[n]
    assert name == EXAMPLES[n]
    ok, said = readme_examples.one_run(name, text)
    assert ok, said


# ------------------------------------------------------------------ the paths the pages name

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
# The pages a reader of the checkout is sent to.
PAGES = ['README.md', 'docs/internals.md', 'docs/developing.md']
# The folders of the checkout a page names paths in (build/ and .venv are made, not checked in),
# and where each lies: the package's own files are under python/.
FOLDERS = {name: name for name in ('scripts', 'scenarios', 'src', 'tests', 'bench', 'examples', 'data',
                                   'docs', 'python', 'bindings', '.ci')}
FOLDERS['stratafold'] = 'python/stratafold'
PATH = re.compile(r'(?<![\w./-])(%s)/([\w.*/-]*)' % '|'.join(re.escape(f) for f in FOLDERS))
LINK = re.compile(r'\]\(([^)#\s]+)\)')


def named_paths(page, text):
    """The checkout paths a page's text names, relative to the checkout: a path under one of the
    checked-in folders (a glob where it holds *), and a link's target (relative to the page)."""
    found = set()
    for folder, rest in PATH.findall(text):
        found.add(os.path.join(FOLDERS[folder], rest.rstrip('./')))
    for target in LINK.findall(text):
        found.add(os.path.normpath(os.path.join(os.path.dirname(page), target)))
    return found


def read(page):
    with open(os.path.join(ROOT, page), encoding='utf-8') as f:
        return f.read()


def test_the_path_reader_finds_what_a_page_names():
    text = ('Run `scripts/dev-env.sh dev python3 scenarios/paced_login.py --runs 5`, see '
            '[docs/internals.md](docs/internals.md) and `bench/*.py`; `stratafold/settings.json` '
            'holds the codes, `build/NAME/bench/bench_*` is made, /dev/null and tcp://127.0.0.1:P are '
            'no paths; read `data/backtest/sample/README.md`.')
    assert named_paths('README.md', text) == {
        'scripts/dev-env.sh', 'scenarios/paced_login.py', 'docs/internals.md', 'bench/*.py',
        'python/stratafold/settings.json', 'data/backtest/sample/README.md'}
    assert named_paths('docs/developing.md', '[the README](../README.md)') == {'README.md'}


@pytest.mark.parametrize('page', PAGES)
def test_every_path_a_page_names_is_in_the_checkout(page):
    missing = sorted(p for p in named_paths(page, read(page)) if not glob.glob(os.path.join(ROOT, p)))
    assert missing == [], missing


def test_the_developer_page_names_every_scenario_script_and_no_other():
    text = read('docs/developing.md')
    named = set(re.findall(r'`(?:scenarios/)?(\w+\.py)\b', text))
    scripts = {os.path.basename(p) for p in glob.glob(os.path.join(ROOT, 'scenarios', '*.py'))}
    assert sorted(scripts - named) == [] and sorted(named - scripts) == []
