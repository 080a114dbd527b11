#!/usr/bin/python3
"""Measures guard refreshes of watchdog-sandbox against the local HTTPS test service.

    sudo WATCHDOG_SANDBOX=build/default/watchdog/watchdog-sandbox \
        /usr/bin/python3 tests/e2e/measure_guard.py [REFRESHES]

Runs the daemon from a bundle layout that trusts the test CA, with libfaketime at x60 so
that a refresh (due every 60 s) comes about once a second, and reports:
  - wall time of the first refresh (from "started" to guard.json in place), real seconds;
  - CPU time (user+system) per refresh over the following ones (idle ticks included);
  - RssAnon and VmHWM after the first refresh and after the last, to show no growth.
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Sandbox  # noqa: E402
from service_support import TestService, install_bundle, install_flush_tools  # noqa: E402

GUARD = "/Library/Application Support/Morrowfen/guard.json"


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    svc = TestService(tempfile.mkdtemp(prefix="watchdog-measure-service-"))
    sb = Sandbox()
    try:
        install_flush_tools(sb)
        os.environ["WATCHDOG_SANDBOX"] = install_bundle(sb, svc.ca_pem())
        sb.write_state("session.json", '{"token": "t"}')
        sb.write_state("device.json", '{"device_id": "d"}')
        guard = sb.path(GUARD)

        # First refresh, real time.
        with sb.start(env=svc.env()) as d:
            d.wait_for_line("started")
            t0 = time.monotonic()
            while not os.path.exists(guard):
                time.sleep(0.001)
            first = time.monotonic() - t0
        os.unlink(guard)

        with sb.start(env=svc.env(), faketime="+0 x60") as d:
            d.wait_for_line("started")
            while not os.path.exists(guard):
                d.collect(0.01)
            base_status, base_cpu = status(d.pid), cpu_seconds(d.pid)
            svc.reset()
            while len(svc.requests()) < n:
                d.collect(0.2)
            end_status, end_cpu = status(d.pid), cpu_seconds(d.pid)
            done = len(svc.requests())
        print(f"first refresh (real): {first * 1000:.1f} ms")
        print(f"refreshes measured: {done}; CPU per refresh: "
              f"{(end_cpu - base_cpu) / done * 1000:.2f} ms")
        for key in ("RssAnon", "VmHWM", "VmRSS"):
            print(f"{key}: after first refresh {base_status[key]}, after {done} more "
                  f"{end_status[key]}")
    finally:
        svc.stop()
        sb.close()


if __name__ == "__main__":
    main()
