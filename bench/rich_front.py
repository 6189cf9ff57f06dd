"""A simulated front for the order benchmarks: the shipped world with its query and packet limits
wide open and funds for every order of a run, started on loopback."""
import json
import os

from stratafold import simfront as sim


def start(tmp):
    """Writes the world into folder `tmp` and starts a front on it (tick_ms=0: quotes move only
    when pushed); the started SimFront."""
    with open(sim.default_data_file(), encoding='utf-8') as f:
        w = json.load(f)
    w['front'].update({'QryFreq': 1000000, 'FTDPkgFreq': 1000000})
    w['account']['PreBalance'] = 1e12  # funds for every order of the run
    world = os.path.join(tmp, 'world.json')
    with open(world, 'w', encoding='utf-8') as f:
        json.dump(w, f, ensure_ascii=False)
    front = sim.SimFront(world, tick_ms=0)
    front.start()
    return front
