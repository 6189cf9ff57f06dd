"""Demo: import futgate as a strategy script does, show its tables and probe a local front."""
import socket

import futgate


def main():
    print("broker presets:")
    for label, preset in futgate.BrokerID_Account.items():
        print(f"  {label}: broker {preset['BrokerID']}, "
              f"{len(preset['TradeFrontAddr'])} trade fronts, {len(preset['MdFrontAddr'])} md fronts")
    print("disconnect reasons:", futgate.disconnectedreason)
    print("request return codes:", futgate.error)
    print("hedge flags:", futgate.HedgeFlag)

    # A local listener stands in for a front; a closed port beside it is unreachable.
    with socket.socket() as listener, socket.socket() as closed:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        closed.bind(("127.0.0.1", 0))
        fronts = [f"tcp://127.0.0.1:{closed.getsockname()[1]}",
                  f"tcp://127.0.0.1:{listener.getsockname()[1]}"]
        addr, ms = futgate.select_fastest_front(fronts, timeout=1.0)
        print(f"fastest front: {addr} ({ms:.3f} ms)")


if __name__ == "__main__":
    main()
