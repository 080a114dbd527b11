"""Checks the hosted-runner workflows as far as can be done without GitHub: each parses as
YAML, has a trigger and jobs, and every job names a runner and steps that either use an
action or run a command.
    check_workflow.py SOURCE_DIR
"""
import glob
import sys

import yaml

source = sys.argv[1]
paths = sorted(glob.glob(f"{source}/.github/workflows/*.yml"))
failures = []
if not paths:
    failures.append("no workflow")
macos_jobs = 0
for path in paths:
    with open(path) as f:
        doc = yaml.safe_load(f)
    # YAML 1.1 reads the bare key `on` as true.
    if not isinstance(doc, dict) or not (doc.get("on") or doc.get(True)):
        failures.append(f"{path}: no trigger")
        continue
    jobs = doc.get("jobs")
    if not isinstance(jobs, dict) or not jobs:
        failures.append(f"{path}: no jobs")
        continue
    for name, job in jobs.items():
        runner = job.get("runs-on") if isinstance(job, dict) else None
        steps = job.get("steps") if isinstance(job, dict) else None
        if not isinstance(runner, str) or not runner:
            failures.append(f"{path}: job {name} has no runs-on")
        elif runner.startswith("macos"):
            macos_jobs += 1
        if not isinstance(steps, list) or not steps:
            failures.append(f"{path}: job {name} has no steps")
            continue
        for i, step in enumerate(steps):
            if not isinstance(step, dict) or (("uses" in step) == ("run" in step)):
                failures.append(f"{path}: job {name} step {i} needs exactly one of uses/run")
if paths and macos_jobs == 0:
    failures.append("no job on a macOS runner")
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
