#!/usr/bin/env python3
"""The plain Python rendering of the managed hosts section: the yardstick for render.

render() below is what one writes first in Python, with its own byte operations
(splitlines, strip, split, translate, a set of the names), to the same byte-for-byte
contract as domain_hosts::render. It is neither a strawman nor tuned.

    python3 bench/render_python.py build/ci/bench/bench_domain_hosts [OTHER_BENCH ...]
        [--rounds N]

Each benchmark program writes its inputs and render's outputs (--write-inputs): the three
files of the benchmark and the shapes of input a user can give it (BM_shape, see
bench/domain_hosts.cpp), each with its host list; every output must equal the Python
rendering byte for byte. Then, round after round, Python renders each of the three files
once and each program runs its render benchmarks once, so that the load of a busy machine
falls on both sides alike. Printed: the median CPU time of each side over the rounds and
how many times faster the program is; then each shape's median time in each program, how
many times the benign input of its size it costs, and how many times its own smaller size.
Several programs (an old and a new build, say) are measured in the same rounds.
"""

import argparse
import json
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time

BEGIN = b"# BEGIN MORROWFEN DOMAINS"
END = b"# END MORROWFEN DOMAINS"
SERVICE_DOMAIN = "morrowfen.com"
MAX_HOSTS = 20000
INVALID = "Invalid domain policy"
MALFORMED = "Malformed Morrowfen hosts section; leaving file unchanged"
CONFLICT = "A requested hostname has an existing user-owned hosts entry"

LABEL = re.compile(r"[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?")
HIGH_BYTES = bytes(range(0x80, 0x100))
# Benchmark of the program for each file the program writes.
FILES = {
    "plain": "BM_render",
    "with_section": "BM_render_with_section",
    "blocklist": "BM_render_blocklist",
}


class Error(Exception):
    pass


def valid_host(host):
    return (
        isinstance(host, str)
        and len(host) <= 253
        and "." in host
        and host == host.lower()
        and all(LABEL.fullmatch(label) for label in host.split("."))
        and not host.replace(".", "").isdigit()
        and host != SERVICE_DOMAIN
        and not host.endswith("." + SERVICE_DOMAIN)
    )


def render(content, hosts):
    if not all(isinstance(h, str) for h in hosts):
        raise Error(INVALID)
    names = sorted(set(hosts))
    if len(names) > MAX_HOSTS or not all(valid_host(n) for n in names):
        raise Error(INVALID)

    # bytes.splitlines ends lines at LF, CR LF and a lone CR only; strip and split take
    # the six ASCII whitespace bytes.
    lines = content.splitlines(keepends=True)
    begins, ends = [], []
    for i, line in enumerate(lines):
        text = line.strip()
        if text == BEGIN:
            begins.append(i)
        elif text == END:
            ends.append(i)
    if begins or ends:
        if not (len(begins) == 1 and len(ends) == 1 and begins[0] < ends[0]):
            raise Error(MALFORMED)
        user = lines[: begins[0]] + lines[ends[0] + 1 :]
    else:
        user = lines

    names = [n.encode("ascii") for n in names]
    wanted = set(names)
    if wanted:
        for line in user:
            words = line.split(b"#", 1)[0].split()
            for word in words[1:]:
                if word.translate(None, HIGH_BYTES).lower() in wanted:
                    raise Error(CONFLICT)

    base = b"".join(user)
    if not names:
        return base
    eol = b"\r\n" if b"\r\n" in content else b"\n"
    if base and not base.endswith(b"\n"):
        base += eol
    section = [BEGIN]
    for name in names:
        section += [b"0.0.0.0 " + name, b":: " + name]
    section.append(END)
    return base + eol.join(section) + eol


def python_seconds(content, policy_json):
    # A fresh host list each time, as the daemon gets it from the service: Python keeps a
    # string's hash once computed, which would spare later renders of the same list.
    hosts = json.loads(policy_json)
    start = time.process_time()
    render(content, hosts)
    return time.process_time() - start


def program_seconds(program):
    """One run of the program's render benchmarks: CPU seconds per render, by benchmark."""
    pattern = "^(" + "|".join(FILES.values()) + "|BM_shape/.*)$"
    out = subprocess.run(
        [program, "--benchmark_filter=" + pattern, "--benchmark_format=json"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    return {
        b["name"]: b["cpu_time"] * scale[b["time_unit"]]
        for b in json.loads(out)["benchmarks"]
    }


def read_inputs(d):
    """The inputs a program wrote: name -> (content, host list, its output)."""
    hosts = (d / "policy").read_text("ascii").splitlines()
    inputs = {f: ((d / (f + ".in")).read_bytes(), hosts, (d / (f + ".out")).read_bytes())
              for f in FILES}
    for policy in sorted((d / "shape").rglob("*.policy")):
        base = policy.with_suffix("")
        name = "BM_shape/" + str(base.relative_to(d / "shape"))
        inputs[name] = (base.with_suffix(".in").read_bytes(),
                        policy.read_text("ascii").splitlines(),
                        base.with_suffix(".out").read_bytes())
    return inputs


def print_shapes(programs, prog, rounds):
    """Each shape's median time beside the benign input of its size and its smaller size."""
    def order(name):  # BM_shape/FAMILY/SHAPE/SIZE, the benign shape first
        _, family, shape, size = name.split("/")
        return family, shape != "benign", shape, int(size)

    print(f"Shapes: CPU time per render, median of {rounds} rounds")
    for program, times in zip(programs, prog):
        med = {n: statistics.median(t) for n, t in times.items() if n.startswith("BM_shape/")}
        if med:
            print(f"  {program}")
        for name in sorted(med, key=order):
            _, family, shape, size = name.split("/")
            line = (f"    {family}/{shape}/{size}: {med[name] * 1e3:.2f} ms, "
                    f"x{med[name] / med[f'BM_shape/{family}/benign/{size}']:.1f} benign")
            smaller = [n for n in med if order(n)[:3] == order(name)[:3] and
                       order(n)[3] < int(size)]
            if smaller:
                below = max(smaller, key=order)
                line += f", x{med[name] / med[below]:.1f} its size {order(below)[3]}"
            print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("programs", nargs="+", help="bench_domain_hosts builds")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        inputs = None
        for k, program in enumerate(args.programs):
            d = pathlib.Path(tmp) / str(k)
            subprocess.run([program, "--write-inputs=" + str(d)], check=True)
            written = read_inputs(d)
            given = {name: (content, hosts) for name, (content, hosts, _) in written.items()}
            if inputs is None:
                inputs = given
            elif given != inputs:
                sys.exit(f"{program}: its inputs differ from {args.programs[0]}'s")
            for name, (content, hosts, out) in written.items():
                if render(content, hosts) != out:
                    sys.exit(f"{program}: render of {name} differs from the Python rendering")
    hosts = inputs[next(iter(FILES))][1]
    files = {f: inputs[f][0] for f in FILES}
    policy_json = json.dumps(hosts)
    print(f"outputs equal the Python rendering byte for byte ({len(inputs)} inputs, "
          f"{len(args.programs)} programs)")

    py = {f: [] for f in FILES}
    prog = [{} for _ in args.programs]
    for _ in range(args.rounds):
        for f, content in files.items():
            py[f].append(python_seconds(content, policy_json))
        for k, program in enumerate(args.programs):
            for name, seconds in program_seconds(program).items():
                prog[k].setdefault(name, []).append(seconds)

    print(f"CPU time per render, median of {args.rounds} rounds (min-max in brackets)")
    for f, content in files.items():
        p = statistics.median(py[f])
        print(f"{f} ({len(content):,} bytes): Python {p * 1e3:.0f} ms "
              f"[{min(py[f]) * 1e3:.0f}-{max(py[f]) * 1e3:.0f}]")
        for program, times in zip(args.programs, prog):
            t = times[FILES[f]]
            c = statistics.median(t)
            print(f"  {program}: {c * 1e3:.2f} ms "
                  f"[{min(t) * 1e3:.2f}-{max(t) * 1e3:.2f}], {p / c:.0f}x")
    print_shapes(args.programs, prog, args.rounds)


if __name__ == "__main__":
    main()
