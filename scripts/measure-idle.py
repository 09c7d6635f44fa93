#!/usr/bin/env python3
"""Measures what the desktop program costs while it waits for the user: per
thread of the main process, the wakeups (context switches) per second and the
CPU time over a stretch of idle time, after a hidden (login) start; and the
same of the bare toolkit program (scripts/footprint-floor.c: GTK with one
web view, its main loop running) over the same stretch, in the same session.

  scripts/measure-idle.py [-p PROGRAM] [-s SECONDS] [-w SETTLE] [-r STRETCHES] [--no-sound]

The last line gives the counters "ratio" (the program's CPU over the
toolkit's; the median of the stretches) and "goal" (1.2).

Both run under one private Xvfb server, session bus and sound server
(PulseAudio, as on a desktop; --no-sound leaves it out) with a fresh home, as
scripts/measure-footprint.sh runs the program; the stretch (default 60 s)
starts SETTLE seconds (default 10) after start. Every thread of each
process is counted, the main thread and those a library started among them:
the program's own wakeups are what all its threads make above all the
toolkit program's. The machine's other load shows in the CPU figures, hardly
in the wakeups.
"""
import argparse, json, os, signal, statistics, subprocess, sys, tempfile, time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
parser = argparse.ArgumentParser()
parser.add_argument("-p", default=os.path.join(root, "build", "src", "plinva"))
parser.add_argument("-s", type=float, default=60.0)
parser.add_argument("-w", type=float, default=10.0)
parser.add_argument("-r", type=int, default=1, help="stretches in a row; their medians are reported")
parser.add_argument("--no-sound", action="store_true")
opts = parser.parse_args()


def read_fd_line(r):
    out = b""
    while not out.endswith(b"\n"):
        chunk = os.read(r, 256)
        if not chunk:
            raise SystemExit("a helper did not start")
        out += chunk
    os.close(r)
    return out.decode().strip()


def start(argv):
    r, w = os.pipe()
    proc = subprocess.Popen([a.replace("FD", str(w)) for a in argv], pass_fds=(w,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    return proc, read_fd_line(r)


def threads(pid):
    """{tid: (name, switches, cpu ms)} of the process's threads now."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            base = f"/proc/{pid}/task/{tid}"
            with open(f"{base}/comm") as f:
                name = f.read().strip()
            switches = 0
            with open(f"{base}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            # Nanoseconds on a CPU: the clock ticks of stat are too coarse
            # for an idle minute.
            with open(f"{base}/schedstat") as f:
                out[int(tid)] = (name, switches, int(f.read().split()[0]) / 1e6)
        except OSError:
            pass
    return out


xvfb, number = start(["Xvfb", "-displayfd", "FD", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"])
bus, address = start(["dbus-daemon", "--session", "--nofork", "--print-address=FD"])
home = tempfile.mkdtemp(prefix="plinva-idle-")
helpers = [bus, xvfb]
try:
    runtime = os.path.join(home, "run")
    os.mkdir(runtime, 0o700)
    folder = os.path.join(home, ".local", "share", "Plinva")
    os.makedirs(folder, mode=0o700)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"silent_start": True}, f)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "DISPLAY": ":" + number,
           "XDG_RUNTIME_DIR": runtime, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8",
           "DBUS_SESSION_BUS_ADDRESS": address}
    if not opts.no_sound:
        # A desktop's sound server with one microphone; without one the program
        # waits for its socket to appear.
        socket = os.path.join(runtime, "pulse-native")
        sound = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
             "--use-pid-file=no", "-L", f"module-native-protocol-unix socket={socket} auth-anonymous=1",
             "-L", "module-null-sink sink_name=sink", "-L",
             "module-remap-source source_name=mic master=sink.monitor"],
            env={**env, "XDG_CONFIG_HOME": os.path.join(home, "pulse-config")},
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        helpers.insert(0, sound)
        env["PULSE_SERVER"] = "unix:" + socket
        for _ in range(200):
            if subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0:
                break
            time.sleep(0.05)
        else:
            raise SystemExit("the sound server did not start (pass --no-sound to measure without one)")
    floor_program = os.path.join(home, "floor")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["cc", "-O1", os.path.join(root, "scripts", "footprint-floor.c"), "-o", floor_program] + flags,
                   check=True)
    app = subprocess.Popen([opts.p, "--autostart"], env=env, cwd=home, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    floor = subprocess.Popen([floor_program, f"{time.time():.6f}", "stay"], env=env, cwd=home,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(opts.w)
        for proc, what in ((app, "the program"), (floor, "the toolkit program")):
            if proc.poll() is not None:
                raise SystemExit(f"{what} exited with {proc.returncode}")
        def rows_of(pid, before, after):
            rows = []
            for tid, (name, switches, cpu) in after[pid].items():
                old = before[pid].get(tid, (name, 0, 0.0))
                rows.append((name, tid, (switches - old[1]) / opts.s, cpu - old[2]))
            rows.sort(key=lambda r: -r[2])
            return rows

        def show(title, rows):
            print(f"{title}: {'thread':18} {'tid':>7} {'wakeups/s':>10} {'cpu ms':>8}   ({opts.s:.0f} s idle)")
            for name, tid, rate, cpu in rows:
                if rate > 0 or cpu > 0:
                    print(f"{'':{len(title) + 2}}{name:18} {tid:7d} {rate:10.2f} {cpu:8.1f}")

        rates, ratios = [], []
        for stretch in range(opts.r):
            before = {p.pid: threads(p.pid) for p in (app, floor)}
            time.sleep(opts.s)
            after = {p.pid: threads(p.pid) for p in (app, floor)}
            ours, toolkit = rows_of(app.pid, before, after), rows_of(floor.pid, before, after)
            if opts.r > 1:
                print(f"-- stretch {stretch + 1} of {opts.r}")
            show("program", ours)
            show("toolkit", toolkit)
            # All of each process's threads: the main loop's wakeups and a
            # library's threads are the program's cost as much as its own.
            all_ours, all_toolkit = sum(r[2] for r in ours), sum(r[2] for r in toolkit)
            own_rate = all_ours - all_toolkit
            cpu_ours, cpu_floor = sum(r[3] for r in ours), sum(r[3] for r in toolkit)
            print(f"our wakeups/s above the toolkit's: {own_rate:.2f} (goal < 1)")
            print(f"all threads' wakeups/s: program {all_ours:.2f}, toolkit {all_toolkit:.2f}")
            ratio = cpu_ours / cpu_floor if cpu_floor > 0 else float("inf")
            print(f"cpu ms over {opts.s:.0f} s: program {cpu_ours:.1f}, toolkit {cpu_floor:.1f}, "
                  f"ratio {ratio:.2f} (goal <= 1.2)")
            rates.append(own_rate)
            ratios.append(ratio)
        # Of an even count, the mean of the middle two: the upper one alone
        # would report the worse of two stretches as their middle.
        median = statistics.median
        if opts.r > 1:
            print(f"median of {opts.r} stretches: our wakeups/s above the toolkit's {median(rates):.2f} (goal < 1), "
                  f"cpu ratio {median(ratios):.2f} (goal <= 1.2)")
        # The counters of the benchmarks: CPU over the toolkit's, and its goal.
        print(f"ratio={median(ratios):.3f} goal=1.2 sound={'no' if opts.no_sound else 'yes'}")
    finally:
        for proc in (app, floor):
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
finally:
    for p in helpers:
        p.terminate()
        p.wait()
    subprocess.run(["rm", "-rf", home])
