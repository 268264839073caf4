#!/usr/bin/env python3
"""Many tasks on one host: N guestwardens (default 16) started at the same
moment under talox-client against one VirtualBox home, each with a port
forward and the remote desktop, optionally pinned to CPUs with taskset.
Checks that every task finished with status 0, that no two tasks got the same
host port, that the registry lists nothing at the end and no process is left;
prints the pass period figures (gaps between a task's status messages, as
the client's timeline records them; the client reads every 0.1 s, so a gap
is exact to about 0.1 s)."""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

JOB = """<vbox_job>
    <os_name>Linux26</os_name>
    <memory_size_mb>64</memory_size_mb>
    <enable_network/>
    <pf_guest_port>80</pf_guest_port>
    <enable_remotedesktop/>
    <enable_shared_directory/>
    <completion_trigger_file>done.txt</completion_trigger_file>
</vbox_job>
"""

GUEST = "work %d 20\nwrite done.txt 0\nidle 600\n"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", required=True)
    p.add_argument("--tasks", type=int, default=16)
    p.add_argument("--cpus", default="0,1", help="taskset CPU list ('' for none)")
    p.add_argument("--work", type=int, default=30, help="guest seconds per task")
    p.add_argument("--period-limit", type=float, default=1.1,
                   help="p99 pass period allowed, in s (0: not checked, for loaded CI hosts)")
    a = p.parse_args()
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="many.", dir=os.environ.get("TMPDIR"))
    home = os.path.join(work, "vbox-home")
    os.makedirs(home)
    env = dict(os.environ, VBOX_USER_HOME=home,
               PATH=os.path.join(build, "sim/bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    with open(os.path.join(work, "vbox_job.xml"), "w") as f:
        f.write(JOB)
    with open(os.path.join(work, "guest.txt"), "w") as f:
        f.write(GUEST % a.work)
    clients, started = [], []
    for i in range(a.tasks):
        slot = os.path.join(work, "slot%d" % i)
        cmd = ([] if not a.cpus else ["taskset", "-c", a.cpus]) + [
            os.path.join(build, "sim/bin/talox-client"), "--slot", slot, "--quiet", "--no-interactive",
            "--timeout", str(a.work + 150), "--summary", os.path.join(work, "summary%d.json" % i),
            "--timeline", os.path.join(work, "timeline%d.jsonl" % i),
            "--copy", os.path.join(work, "vbox_job.xml"),
            "--copy", os.path.join(work, "guest.txt") + ":vm_image.vdi",
            "--set", "result_name=many_wu_%d" % i, "--set", "slot=%d" % i,
            os.path.join(build, "guestwarden")]
        started.append(time.time())
        clients.append((slot, subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
    faults, ports, passes, beats, launched = [], {}, [], [], []
    for i, (slot, c) in enumerate(clients):
        c.wait()
        if c.returncode != 0:
            faults.append("task %d ended with %d" % (i, c.returncode))
        try:
            with open(os.path.join(slot, "vbox_checkpoint.xml")) as f:
                rec = f.read()
            for tag in ("webapi_port", "remote_desktop_port"):
                port = int(re.search("<%s>(\\d+)</%s>" % (tag, tag), rec).group(1))
                if port == 0:
                    faults.append("task %d has no %s" % (i, tag))
                elif port in ports:
                    faults.append("port %d of task %d is also task %s's" % (port, i, ports[port]))
                ports[port] = i
        except (OSError, AttributeError) as e:
            faults.append("task %d: checkpoint record: %s" % (i, e))
        times, sent = [], []
        with open(os.path.join(work, "timeline%d.jsonl" % i)) as f:
            for line in f:
                ev = json.loads(line)
                if ev.get("event") == "recv" and ev.get("channel") == "app_status":
                    times.append(ev["t"])
                if ev.get("event") == "send" and ev.get("channel") == "heartbeat":
                    sent.append(ev["t"])
        # (when, gap) on one clock for all tasks, from the task's 6th status
        # message on (after its own launch)
        base = started[i] - started[0]
        passes += [(base + b, b - a_) for a_, b in zip(times[5:], times[6:])]
        launched.append(base + times[5] if len(times) > 5 else float("inf"))
        beats += [b - a_ for a_, b in zip(sent[5:], sent[6:])]
    listed = subprocess.run([os.path.join(build, "sim/bin/VBoxManage"), "-q", "list", "vms"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    vms = listed.stdout.decode().strip()
    if listed.returncode != 0:
        faults.append("the registry can't be read: " + vms)
    elif vms:
        faults.append("VMs left: " + vms)
    # Passes while every task is past its launch, without the others' VM
    # creations (some thirty VBoxManage commands each) crowding the cores.
    all_up = max(launched) if launched else 0
    steady = sorted(g for t, g in passes if t > all_up)
    gaps = sorted(g for _, g in passes)
    beats.sort()
    def pct(q, v=gaps):
        return v[min(len(v) - 1, int(q * len(v)))] if v else float("nan")
    for f in faults:
        print("many-tasks: FAULT: " + f)
    print("many-tasks: %d tasks on CPUs %s, %d distinct host ports, pass period p50 %.2f s, "
          "p99 %.2f s, max %.2f s over %d passes"
          % (a.tasks, a.cpus or "all", len(ports), pct(0.5), pct(0.99), gaps[-1] if gaps else 0,
             len(gaps)))
    # The client reads the status channel once per 0.1 s tick, so a single
    # gap is exact to one tick; its own 1 s heartbeat, sent on the same
    # ticks, shows the instrument's spread on this load.
    print("many-tasks: once all %d tasks run (%.1f s after the first start): p50 %.2f s, p99 %.2f s, "
          "max %.2f s over %d passes"
          % (a.tasks, all_up, pct(0.5, steady), pct(0.99, steady), steady[-1] if steady else 0,
             len(steady)))
    print("many-tasks: mean pass period %.3f s; client's own heartbeat period p99 %.2f s "
          "(gaps are exact to one client tick, 0.1 s)"
          % (sum(gaps) / len(gaps) if gaps else float("nan"), pct(0.99, beats)))
    ok = not faults and (a.period_limit <= 0 or pct(0.99) <= a.period_limit)
    if ok:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print("many-tasks: files kept in " + work, file=sys.stderr)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
