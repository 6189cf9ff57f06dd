"""The README's strategy examples, run as a newcomer runs them: copied unchanged into a script in
a folder of their own, away from the checkout (scenarios/readme_examples.py holds the run and what
makes it sound)."""
import pytest

from helpers import script_module

readme_examples = script_module('readme_examples')

# The README's examples in its order, by the heading of the section each stands in.
EXAMPLES = ['A first strategy', 'Queries', 'Notices', 'Back-test']


def test_the_readme_has_its_four_strategies():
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
