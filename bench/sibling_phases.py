"""The sibling phases of run-fault-load: a MelviD restart under lookups,
and an Ostrel that floods its link with answers for jobs nobody asked
for. Both submit over the native socket with quild-client, whose request
carries its own rule set."""
import os, signal, subprocess, threading, time

from fault_load import build, work, melvid_socket, ostrel_socket, log_lines, count_matching, report

client = os.path.join(build, "frontends/native/quild-client")
deadline_ms = 8000


def _files(name, rule):
    rules, mail = os.path.join(work, name + ".rules"), os.path.join(work, name + ".eml")
    with open(rules, "w") as f:
        f.write(rule + "rule { action { pass {} } }\n")
    with open(mail, "w") as f:
        f.write(
            "Subject: sibling phase\r\n\r\nX5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\r\n"
        )
    return rules, mail


def _submit(rules, mail):
    start = time.monotonic()
    r = subprocess.run(
        [
            client,
            "--socket",
            os.path.join(work, "quild.sock"),
            "--rules",
            rules,
            "--message",
            mail,
            "--client-address",
            "192.0.2.1",
            "--scan-timeout",
            str(deadline_ms),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    verdict = next((line[9:] for line in r.stdout.splitlines() if line.startswith("verdict: ")), "unchecked")
    return start, time.monotonic() - start, verdict


def _load(rules, mail, seconds, events, workers=8):
    results, lock, stop = [], threading.Lock(), threading.Event()

    def worker():
        while not stop.is_set():
            outcome = _submit(rules, mail)
            with lock:
                results.append(outcome)

    threads = [threading.Thread(target=worker) for _ in range(workers)]
    for t in threads:
        t.start()
    start = time.monotonic()
    for at, action in events:
        time.sleep(max(0, start + at - time.monotonic()))
        action()
    time.sleep(max(0, start + seconds - time.monotonic()))
    stop.set()
    for t in threads:
        t.join()
    return results


def _melvid():
    lists = os.path.join(work, "melvid.lists")
    with open(lists, "w") as f:
        f.write("AD blocked\n  192.0.2.0/24\n")
    return subprocess.Popen(
        [os.path.join(build, "testing/melvid-standin"), "--socket", melvid_socket, "--lists", lists],
        stdout=subprocess.DEVNULL,
    )


def melvid_restart_phase(pid, base):
    print(
        "melvid restart: 8 native clients with a MelviD lookup each, MelviD killed after 2 s and started again "
        f"0.5 s later on the same path; lookup deadline {deadline_ms} ms",
        flush=True,
    )
    rules, mail = _files("melvid", 'rule { condition { src_ip_lookup: "AD@blocked" } action { reject {} } }\n')
    _, seen = log_lines()
    melvid = [_melvid()]
    time.sleep(0.3)
    marks = {}

    def kill():
        melvid[0].send_signal(signal.SIGKILL)
        melvid[0].wait()
        marks["killed"] = time.monotonic()

    def restart():
        melvid[0] = _melvid()
        marks["restarted"] = time.monotonic()

    results = _load(rules, mail, 8, [(2, kill), (2.5, restart)])
    melvid[0].terminate()
    melvid[0].wait()
    lines, _ = log_lines(seen)
    after = sorted((s, d, v) for s, d, v in results if s >= marks["restarted"])
    unchecked = [s for s, _, v in results if v != "reject"]
    first = next((s for s, _, v in after if v == "reject"), None)
    waited = [d for _, d, _ in results if d * 1000 >= deadline_ms]
    lat = sorted(d for _, d, _ in after)
    if os.environ.get("QD_FAULT_VERBOSE"):
        for s, d, v in sorted(results):
            if marks["killed"] - 0.2 <= s + d and s <= marks["restarted"] + 0.2:
                print(f"    start {(s - marks['killed']) * 1000:+.0f} ms, took {d * 1000:.0f} ms: {v}")
    span = (
        f" (started {(min(unchecked) - marks['killed']) * 1000:+.0f} to {(max(unchecked) - marks['killed']) * 1000:+.0f} ms from the kill)"
        if unchecked
        else ""
    )
    print(
        f"  {len(results)} lookups; unchecked {len(unchecked)}{span}; after the restart {len(after)}, rejected "
        f"{sum(v == 'reject' for _, _, v in after)}, first answered "
        f"{(first - marks['restarted']) * 1000 if first else float('nan'):.0f} ms after the restart, "
        f"p50 {lat[len(lat) // 2] * 1000 if lat else 0:.1f} ms, max {lat[-1] * 1000 if lat else 0:.1f} ms; "
        f"lookups that waited a deadline: {len(waited)}",
        flush=True,
    )
    print(f"  daemon lines: {count_matching(lines, 'MelviD client')} MelviD client, {len(lines)} in all", flush=True)
    report(pid, "melvid restart", base)
    return not waited and first is not None


def ostrel_stray_phase(pid, base):
    print(
        "ostrel stray: an Ostrel that floods its link with answers for unknown jobs, 8 native clients scanning "
        "for 10 s",
        flush=True,
    )
    rules, mail = _files(
        "ostrel", "rule { condition { threat_category_in_list { item: KE_KNOWN_VIRUS } } " "action { reject {} } }\n"
    )
    _, seen = log_lines()
    ostrel = subprocess.Popen(
        [os.path.join(build, "testing/ostrel-standin"), "--socket", ostrel_socket, "--stray-answers", "--quiet"],
        stdout=subprocess.DEVNULL,
    )
    time.sleep(0.3)
    with open(os.path.join(work, "daemon.err"), "rb") as f:
        f.seek(0, 2)
        size_before = f.tell()
    results = _load(rules, mail, 10, [])
    ostrel.terminate()
    ostrel.wait()
    lines, _ = log_lines(seen)
    size = os.path.getsize(os.path.join(work, "daemon.err")) - size_before
    verdicts = {}
    for _, _, v in results:
        verdicts[v] = verdicts.get(v, 0) + 1
    lat = sorted(d for _, d, _ in results)
    print(
        f"  {len(results)} scans, verdicts "
        + " ".join(f"{k}={v}" for k, v in sorted(verdicts.items()))
        + f"; p50 {lat[len(lat) // 2] * 1000 if lat else 0:.1f} ms, max {lat[-1] * 1000 if lat else 0:.1f} ms",
        flush=True,
    )
    ostrel_lines = [line for line in lines if "Ostrel" in line]
    print(
        f"  daemon lines in 10 s: {len(lines)}, {size} bytes; naming Ostrel: {len(ostrel_lines)} "
        f"({count_matching(lines, 'job not found')} stray-answer lines, the rest one threat line per message)",
        flush=True,
    )
    for line in ostrel_lines[:2] + ostrel_lines[-2:]:
        print(f"    {line}")
    report(pid, "ostrel stray", base)
    return len(ostrel_lines) <= 100 and verdicts.get("reject", 0) == len(results)
