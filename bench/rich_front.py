"""Simulated fronts for the benchmarks: the shipped world with the front's query and packet limits
set for the run, started on loopback."""
import json
import os

from stratafold import simfront as sim


def front_on(tmp, limits, edit=None, **options):
    """Writes the shipped world into folder `tmp` with the front's `limits` (QryFreq, FTDPkgFreq),
    changed by `edit(world)` first where given, and starts a front on it (tick_ms=0: quotes move
    only when pushed; `options` go to SimFront); the started SimFront."""
    with open(sim.default_data_file(), encoding='utf-8') as f:
        w = json.load(f)
    w['front'].update(limits)
    if edit:
        edit(w)
    world = os.path.join(tmp, 'world.json')
    with open(world, 'w', encoding='utf-8') as f:
        json.dump(w, f, ensure_ascii=False)
    front = sim.SimFront(world, tick_ms=0, **options)
    front.start()
    return front


def start(tmp):
    """The order benchmarks' front: query and packet limits wide open and funds for every order of
    a run."""
    def funded(w):
        w['account']['PreBalance'] = 1e12
    return front_on(tmp, {'QryFreq': 1000000, 'FTDPkgFreq': 1000000}, funded)
