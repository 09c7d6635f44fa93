#!/usr/bin/env python3
"""Measures what the desktop program costs while it waits for the user: per
thread of the main process, the wakeups (context switches) per second and the
CPU time over a stretch of idle time, after a hidden (login) start.

  scripts/measure-idle.py [-p PROGRAM] [-s SECONDS] [-w SETTLE]

The program runs under a private Xvfb server and session bus with a fresh
home, as scripts/measure-footprint.sh runs it; the stretch (default 60 s)
starts SETTLE seconds (default 10) after start. The machine's other load
shows in the CPU figures, hardly in the wakeups.
"""
import argparse, json, os, signal, subprocess, sys, tempfile, time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
parser = argparse.ArgumentParser()
parser.add_argument("-p", default=os.path.join(root, "build", "src", "plinva"))
parser.add_argument("-s", type=float, default=60.0)
parser.add_argument("-w", type=float, default=10.0)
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
    tick = os.sysconf("SC_CLK_TCK")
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
            with open(f"{base}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[int(tid)] = (name, switches, (int(fields[11]) + int(fields[12])) * 1000 / tick)
        except OSError:
            pass
    return out


xvfb, number = start(["Xvfb", "-displayfd", "FD", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"])
bus, address = start(["dbus-daemon", "--session", "--nofork", "--print-address=FD"])
home = tempfile.mkdtemp(prefix="plinva-idle-")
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
    app = subprocess.Popen([opts.p, "--autostart"], env=env, cwd=home, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    time.sleep(opts.w)
    if app.poll() is not None:
        raise SystemExit(f"the program exited with {app.returncode}")
    before = threads(app.pid)
    time.sleep(opts.s)
    after = threads(app.pid)
    rows = []
    for tid, (name, switches, cpu) in after.items():
        old = before.get(tid, (name, 0, 0.0))
        rows.append((name, tid, (switches - old[1]) / opts.s, cpu - old[2]))
    rows.sort(key=lambda r: -r[2])
    print(f"{'thread':18} {'tid':>7} {'wakeups/s':>10} {'cpu ms':>8}   ({opts.s:.0f} s idle)")
    for name, tid, rate, cpu in rows:
        if rate > 0 or cpu > 0:
            print(f"{name:18} {tid:7d} {rate:10.2f} {cpu:8.0f}")
    print(f"{'all threads':18} {'':7} {sum(r[2] for r in rows):10.2f} {sum(r[3] for r in rows):8.0f}")
    app.send_signal(signal.SIGTERM)
    try:
        app.wait(timeout=20)
    except subprocess.TimeoutExpired:
        app.kill()
        app.wait()
finally:
    for p in (bus, xvfb):
        p.terminate()
        p.wait()
    subprocess.run(["rm", "-rf", home])
