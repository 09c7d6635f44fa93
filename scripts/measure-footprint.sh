#!/usr/bin/env bash
# Measures what the desktop program costs while it waits: the time from process
# start to "backend-ready" and, ten seconds after start, the memory of the main
# process and of its whole process tree (web processes included).
#
#   scripts/measure-footprint.sh [-n RUNS] [-w SECONDS] [-p PROGRAM]
#   scripts/measure-footprint.sh -f [-n RUNS]
#   scripts/measure-footprint.sh -c [-n RUNS] [-p PROGRAM] [-b BASELINE]
#
# Each run starts the program under a private Xvfb server (and session bus,
# where dbus-daemon is installed) with a fresh home, once with the main window
# shown (a normal start) and once hidden (a login start with "silent start" on). PSS comes from /proc/<pid>/smaps_rollup;
# memory is read SECONDS (default 10) after start, or once ready if later.
# The program is build/src/plinva unless -p names another. The time to ready
# depends on the load of the machine; the CPU time the main process has used by
# then (also printed) much less.
#
# -f measures the floor instead: a bare GTK program that loads WebKit and
# makes one web context and view (scripts/footprint-floor.c), RUNS times, in
# the environment the program gets (private Xvfb and session bus, fresh home).
#
# -c compares start-up to ready with that floor in one run: the floor, the
# program (and BASELINE, another build of it, if given) take turns RUNS times
# on the same display and bus, each from a fresh home with the main window
# shown; it prints each one's median and its ratio to the floor's, against
# the goal of at most 1.15 times the floor.
set -euo pipefail

runs=5
settle=10
root="$(cd "$(dirname "$0")/.." && pwd)"
program="$root/build/src/plinva"
floor=0
compare=0
baseline=""
while getopts "n:w:p:b:fch" opt; do
  case "$opt" in
    f) floor=1 ;;
    c) compare=1 ;;
    b) baseline="$OPTARG" ;;
    n) runs="$OPTARG" ;;
    w) settle="$OPTARG" ;;
    p) program="$OPTARG" ;;
    *) sed -n '2,26p' "$0"; exit 2 ;;
  esac
done
command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; exit 1; }

if [[ "$floor" == 1 ]]; then
  work="$(mktemp -d)"
  xvfb="" bus=""
  trap 'kill $xvfb $bus 2>/dev/null; rm -rf "$work"' EXIT
  # shellcheck disable=SC2046
  cc -O1 "$root/scripts/footprint-floor.c" -o "$work/floor" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
  exec 3<> <(:)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  read -r -u 3 number
  # The floor runs as the program does: a private session bus, a fresh home
  # with its own runtime folder, the same variables.
  session=()
  if command -v dbus-daemon >/dev/null; then
    exec 4<> <(:)
    dbus-daemon --session --nofork --print-address=4 >/dev/null 2>&1 &
    bus=$!
    read -r -u 4 address
    session=(DBUS_SESSION_BUS_ADDRESS="$address")
  fi
  for ((i = 0; i < runs; i++)); do
    home="$(mktemp -d "$work/home.XXXXXX")"
    mkdir -m 700 "$home/run"
    (cd "$home" && env -i PATH="$PATH" HOME="$home" DISPLAY=":$number" XDG_RUNTIME_DIR="$home/run" \
      GDK_BACKEND=x11 NO_AT_BRIDGE=1 LANG=C.UTF-8 "${session[@]}" "$work/floor" "$(date +%s.%N)")
  done | python3 -c '
import statistics, sys
rows = [list(map(float, line.split())) for line in sys.stdin if line.strip()]
names = ["process start to main", "GTK initialised", "web context made", "web view made"]
total = [sum(r) for r in rows]
for i, name in enumerate(names):
    column = [r[i] for r in rows]
    print(f"{name:22} min {min(column):6.0f} ms, median {statistics.median(column):6.0f} ms")
label = "all"
print(f"{label:22} min {min(total):6.0f} ms, median {statistics.median(total):6.0f} ms ({len(rows)} runs)")
'
  exit 0
fi

[[ -x "$program" ]] || { echo "No program at $program (build it first)" >&2; exit 1; }
floor_program=""
if [[ "$compare" == 1 ]]; then
  [[ -z "$baseline" || -x "$baseline" ]] || { echo "No program at $baseline" >&2; exit 1; }
  floor_dir="$(mktemp -d)"
  trap 'rm -rf "$floor_dir"' EXIT
  # shellcheck disable=SC2046
  cc -O1 "$root/scripts/footprint-floor.c" -o "$floor_dir/floor" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
  floor_program="$floor_dir/floor"
fi

python3 - "$program" "$runs" "$settle" "$floor_program" "$baseline" <<'PY'
import os, re, signal, statistics, subprocess, sys, tempfile, time, json
from datetime import datetime

program, runs, settle = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
floor_program, baseline = sys.argv[4], sys.argv[5]
GOAL = 1.15
# The log line written when the shell is ready: backend-ready is emitted right
# after it (shown), or the window stays hidden (silent start).
READY = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) .*(waiting for frontend to show|silent_start enabled: window hidden)")

def start_xvfb():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            raise SystemExit("Xvfb did not start")
        number += chunk
    os.close(r)
    return xvfb, ":" + number.decode().strip()

def start_session_bus():
    """A private session bus, as a desktop session has one; None without dbus-daemon."""
    if subprocess.run(["sh", "-c", "command -v dbus-daemon"], stdout=subprocess.DEVNULL).returncode != 0:
        return None, None
    r, w = os.pipe()
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--print-address={w}"], pass_fds=(w,),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    address = b""
    while not address.endswith(b"\n"):
        chunk = os.read(r, 256)
        if not chunk:
            return bus, None
        address += chunk
    os.close(r)
    return bus, address.decode().strip()

def children_of():
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        parents.setdefault(ppid, []).append(int(entry))
    return parents

def tree(pid):
    parents, out, todo = children_of(), [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(parents.get(p, []))
    return out

def memory(pid):
    """(name, rss KiB, pss KiB) of one process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
        fields = {}
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 3 and parts[0].endswith(":"):
                    fields[parts[0][:-1]] = int(parts[1])
        return name, fields.get("Rss", 0), fields.get("Pss", 0)
    except (OSError, ValueError):
        return None

def cpu_ms(pid):
    """User and system time the process has used so far: unlike the time to
    ready it barely depends on what else the machine is doing."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")

def log_ready_time(logs):
    if not os.path.isdir(logs):
        return None
    for name in sorted(os.listdir(logs)):
        with open(os.path.join(logs, name), errors="replace") as f:
            for line in f:
                m = READY.match(line)
                if m:
                    return datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
    return None

def environment(home, runtime, display, bus):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "DISPLAY": display,
           "XDG_RUNTIME_DIR": runtime, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8"}
    if bus:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus
    return env

def floor_run(display, bus):
    """Milliseconds from the floor's start to its web view, started as the program is."""
    home = tempfile.mkdtemp(prefix="plinva-floor-")
    runtime = os.path.join(home, "run")
    os.mkdir(runtime, 0o700)
    start = time.time()
    out = subprocess.run([floor_program, f"{start:.6f}"], env=environment(home, runtime, display, bus), cwd=home,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=120)
    subprocess.run(["rm", "-rf", home])
    return sum(float(v) for v in out.stdout.split())

def one_run(display, bus, hidden, program=program, settle=settle):
    home = tempfile.mkdtemp(prefix="plinva-footprint-")
    runtime = os.path.join(home, "run")
    os.mkdir(runtime, 0o700)
    data = os.path.join(home, ".local", "share")
    args = [program]
    if hidden:
        folder = os.path.join(data, "Plinva")
        os.makedirs(folder, mode=0o700)
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump({"silent_start": True}, f)
        args.append("--autostart")
    env = environment(home, runtime, display, bus)
    start = time.time()
    app = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=home)
    ready = cpu = None
    # On a busy machine start-up can take longer than the settling time: then
    # memory is read once the program is ready (at most two minutes).
    while time.time() - start < settle or (ready is None and time.time() - start < 120):
        if ready is None:
            stamp = log_ready_time(os.path.join(data, "Plinva", "logs"))
            if stamp is not None:
                ready = (stamp - start) * 1000
                cpu = cpu_ms(app.pid)
        if app.poll() is not None:
            raise SystemExit(f"the program exited with {app.returncode} (home {home})")
        time.sleep(0.02)
    procs = [m for m in (memory(p) for p in tree(app.pid)) if m is not None]
    main = memory(app.pid)
    app.send_signal(signal.SIGTERM)
    try:
        app.wait(timeout=20)
    except subprocess.TimeoutExpired:
        for p in tree(app.pid):
            os.kill(p, signal.SIGKILL)
        app.wait()
    subprocess.run(["rm", "-rf", home])
    return {"ready": ready, "cpu": cpu, "main": main, "procs": procs}

def mib(kib):
    return kib / 1024

def summary(label, results):
    readies = [r["ready"] for r in results if r["ready"] is not None]
    print(f"\n== {label} ({len(results)} runs) ==")
    if readies:
        print(f"start to ready: min {min(readies):.0f} ms, median {statistics.median(readies):.0f} ms")
        cpus = [r["cpu"] for r in results if r["cpu"] is not None]
        print(f"CPU to ready:   min {min(cpus):.0f} ms, median {statistics.median(cpus):.0f} ms (main process, "
              f"user + system, polled every 20 ms)")
    else:
        print("start to ready: not seen in the log")
    def med(values):
        return statistics.median(values)
    print(f"main process:   RSS {mib(med([r['main'][1] for r in results])):.1f} MiB, "
          f"PSS {mib(med([r['main'][2] for r in results])):.1f} MiB (median)")
    print(f"whole tree:     RSS {mib(med([sum(p[1] for p in r['procs']) for r in results])):.1f} MiB, "
          f"PSS {mib(med([sum(p[2] for p in r['procs']) for r in results])):.1f} MiB (median), "
          f"{med([len(r['procs']) for r in results]):.0f} processes")
    last = results[-1]["procs"]
    print("last run by process: " + ", ".join(f"{n} {mib(rss):.0f}/{mib(pss):.0f}" for n, rss, pss in last)
          + " (RSS/PSS MiB)")

def compare(display, bus):
    names = ["floor", "program"] + (["baseline"] if baseline else [])
    ready = {name: [] for name in names}
    for i in range(runs):
        # Turns alternate so that a change in the machine's load hits all alike.
        order = names if i % 2 == 0 else list(reversed(names))
        for name in order:
            if name == "floor":
                ready[name].append(floor_run(display, bus))
            else:
                r = one_run(display, bus, hidden=False, program=program if name == "program" else baseline, settle=0)
                if r["ready"] is not None:
                    ready[name].append(r["ready"])
        print(f"run {i + 1}/{runs}: " + ", ".join(f"{n} {ready[n][-1]:.0f} ms" for n in names if ready[n]), flush=True)
    floor = statistics.median(ready["floor"])
    print(f"\n== start to ready, same run ({runs} turns each, main window shown) ==")
    print(f"floor:    median {floor:6.0f} ms, min {min(ready['floor']):6.0f} ms")
    for name in names[1:]:
        if not ready[name]:
            print(f"{name + ':':9} ready not seen in the log")
            continue
        median = statistics.median(ready[name])
        ratio = median / floor
        verdict = "met" if ratio <= GOAL else f"not met ({median - GOAL * floor:.0f} ms over)"
        print(f"{name + ':':9} median {median:6.0f} ms, min {min(ready[name]):6.0f} ms, "
              f"{ratio:.2f}x the floor (goal {GOAL:.2f}x: {verdict})")

xvfb, display = start_xvfb()
bus_daemon, bus = start_session_bus()
try:
    if floor_program:
        compare(display, bus)
        raise SystemExit(0)
    shown, hidden = [], []
    for i in range(runs):
        shown.append(one_run(display, bus, hidden=False))
        hidden.append(one_run(display, bus, hidden=True))
        print(f"run {i + 1}/{runs}: ready {shown[-1]['ready'] or 0:.0f} ms shown, "
              f"{hidden[-1]['ready'] or 0:.0f} ms hidden", flush=True)
    summary("main window shown", shown)
    summary("main window hidden", hidden)
finally:
    if bus_daemon:
        bus_daemon.terminate()
        bus_daemon.wait()
    xvfb.terminate()
    xvfb.wait()
PY
