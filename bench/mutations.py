#!/usr/bin/env python3
"""The mutation benchmark: faults this project fixed (and plausible new ones) put back into a
scratch copy of the driver one at a time, each judged by what finds it: the swarm (the first
failing seed and the fraction of seeds that fail, by crash, verifier or ledger), the race
detector (the driver's suite and a swarm slice under it) and the driver's own test suite. Prints
a Markdown table (the README carries it).

  bench/mutations.py [--seeds 300] [--race-seeds 100] [--jobs 2] [--only NAME,...] [--scratch DIR]

The scratch copy is a git worktree of HEAD; the mutated file is restored after each mutation.
"""
import argparse, os, re, shutil, subprocess, sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The debug ring's drain loop, whose lock the mutation below takes away (acquire and release both).
DRAIN = ("    uint8_t b = CardReadByteDirect(a, DebugByteWord(q, r), r & 1);\n"
         "    r = static_cast<uint16_t>((r + 1) % size);\n"
         "    DebugHostRing[DebugHostWriteIndex] = b;\n"
         "    DebugHostWriteIndex = static_cast<uint16_t>((DebugHostWriteIndex + 1) % DEBUG_HOST_RING_SIZE);\n")

# name, file, text as it stands, text put back, what the fault is
MUTATIONS = [
    ("count-outside-lock", "driver/datapath/transmit.cpp",
     "  TxCountFailures(a, p, status);\n  bool in_bank = CardUnlockForNdis(a);",
     "  bool in_bank = CardUnlockForNdis(a);\n  if (status != NDIS_STATUS_SUCCESS) a->XmitErrorCount++;",
     "XmitErrorCount bumped after AdapterLock is dropped (a lost update)"),
    ("dpc-flag-check-then-act", "driver/datapath/isr.cpp",
     "  NdisDprAcquireSpinLock(&a->AdapterLock);\n  if (a->DpcActive) {\n    NdisDprReleaseSpinLock(&a->AdapterLock);\n    return;\n  }",
     "  if (a->DpcActive) return;\n  NdisDprAcquireSpinLock(&a->AdapterLock);",
     "the deferred handler's active flag tested before the lock and not again under it"),
    ("completion-under-lock", "driver/datapath/transmit.cpp",
     "  bool in_bank = CardUnlockForNdis(a);\n  TxCompleteChain(a, p, status);\n  CardRelockAfterNdis(a, in_bank);",
     "  TxCompleteChain(a, p, status);",
     "a send completion made with AdapterLock held and the window entered"),
    ("chain-counted-once", "driver/datapath/transmit.cpp",
     "for (NDIS_PACKET* p = chain; p != nullptr; p = *TxLink(p)) a->XmitErrorCount++;",
     "if (chain != nullptr) a->XmitErrorCount++;",
     "a failed chain of packets counted as one error"),
    ("halt-ignores-block-users", "driver/miniport/halt.cpp",
     "bool users_gone = PrivWaitForUsers(a);", "bool users_gone = true;",
     "halt frees the adapter while a utility's call is inside the interface block"),
    ("halt-keeps-lock", "driver/miniport/halt.cpp",
     "  NdisFreeSpinLock(&a->AdapterLock);\n  NdisFreeMemory(a, sizeof(ADAPTER_RECORD), 0);",
     "  NdisFreeMemory(a, sizeof(ADAPTER_RECORD), 0);",
     "halt frees the adapter record and never frees AdapterLock"),
    ("queue-read-before-drop", "driver/datapath/transmit.cpp",
     "    if (p != nullptr) {\n      TxCompleteHead(a, p, NDIS_STATUS_SUCCESS);\n      a->XmitOkCount++;\n    }\n    if (a->SendQueueHead != nullptr) {",
     "    bool more = a->SendQueueHead != nullptr;\n    if (p != nullptr) {\n      TxCompleteHead(a, p, NDIS_STATUS_SUCCESS);\n      a->XmitOkCount++;\n    }\n    if (more) {",
     "the send queue read before the lock drop around the completion instead of after it"),
    ("window-left-entered", "driver/card/window.cpp",
     "  if (in_bank) CardLeaveHiBank(a);\n  NdisDprReleaseSpinLock(&a->AdapterLock);",
     "  NdisDprReleaseSpinLock(&a->AdapterLock);",
     "the card window left entered across the drop of AdapterLock"),
    ("halt-second-cancel", "driver/miniport/halt.cpp",
     "bool timer_settled = HaltRetryTimer(a);", "bool timer_settled = true;",
     "halt's last cancel of the retry timer removed: the timer outlives the adapter"),
    ("debug-ring-adapter-lock", "driver/diag/carddebug.cpp",
     "  NdisAcquireSpinLock(&DriverLock);\n  while (r != w) {\n" + DRAIN + "  }\n  NdisReleaseSpinLock(&DriverLock);",
     "  while (r != w) {\n" + DRAIN + "  }",
     "the driver's debug ring drained under the adapter's lock only (two adapters at once)"),
    ("management-records-unlocked", "driver/hostif/hostif.cpp",
     "  NdisAcquireSpinLock(&DriverLock);\n  uint16_t s = HiMibGetHeld(a, record);\n  NdisReleaseSpinLock(&DriverLock);",
     "  uint16_t s = HiMibGetHeld(a, record);",
     "the driver's management records used under the adapter's lock only (two adapters at once)"),
    ("timer-outlives-halt", "driver/miniport/halt.cpp",
     "    if (!owed) return true;", "    if (!owed || true) return true;",
     "halt frees the records while a fired retry-timer routine is still to run"),
    ("retry-timer-not-noted", "driver/datapath/isr.cpp",
     "  a->RetryTimerArmed = 0;\n  a->RetryTimerRunning = 1;", "  a->RetryTimerRunning = 1;",
     "the timer routine never says it started: halt waits out its bound and keeps the records"),
]


def run(cmd, cwd, timeout=None):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout)


def judge_swarm(out):
    """The failing seeds of a swarm report and what failed them: a crash, a hang, the verifier, or
    the ledger and end state."""
    failed, how = [], set()
    for block in re.split(r"(?m)^(?=seed \d+ FAILED)", out):
        m = re.match(r"seed (\d+) FAILED \((.*)\)", block)
        if not m:
            continue
        failed.append(int(m.group(1)))
        head = m.group(2)
        if head.startswith("crashed"):
            how.add("crash")
        elif head.startswith("hung"):
            how.add("hang")
        elif "verifier:" in block:
            how.add("verifier")
        else:
            how.add("ledger")
    return failed, sorted(how)


def judge_race(out):
    """What the race detector's build said: the races it reported (by the function of the first
    access) and the accesses against a field's lock key (by field and function)."""
    found = set(re.findall(r"SUMMARY: ThreadSanitizer: data race \S+ in (\S+?)\(", out))
    for field, fn in re.findall(r"lock key: [\w-]+\.([\w.]+) \(\w\) \w+ without [^,]*, in (?:\(anonymous namespace\)::)?([\w:~]+)", out):
        found.add("lock key %s in %s" % (field, fn))
    return sorted(found)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, default=300)
    ap.add_argument("--race-seeds", type=int, default=100)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--only", default="")
    ap.add_argument("--scratch", default="/tmp/wavhop-mutants")
    a = ap.parse_args()
    only = set(filter(None, a.only.split(",")))
    scratch = a.scratch
    if not os.path.isdir(os.path.join(scratch, ".git")) and not os.path.isfile(os.path.join(scratch, ".git")):
        shutil.rmtree(scratch, ignore_errors=True)
        subprocess.run(["git", "worktree", "add", "--detach", scratch, "HEAD"], cwd=ROOT, check=True)
    else:
        # A worktree left by an earlier run is brought to this HEAD.
        head = subprocess.run(["git", "rev-parse", "HEAD"], cwd=ROOT, check=True, capture_output=True, text=True).stdout.strip()
        subprocess.run(["git", "checkout", "-q", "--detach", "--force", head], cwd=scratch, check=True)
    build = os.path.join(scratch, "build")
    subprocess.run(["cmake", "-S", scratch, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   check=True, capture_output=True)
    race = os.path.join(scratch, "build-race")
    subprocess.run(["cmake", "-S", scratch, "-B", race, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DWAVHOP_RACE_DETECTOR=ON", "-DWAVHOP_BENCH=OFF", "-DCMAKE_C_COMPILER=clang",
                    "-DCMAKE_CXX_COMPILER=clang++"], check=True, capture_output=True)
    # Tests that fail unmutated (none, when the suite is sound) are not counted against a mutation.
    subprocess.run(["cmake", "--build", build, "--target", "driver_tests"], cwd=scratch, check=True, capture_output=True)
    base = run([os.path.join(build, "tests/driver_tests"), "--gtest_brief=1"], scratch, timeout=1800)
    baseline = set(re.findall(r"^\[  FAILED  \] (\S+\.\S+)", base.stdout, re.M))
    if baseline:
        print("unmutated, these driver tests fail (not counted below): " + ", ".join(sorted(baseline)), file=sys.stderr)
    print("| mutation | what it puts back | swarm (%d seeds): first failing seed, failing, by "
          "| race detector (driver suite, %d seeds) | driver tests failing |" % (a.seeds, a.race_seeds))
    print("|---|---|---|---|---|")
    for name, path, was, now, what in MUTATIONS:
        if only and name not in only:
            continue
        f = os.path.join(scratch, path)
        text = open(f).read()
        if was not in text:
            print("| %s | %s | stale: the code it mutates is gone | |" % (name, what))
            continue
        open(f, "w").write(text.replace(was, now, 1))
        try:
            b = run(["cmake", "--build", build, "--target", "wavhop", "driver_tests"], scratch)
            if b.returncode != 0:
                print("| %s | %s | does not build | |" % (name, what))
                continue
            s = run([os.path.join(build, "tools/wavhop"), "swarm", "--seeds", str(a.seeds), "--jobs", str(a.jobs),
                     "--seed-timeout", "120"], scratch)
            failed, how = judge_swarm(s.stdout)
            swarm = ("seed %d, %d/%d, %s" % (min(failed), len(failed), a.seeds, "+".join(how))) if failed else "not found"
            t = run([os.path.join(build, "tests/driver_tests"), "--gtest_brief=1"], scratch, timeout=1800)
            failing = len(set(re.findall(r"^\[  FAILED  \] (\S+\.\S+)", t.stdout, re.M)) - baseline)
            # A suite that dies mid-run prints no summary: the test it died in is named.
            if re.search(r"^\[==========\] \d+ tests? from .* ran", t.stdout, re.M):
                tests = str(failing)
            else:
                died = re.findall(r"^\[ RUN      \] (\S+)", t.stdout, re.M)
                tests = "crashed in " + (died[-1] if died else "its start")
            detector = "does not build"
            if run(["cmake", "--build", race, "--target", "wavhop", "driver_tests"], scratch).returncode == 0:
                rt = run(["ctest", "--output-on-failure", "-j", str(a.jobs), "-L", "driver_tests"], race, timeout=3600)
                rs = run([os.path.join(race, "tools/wavhop"), "swarm", "--seeds", str(a.race_seeds), "--jobs",
                          str(a.jobs), "--seed-timeout", "300"], scratch)
                in_tests, in_swarm = judge_race(rt.stdout + rt.stderr), judge_race(rs.stdout + rs.stderr)
                seeds, _ = judge_swarm(rs.stdout)
                found = []
                if in_tests:
                    found.append("suite: " + ", ".join(in_tests))
                if in_swarm:
                    found.append("swarm seed %d: %s" % (min(seeds), ", ".join(in_swarm)) if seeds else
                                 "swarm: " + ", ".join(in_swarm))
                detector = "; ".join(found) if found else "no race"
            print("| %s | %s | %s | %s | %s |" % (name, what, swarm, detector, tests))
            sys.stdout.flush()
        finally:
            open(f, "w").write(text)


if __name__ == "__main__":
    main()
