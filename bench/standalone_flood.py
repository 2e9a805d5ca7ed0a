#!/usr/bin/env python3
"""Days of stand-alone production in minutes: the real program binary against corvex-sim.

Four simulated units on pseudo-terminals take a new chip every few milliseconds in stand-alone
mode; the program runs in batch mode on their ports (download, then stand-alone) and counts and
logs every result as an operator's station would. The script watches the production logs the
program writes every 2,000 results and reads the program's own figures from /proc at fixed
result counts:

  - resident memory at 20,000, 100,000 and the last mark (200,000 by default);
  - host CPU (user + system, every thread) per result and results per second, from the first
    mark to the last;
  - the number and size of the production logs;
  - the 10 ms timer's ticks per 10 ms of wall time during the flood (from the program's
    corvex.host.timer trace), on average and in the worst second.

With --serve-clients N the program also runs its station service (--serve on a free port of
127.0.0.1) with N clients on its event stream (in a process of their own, reading every event),
and with --prometheus a real Prometheus scrapes its /metrics every second; run once with and once
without to see what the service costs. The timer trace also gives the longest gap between two
ticks, the longest the event loop was held.

Everything runs in a temporary folder that is the program's start-up directory and its HOME
and XDG folders, so nothing lands in the user's files; it is removed at the end (--keep keeps
it). Usage:

  bench/standalone_flood.py [--build build] [--results 200000] [--interval-ms 5] [--keep]
                            [--serve-clients N] [--prometheus] [-- more program options]
"""

import argparse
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
TICK_RE = re.compile(r"corvex\.host\.timer: (\d+) ticks in (\d+) ms(?:, longest gap (\d+) ms)?")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    # utime and stime are fields 14 and 15 of the whole line; the text after ")" starts at 3.
    return (int(fields[11]) + int(fields[12])) / ticks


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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def event_clients(port, count, received):
    """Holds count event streams open and reads everything; counts the events in received."""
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
    parser.add_argument("--results", type=int, default=200000)
    parser.add_argument("--interval-ms", type=int, default=5)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--serve-clients", type=int, default=0,
                        help="run the station service with this many event-stream clients")
    parser.add_argument("--prometheus", action="store_true",
                        help="with --serve-clients: a real Prometheus scrapes every second")
    parser.add_argument("program_args", nargs="*",
                        help="more options for the program, after --, e.g. -- --records off")
    args = parser.parse_args()
    if args.results <= FIRST_MARK:
        parser.error(f"--results must be more than {FIRST_MARK}: the figures run from the "
                     f"{FIRST_MARK}th result to the last")

    build = os.path.abspath(args.build)
    programmer = os.path.join(build, "src/app/corvex-programmer")
    sim_binary = os.path.join(build, "src/sim/corvex-sim")
    image = os.path.join(root, "examples/demo.hex")
    marks = sorted({m for m in (FIRST_MARK, 100000, args.results) if m <= args.results})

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
        if args.serve_clients:
            command += ["--serve", f"127.0.0.1:{serve_port}"]
        err_path = os.path.join(work, "stderr.txt")
        with open(err_path, "w") as err:
            host = subprocess.Popen(command, cwd=work, env=env, stdout=subprocess.DEVNULL,
                                    stderr=err)
        print("program:", " ".join(command), flush=True)
        if args.serve_clients:
            clients = multiprocessing.Process(
                target=event_clients, args=(serve_port, args.serve_clients, received), daemon=True)
            clients.start()
            if args.prometheus:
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
                    samples[mark] = (time.monotonic(), cpu_seconds(host.pid), rss_mb(host.pid))
                    print(f"  {mark:>7} results after {samples[mark][0] - started:7.1f} s: "
                          f"RSS {samples[mark][2]:8.1f} MB", flush=True)
            time.sleep(0.05)
        end_time = time.monotonic()
        stop(host)
        stop(sim)

        first, last = marks[0], marks[-1]
        t0, cpu0, rss0 = samples[first]
        t1, cpu1, rss1 = samples[last]
        counted = last - first
        logs = production_logs(work)
        sizes = [os.path.getsize(os.path.join(work, name)) for name in logs]

        # Timer reports from the first mark to the end: the flood in full swing.
        rates = []
        flood_reports = max(0, int(end_time - t0) - 1)
        with open(err_path) as err:
            reports = [TICK_RE.search(line) for line in err]
        reports = [(int(m.group(1)), int(m.group(2)), int(m.group(3) or 0)) for m in reports if m]
        flood = reports[-flood_reports:] if flood_reports else []
        for ticks, ms, _ in flood:
            rates.append(ticks * 10.0 / ms)
        total_ticks = sum(t for t, _, _ in flood)
        total_ms = sum(m for _, m, _ in flood)

        print()
        print(f"results per second ({first}..{last}):   {counted / (t1 - t0):10.1f}")
        print(f"host CPU per result ({first}..{last}):  {(cpu1 - cpu0) / counted * 1e6:10.1f} us")
        for mark in marks:
            print(f"resident memory at {mark:>7} results: {samples[mark][2]:10.1f} MB")
        print(f"memory growth {first}..{last}:          {rss1 - rss0:10.1f} MB")
        print(f"production logs:                   {len(logs):10d} files, "
              f"{sum(sizes) / 1e6:.1f} MB in all, largest {max(sizes, default=0) / 1e6:.1f} MB")
        if total_ms:
            print(f"timer ticks per 10 ms (flood):     {total_ticks * 10.0 / total_ms:10.3f} "
                  f"(worst second {min(rates):.3f}, {len(rates)} s)")
            print(f"longest gap between ticks (flood): {max(g for _, _, g in flood):10d} ms")
        else:
            print("timer ticks per 10 ms (flood):     no trace")
        if args.serve_clients:
            print(f"event-stream clients:              {args.serve_clients:10d}, "
                  f"{received.value / args.serve_clients:.0f} results each"
                  + (", Prometheus scraping every second" if prometheus else ""))
        print(f"load average (1, 5, 15 min):       {os.getloadavg()}")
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
