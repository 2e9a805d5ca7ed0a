#!/usr/bin/env python3
"""Weeks of stand-alone production in minutes: the real program binary against corvex-sim.

Four simulated units on pseudo-terminals take a new chip every few milliseconds in stand-alone
mode; the program runs in batch mode on their ports (download, then stand-alone) and counts, logs
and records every result as an operator's station would. The script watches the production logs
the program writes every 2,000 results and reads the program's own figures from /proc and the
disk at fixed result counts (20,000, 100,000, 500,000 and the last, 1,000,000 by default: about
two weeks of four-channel production at one chip per five seconds per channel):

  - bytes on disk per result: the production logs, the message-log spool and the production
    records (the SQLite file with its write-ahead log), each and in all;
  - resident memory;
  - host CPU (user + system, every thread) per result and results per second, over the stretch
    that ends at the mark;
  - at the end, the number and size of the production logs, the 10 ms timer's ticks per 10 ms of
    wall time during the flood (from the program's corvex.host.timer trace), on average and in the
    worst second, and the goals: bytes per result within 10 % and CPU per result within 20 % from
    100,000 to the last mark, resident memory within 40 MB.

With --serve-clients N the program also runs its station service (--serve on a free port of
127.0.0.1) with N clients on its event stream (in a process of their own, reading every event),
and with --prometheus a real Prometheus scrapes its /metrics every second; run once with and once
without to see what the service costs; the clients also note how long after its time a result
reached them at most. The timer trace also gives the longest gap between two ticks (the longest
the event loop was held, lengthened by whatever else the machine runs) and the most CPU time the
window's thread used between two ticks (its own work only). At the end the CPU per result of the
last stretch is split by thread: the window's, the service's and the others.

Everything runs in a temporary folder that is the program's start-up directory and its HOME
and XDG folders, so nothing lands in the user's files; it is removed at the end (--keep keeps
it). Usage:

  bench/standalone_flood.py [--build build] [--results 1000000] [--interval-ms 5] [--keep]
                            [--serve-clients N] [--prometheus] [--compare ROUNDS]
                            [-- more program options]

With --compare ROUNDS it runs the flood ROUNDS times without and ROUNDS times with the service
(50 clients unless --serve-clients says otherwise, and Prometheus), alternately, and compares the
medians: the CPU per result with against without, and the longest stall of the event loop (the
longest gap between two ticks beyond the timer's 10 ms) with the service.
"""

import argparse
import datetime
import os
import re
import multiprocessing
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

RESULTS_PER_LOG = 2000
# The figures per result are taken from here on, once the program has settled.
FIRST_MARK = 20000
# The goals are compared from here to the last mark.
GOAL_MARK = 100000
MARKS = (FIRST_MARK, GOAL_MARK, 500000)
BYTES_GOAL = 0.10
CPU_GOAL = 0.20
# With --compare: what the service may add to the CPU per result, and the longest the window's
# event loop may be held beyond its 10 ms timer.
SERVICE_CPU_GOAL = 0.25
STALL_GOAL_MS = 5
TIMER_MS = 10
MEMORY_GOAL_MB = 40.0
TICK_RE = re.compile(r"corvex\.host\.timer: (\d+) ticks in (\d+) ms(?:, longest gap (\d+) ms)?"
                     r"(?:, most CPU between ticks (\d+) us)?")
# The service's thread, by the name it gives itself.
SERVICE_THREAD = "corvex-service"
# The time of an event-stream result (its data's "time":"2024-05-01T08:30:00.250Z"; a channel
# event's last result may be older than the event).
EVENT_TIME_RE = re.compile(
    rb'event: result\ndata: [^\n]*"time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})Z"')


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    # utime and stime are fields 14 and 15 of the whole line; the text after ")" starts at 3.
    return (int(fields[11]) + int(fields[12])) / ticks


def thread_cpu_seconds(pid):
    """CPU seconds of the window's (main) thread, the service's thread and the other threads."""
    ticks = os.sysconf("SC_CLK_TCK")
    split = {"main": 0.0, "service": 0.0, "other": 0.0}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                head, tail = f.read().rsplit(")", 1)
        except FileNotFoundError:
            continue  # a thread that ended meanwhile
        fields = tail.split()
        name = head.split("(", 1)[1]
        part = ("main" if int(tid) == pid else "service" if name == SERVICE_THREAD else "other")
        split[part] += (int(fields[11]) + int(fields[12])) / ticks
    return split


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def production_logs(folder):
    return sorted(
        name for name in os.listdir(folder) if name.startswith("RuzUDi_") and name.endswith(".log")
    )


def folder_bytes(folder, accept=lambda name: True):
    total = 0
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return 0
    for name in names:
        if not accept(name):
            continue
        try:
            total += os.stat(os.path.join(folder, name)).st_size
        except FileNotFoundError:
            pass  # a temporary file that went meanwhile
    return total


def disk_bytes(work, env):
    """Bytes of the logs (start-up folder), the spool and the records, as the files stand."""
    logs = folder_bytes(work, lambda n: n.startswith(("RuzUDi_", "TRS_")))
    spool = folder_bytes(os.path.join(env["XDG_CACHE_HOME"], "corvex-programmer", "message-spool"))
    records = folder_bytes(os.path.join(env["XDG_DATA_HOME"], "corvex-programmer"),
                           lambda n: n.startswith("records.sqlite"))
    return {"logs": logs, "spool": spool, "records": records}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def event_clients(port, count, received, latest):
    """Holds count event streams open and reads everything; counts the events in received, and
    keeps in latest the longest time in ms from a result's time to its arrival at a client (the
    first result of each piece read, the one that waited longest)."""
    selector = selectors.DefaultSelector()
    pending = count
    while pending:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=1)
        except OSError:
            time.sleep(0.1)
            continue
        s.sendall(b"GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n")
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)
        pending -= 1
    while True:
        for key, _ in selector.select(timeout=1):
            try:
                data = key.fileobj.recv(1 << 16)
            except BlockingIOError:
                continue
            if not data:
                selector.unregister(key.fileobj)
                continue
            with received.get_lock():
                received.value += data.count(b"\nevent: result\n")
            match = EVENT_TIME_RE.search(data)
            if match:
                sent = datetime.datetime.fromisoformat(match.group(1).decode()).replace(
                    tzinfo=datetime.timezone.utc)
                late_ms = (time.time() - sent.timestamp()) * 1000
                with latest.get_lock():
                    latest.value = max(latest.value, late_ms)


def start_prometheus(work, port):
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
                f"  - job_name: station\n    static_configs:\n      - targets: ['127.0.0.1:{port}']\n")
    return subprocess.Popen(
        ["prometheus", f"--config.file={config}",
         f"--storage.tsdb.path={os.path.join(work, 'tsdb')}",
         f"--web.listen-address=127.0.0.1:{free_port()}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(process):
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--results", type=int, default=1000000)
    parser.add_argument("--interval-ms", type=int, default=5)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--serve-clients", type=int, default=0,
                        help="run the station service with this many event-stream clients")
    parser.add_argument("--prometheus", action="store_true",
                        help="with --serve-clients: a real Prometheus scrapes every second")
    parser.add_argument("program_args", nargs="*",
                        help="more options for the program, after --, e.g. -- --records off")
    parser.add_argument("--compare", type=int, default=0, metavar="ROUNDS",
                        help="run the flood ROUNDS times without and with the service "
                             "(--serve-clients, 50 unless given, and --prometheus), alternately, "
                             "and compare the medians")
    args = parser.parse_args()
    if args.results <= FIRST_MARK:
        parser.error(f"--results must be more than {FIRST_MARK}: the figures run from the "
                     f"{FIRST_MARK}th result to the last")
    if args.compare:
        compare(root, args)
    else:
        flood(root, args, args.serve_clients, args.prometheus)


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def compare(root, args):
    """Alternate runs without and with the service; the machine's own swings from run to run
    (the window's thread alone varies by a fifth here) are why one pair proves little."""
    clients = args.serve_clients or 50
    runs = {"without": [], "with": []}
    for round_number in range(1, args.compare + 1):
        for label, serve in (("without", 0), ("with", clients)):
            print(f"--- round {round_number} of {args.compare}, {label} the service", flush=True)
            runs[label].append(flood(root, args, serve, serve > 0))
    print()
    print(f"{'run':>14} {'CPU us/res':>11} {'window':>8} {'service':>8} {'others':>7} "
          f"{'stall ms':>9} {'window ms':>10} {'late ms':>8}")
    for label in ("without", "with"):
        for number, run in enumerate(runs[label], 1):
            late = f"{run['late_ms']:.0f}" if run["late_ms"] is not None else "-"
            print(f"{label + ' ' + str(number):>14} {run['cpu']:>11.1f} {run['window']:>8.1f} "
                  f"{run['service']:>8.1f} {run['other']:>7.1f} "
                  f"{'-' if run['stall_ms'] is None else run['stall_ms']:>9} "
                  f"{run['window_ms']:>10.1f} {late:>8}")
    base = median(r["cpu"] for r in runs["without"])
    served = median(r["cpu"] for r in runs["with"])
    rise = served / base - 1
    stalls = [r["stall_ms"] for r in runs["with"]]
    stall = None if None in stalls else max(stalls)
    print(f"median CPU per result: without {base:.1f} us, with {served:.1f} us: {rise * 100:+.1f} % "
          f"(goal under {SERVICE_CPU_GOAL * 100:.0f} %: "
          f"{'met' if rise < SERVICE_CPU_GOAL else 'MISSED'})")
    print(f"median service thread: {median(r['service'] for r in runs['with']):.1f} us per result; "
          f"median window thread without {median(r['window'] for r in runs['without']):.1f}, "
          f"with {median(r['window'] for r in runs['with']):.1f}")
    stall_text = "no trace of the timer in every run" if stall is None else (
        f"{stall} ms beyond the timer's interval")
    stall_met = stall is not None and stall <= STALL_GOAL_MS
    print(f"longest stall with the service: {stall_text} "
          f"(goal at most {STALL_GOAL_MS} ms: {'met' if stall_met else 'MISSED'}); "
          f"the window's own CPU between two ticks at most "
          f"{max(r['window_ms'] for r in runs['with']):.1f} ms")


def flood(root, args, serve_clients, with_prometheus):
    """One flood; prints its figures and returns those of its last stretch."""
    build = os.path.abspath(args.build)
    programmer = os.path.join(build, "src/app/corvex-programmer")
    sim_binary = os.path.join(build, "src/sim/corvex-sim")
    image = os.path.join(root, "examples/demo.hex")
    marks = sorted({m for m in MARKS + (args.results,) if m <= args.results})

    work = tempfile.mkdtemp(prefix="corvex-flood-")
    home = os.path.join(work, "home")
    env = dict(os.environ)
    env.update(
        HOME=home,
        XDG_CACHE_HOME=os.path.join(home, ".cache"),
        XDG_CONFIG_HOME=os.path.join(home, ".config"),
        XDG_DATA_HOME=os.path.join(home, ".local/share"),
        XDG_RUNTIME_DIR=os.path.join(home, "runtime"),
        QT_QPA_PLATFORM="offscreen",
        QT_LOGGING_RULES="corvex.host.timer.debug=true",
    )
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)

    sim = subprocess.Popen(
        [sim_binary, "--timing", "instant", "--standalone-interval-ms", str(args.interval_ms), "4"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True,
    )
    host = None
    clients = None
    prometheus = None
    received = multiprocessing.Value("q", 0)
    latest = multiprocessing.Value("d", 0.0)
    try:
        ports = [sim.stdout.readline().strip() for _ in range(4)]
        if not all(ports):
            sys.exit("corvex-sim did not start")
        command = [programmer]
        for port in ports:
            command += ["--port", port]
        command += ["--load", image, "--run", "download", "--run", "standalone",
                    "--run", "wait=1000000", "--quit"] + args.program_args
        serve_port = free_port()
        if serve_clients:
            command += ["--serve", f"127.0.0.1:{serve_port}"]
        err_path = os.path.join(work, "stderr.txt")
        with open(err_path, "w") as err:
            host = subprocess.Popen(command, cwd=work, env=env, stdout=subprocess.DEVNULL,
                                    stderr=err)
        print("program:", " ".join(command), flush=True)
        if serve_clients:
            clients = multiprocessing.Process(
                target=event_clients, args=(serve_port, serve_clients, received, latest),
                daemon=True)
            clients.start()
            if with_prometheus:
                prometheus = start_prometheus(work, serve_port)

        samples = {}
        started = time.monotonic()
        while len(samples) < len(marks):
            if host.poll() is not None:
                sys.exit(f"the program ended early with {host.returncode}")
            if sim.poll() is not None:
                sys.exit(f"corvex-sim ended early with {sim.returncode}")
            results = len(production_logs(work)) * RESULTS_PER_LOG
            for mark in marks:
                if mark not in samples and results >= mark:
                    now = time.monotonic()
                    samples[mark] = {"time": now, "cpu": cpu_seconds(host.pid),
                                     "threads": thread_cpu_seconds(host.pid),
                                     "rss": rss_mb(host.pid), "disk": disk_bytes(work, env),
                                     "load": os.getloadavg()[0]}
                    print(f"  {mark:>7} results after {now - started:7.1f} s: "
                          f"RSS {samples[mark]['rss']:8.1f} MB, "
                          f"load {samples[mark]['load']:.1f}", flush=True)
            time.sleep(0.05)
        end_time = time.monotonic()
        stop(host)
        stop(sim)

        first, last = marks[0], marks[-1]
        t0 = samples[first]["time"]
        logs = production_logs(work)
        sizes = [os.path.getsize(os.path.join(work, name)) for name in logs]

        # Timer reports from the first mark to the end: the flood in full swing.
        rates = []
        flood_reports = max(0, int(end_time - t0) - 1)
        with open(err_path) as err:
            reports = [TICK_RE.search(line) for line in err]
        reports = [(int(m.group(1)), int(m.group(2)), int(m.group(3) or 0), int(m.group(4) or 0))
                   for m in reports if m]
        during = reports[-flood_reports:] if flood_reports else []
        for ticks, ms, _, _ in during:
            rates.append(ticks * 10.0 / ms)
        total_ticks = sum(r[0] for r in during)
        total_ms = sum(r[1] for r in during)

        print()
        print(f"{'results':>9} {'logs B/res':>11} {'spool B/res':>12} {'records B/res':>14} "
              f"{'all B/res':>10} {'RSS MB':>8} {'CPU us/res':>11} {'res/s':>8} {'load':>6}")
        per_result = {}
        cpu_per_result = {}
        previous = None
        for mark in marks:
            sample = samples[mark]
            disk = sample["disk"]
            per_result[mark] = sum(disk.values()) / mark
            if previous is None:
                cpu_text, rate_text = "", ""
            else:
                counted = mark - previous
                cpu_per_result[mark] = (sample["cpu"] - samples[previous]["cpu"]) / counted * 1e6
                rate = counted / (sample["time"] - samples[previous]["time"])
                cpu_text, rate_text = f"{cpu_per_result[mark]:.1f}", f"{rate:.1f}"
            print(f"{mark:>9} {disk['logs'] / mark:>11.1f} {disk['spool'] / mark:>12.1f} "
                  f"{disk['records'] / mark:>14.1f} {per_result[mark]:>10.1f} "
                  f"{sample['rss']:>8.1f} {cpu_text:>11} {rate_text:>8} {sample['load']:>6.1f}")
            previous = mark
        # There are at least two marks: --results is past the first.
        before = marks[-2]
        threads = {part: (samples[last]["threads"][part] - samples[before]["threads"][part]) /
                   (last - before) * 1e6 for part in samples[last]["threads"]}
        # Threads that ended within the stretch are gone from the split but not from the
        # process's figure: the others are what the window's and the service's threads leave.
        threads["other"] = cpu_per_result[last] - threads["main"] - threads["service"]
        print(f"CPU us/result by thread, last stretch: window {threads['main']:.1f}, "
              f"service {threads['service']:.1f}, others {threads['other']:.1f}")
        print(f"production logs:                   {len(logs):10d} files, "
              f"{sum(sizes) / 1e6:.1f} MB in all, largest {max(sizes, default=0) / 1e6:.1f} MB")
        if GOAL_MARK in samples and last > GOAL_MARK:
            bytes_change = per_result[last] / per_result[GOAL_MARK] - 1
            cpu_change = cpu_per_result[last] / cpu_per_result[GOAL_MARK] - 1
            rss_change = samples[last]["rss"] - samples[GOAL_MARK]["rss"]
            verdict = {True: "met", False: "MISSED"}
            print(f"goal bytes per result {GOAL_MARK}..{last}: {bytes_change * 100:+.1f} % "
                  f"(within {BYTES_GOAL * 100:.0f} %: "
                  f"{verdict[abs(bytes_change) <= BYTES_GOAL]})")
            print(f"goal CPU per result {GOAL_MARK}..{last}:   {cpu_change * 100:+.1f} % "
                  f"(within {CPU_GOAL * 100:.0f} %: {verdict[abs(cpu_change) <= CPU_GOAL]})")
            print(f"goal resident memory {GOAL_MARK}..{last}:  {rss_change:+.1f} MB "
                  f"(within {MEMORY_GOAL_MB:.0f} MB: "
                  f"{verdict[abs(rss_change) <= MEMORY_GOAL_MB]})")
        if total_ms:
            print(f"timer ticks per 10 ms (flood):     {total_ticks * 10.0 / total_ms:10.3f} "
                  f"(worst second {min(rates):.3f}, {len(rates)} s)")
            print(f"longest gap between ticks (flood): {max(r[2] for r in during):10d} ms")
            print(f"most CPU between ticks (flood):    {max(r[3] for r in during) / 1000:10.1f} ms "
                  f"(the window's thread itself)")
        else:
            print("timer ticks per 10 ms (flood):     no trace")
        if serve_clients:
            print(f"event-stream clients:              {serve_clients:10d}, "
                  f"{received.value / serve_clients:.0f} results each, "
                  f"a result {latest.value:.0f} ms after its time at most"
                  + (", Prometheus scraping every second" if prometheus else ""))
        print(f"load average (1, 5, 15 min):       {os.getloadavg()}")
        return {"cpu": cpu_per_result[last], "window": threads["main"],
                "service": threads["service"], "other": threads["other"],
                # None without a trace of the gaps: nothing to judge the stall by.
                "stall_ms": (max(r[2] for r in during) - TIMER_MS
                             if during and all(r[2] for r in during) else None),
                "window_ms": max((r[3] for r in during), default=0) / 1000,
                "late_ms": latest.value if serve_clients else None}
    finally:
        if clients is not None:
            clients.terminate()
        if prometheus is not None:
            stop(prometheus)
        if host is not None:
            stop(host)
        stop(sim)
        if args.keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
