#!/usr/bin/env python3
"""Kill campaign: one checkpointing task runs under talox-client on the
VirtualBox simulator while, at seeded random moments, something of it is
killed with SIGKILL: the harness, the harness together with its VM process
(the whole session gone at once, as on a host crash), a VBoxManage in the
middle of a snapshot, power-off or registration command (found by its argv
in /proc), or the client itself. The client restarts the harness after a
temporary exit; when the client ends any other way short of a finish, or is
killed, the campaign starts a new client on the same slot, as a real client
does after its own restart.

Checked all along: vbox_checkpoint.xml always parses and its elapsed_time
and cpu_time never go backwards; at most one VM is registered. Checked at
the end: the task finished with status 0, no VM, medium, snapshot file or
process is left. Prints one line

    soak: K kills, R restarts, L checkpoints lost, V VMs left, worst recovery S s

and exits non-zero unless L and V are 0 and the task finished.

A VM process killed under a live harness is a crash of the task's VM, which
finishes the task with an error by design; the campaign therefore kills the
VM process only together with its harness.
"""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

JOB = """<vbox_job>
    <os_name>Linux26</os_name>
    <memory_size_mb>64</memory_size_mb>
    <enable_shared_directory/>
    <completion_trigger_file>done.txt</completion_trigger_file>
    <minimum_checkpoint_interval>2</minimum_checkpoint_interval>
</vbox_job>
"""

# Guest work kept by snapshots; the last step waits for the campaign's go.
GUEST = """log soak guest up
repeat %d
work 1 30
end
wait go.txt
write done.txt 0
idle 600
"""

# VBoxManage commands worth killing mid-way, by the words of their argv.
COMMAND_TARGETS = ("snapshot", "poweroff", "savestate", "createvm", "registervm",
                   "unregistervm", "storageattach", "startvm")


class Campaign:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.work = tempfile.mkdtemp(prefix="soak.", dir=os.environ.get("TMPDIR"))
        self.home = os.path.join(self.work, "vbox-home")
        self.slot = os.path.join(self.work, "slot")
        os.makedirs(self.home)
        self.bin = os.path.abspath(args.build)
        self.env = dict(os.environ)
        self.env["PATH"] = os.path.join(self.bin, "sim/bin") + ":" + self.env.get("PATH", "/usr/bin:/bin")
        self.env["VBOX_USER_HOME"] = self.home
        self.kills = 0
        self.kinds = {}
        self.campaign_restarts = 0
        self.client_restarts = 0
        self.lost = 0
        self.worst_recovery = 0.0
        self.failures = []
        self.client = None
        self.client_runs = 0
        self.last_times = (0.0, 0.0)
        self.stop_watch = threading.Event()
        self.max_vms = 0

    # ---- files and processes -------------------------------------------
    def prepare(self):
        with open(os.path.join(self.work, "vbox_job.xml"), "w") as f:
            f.write(JOB)
        guest = os.path.join(self.work, "guest.txt")
        with open(guest, "w") as f:
            f.write(GUEST % self.args.work)
        # An image dated at the epoch gives the first checkpoint of every run
        # the same short random offset (18 s) instead of up to ten minutes.
        os.utime(guest, (0, 0))

    def start_client(self):
        self.client_runs += 1
        n = self.client_runs
        args = [os.path.join(self.bin, "sim/bin/talox-client"), "--slot", self.slot, "--quiet",
                "--no-interactive", "--summary", os.path.join(self.work, "summary%d.json" % n),
                "--timeline", os.path.join(self.work, "timeline%d.jsonl" % n),
                "--copy", os.path.join(self.work, "vbox_job.xml"),
                "--link", os.path.join(self.work, "guest.txt") + ":vm_image.vdi",
                "--set", "result_name=soak_wu_0", "--set", "checkpoint_period=3",
                "--max-restarts", "100000", "--max-restart-delay", "1",
                os.path.join(self.bin, "guestwarden")]
        log = open(os.path.join(self.work, "client%d.log" % n), "w")
        self.client = subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=log)
        log.close()

    def ours(self):
        """(pid, comm, argv) of every process started with our VirtualBox home."""
        mark = ("VBOX_USER_HOME=" + self.home).encode()
        found = []
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % d, "rb") as f:
                    if mark not in f.read().split(b"\0"):
                        continue
                with open("/proc/%s/comm" % d) as f:
                    comm = f.read().strip()
                with open("/proc/%s/cmdline" % d, "rb") as f:
                    argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
                with open("/proc/%s/stat" % d) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
            except OSError:
                continue
            found.append((int(d), comm, argv))
        return found

    def pids(self, comm):
        return [p for p, c, _ in self.ours() if c == comm]

    def vboxmanage(self, *words):
        r = subprocess.run([os.path.join(self.bin, "sim/bin/VBoxManage"), "-q"] + list(words),
                           env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=60)
        return r.stdout.decode(errors="replace")

    @staticmethod
    def kill(pid):
        try:
            os.kill(pid, signal.SIGKILL)
            return True
        except ProcessLookupError:
            return False

    # ---- invariants, watched all along ------------------------------------
    def check_record(self):
        path = os.path.join(self.slot, "vbox_checkpoint.xml")
        try:
            with open(path) as f:
                text = f.read()
        except FileNotFoundError:
            return
        m = re.fullmatch(r"<vbox_checkpoint>\n    <elapsed_time>([0-9.]+)</elapsed_time>\n"
                         r"    <cpu_time>([0-9.]+)</cpu_time>\n"
                         r"    <webapi_port>\d+</webapi_port>\n"
                         r"    <remote_desktop_port>\d+</remote_desktop_port>\n"
                         r"</vbox_checkpoint>\n", text)
        if not m:
            self.lost += 1
            self.failures.append("checkpoint record does not parse: %r" % text)
            return
        times = (float(m.group(1)), float(m.group(2)))
        if times[0] < self.last_times[0] or times[1] < self.last_times[1]:
            self.lost += 1
            self.failures.append("checkpoint went backwards: %s -> %s" % (self.last_times, times))
        self.last_times = (max(times[0], self.last_times[0]), max(times[1], self.last_times[1]))

    def watch(self):
        while not self.stop_watch.is_set():
            self.check_record()
            try:
                vms = [l for l in self.vboxmanage("list", "vms").splitlines() if l.strip()]
            except subprocess.TimeoutExpired:
                vms = []
            self.max_vms = max(self.max_vms, len(vms))
            if len(vms) > 1:
                self.failures.append("%d VMs registered at once: %s" % (len(vms), vms))
            self.stop_watch.wait(0.3)

    # ---- the kills ---------------------------------------------------------
    def kill_harness(self):
        return any(self.kill(p) for p in self.pids("guestwarden"))

    def kill_session(self):
        hit = [self.kill(p) for p in self.pids("guestwarden") + self.pids("VBoxHeadless")]
        return any(hit)

    def kill_command(self):
        deadline = time.time() + 20
        while time.time() < deadline:
            for pid, comm, argv in self.ours():
                if comm == "VBoxManage" and any(w in argv for w in COMMAND_TARGETS):
                    if self.kill(pid):
                        self.kinds_note("vboxmanage " + next(w for w in argv if w in COMMAND_TARGETS))
                        return True
            time.sleep(0.005)
        return False

    def kill_client(self):
        if self.client and self.client.poll() is None:
            self.kill(self.client.pid)
            self.client.wait()
            return True
        return False

    def kinds_note(self, kind):
        self.kinds[kind] = self.kinds.get(kind, 0) + 1

    def starts(self):
        try:
            with open(os.path.join(self.slot, "stderr.txt"), errors="replace") as f:
                return f.read().count("Successfully started VM.")
        except FileNotFoundError:
            return 0

    def recovered(self, survivors, starts):
        """True when a harness supervises a running VM again: one that lived
        through the kill, or a new one that has started the VM since."""
        harnesses = self.pids("guestwarden")
        if not harnesses or self.vboxmanage("list", "runningvms").strip() == "":
            return False
        return bool(set(harnesses) & survivors) or self.starts() > starts

    def wait_recovery(self, since, survivors, starts):
        while time.time() - since < 180:
            self.keep_client()
            if self.recovered(survivors, starts):
                self.worst_recovery = max(self.worst_recovery, time.time() - since)
                return
            time.sleep(0.2)
        self.failures.append("no recovery within 180 s after kill %d" % self.kills)

    # ---- the client ----------------------------------------------------------
    def summary(self):
        path = os.path.join(self.work, "summary%d.json" % self.client_runs)
        try:
            with open(path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def count_client_restarts(self):
        m = re.search(r'"restarts":(\d+)', self.summary())
        if m:
            self.client_restarts += int(m.group(1))

    def keep_client(self):
        """Restarts a client that ended short of a finish. True once finished."""
        if self.client.poll() is None:
            return False
        self.count_client_restarts()
        if '"outcome":"finished"' in self.summary():
            return True
        # A harness left from a killed client ends by itself once it misses
        # the client; the next one must not meet its slot lock.
        deadline = time.time() + 60
        while self.pids("guestwarden") and time.time() < deadline:
            time.sleep(0.2)
        self.campaign_restarts += 1
        self.start_client()
        return False

    def run(self):
        self.prepare()
        watcher = threading.Thread(target=self.watch, daemon=True)
        watcher.start()
        self.start_client()
        actions = [("guestwarden", self.kill_harness), ("guestwarden+vm", self.kill_session),
                   ("vboxmanage", self.kill_command), ("client", self.kill_client)]
        while self.kills < self.args.kills:
            pause = self.rng.uniform(self.args.min_gap, self.args.max_gap)
            end = time.time() + pause
            while time.time() < end:
                self.keep_client()
                time.sleep(0.1)
            kind, action = self.rng.choice(actions)
            before, starts = set(self.pids("guestwarden")), self.starts()
            if action():
                self.kills += 1
                if kind != "vboxmanage":
                    self.kinds_note(kind)
                since = time.time()
                self.wait_recovery(since, before & set(self.pids("guestwarden")), starts)
                print("kill campaign: kill %d (%s), recovered after %.1f s"
                      % (self.kills, kind, time.time() - since), flush=True)
        # Let the guest finish its work and the task complete.
        open(os.path.join(self.slot, "shared", "go.txt"), "w").close()
        deadline = time.time() + 300
        finished = False
        while time.time() < deadline and not finished:
            finished = self.keep_client()
            time.sleep(0.2)
        if not finished:
            self.failures.append("the task did not finish")
            self.kill_client()
        self.stop_watch.set()
        watcher.join()
        self.check_record()
        status = self.client.returncode
        if finished and status != 0:
            self.failures.append("the task finished with status %s" % status)
        return self.final_checks()

    def final_checks(self):
        time.sleep(1)
        left_vms = [l for l in self.vboxmanage("list", "vms").splitlines() if l.strip()]
        for kind in ("hdds", "dvds", "floppies"):
            if self.slot in self.vboxmanage("list", kind):
                self.failures.append("slot medium left in %s" % kind)
        snapshots = [os.path.join(r, f) for r, _, fs in os.walk(self.slot) for f in fs
                     if f.endswith((".sav", ".vbox")) or "Snapshots" in r]
        if snapshots:
            self.failures.append("files of the VM left: %s" % snapshots[:5])
        deadline = time.time() + 10
        while self.ours() and time.time() < deadline:
            time.sleep(0.2)
        procs = self.ours()
        if procs:
            self.failures.append("processes left: %s" % [(p, c) for p, c, _ in procs])
            for p, _, _ in procs:
                self.kill(p)
        restarts = self.client_restarts + self.campaign_restarts
        print("kill campaign: seed %d, kills by kind: %s" % (self.args.seed, dict(sorted(self.kinds.items()))))
        for f in self.failures:
            print("kill campaign: FAULT: " + f)
        print("soak: %d kills, %d restarts, %d checkpoints lost, %d VMs left, worst recovery %.1f s"
              % (self.kills, restarts, self.lost, len(left_vms), self.worst_recovery))
        ok = not self.failures and not left_vms and self.lost == 0
        if ok and not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            print("kill campaign: files kept in " + self.work, file=sys.stderr)
        return 0 if ok else 1


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", required=True, help="build directory (build/release)")
    p.add_argument("--kills", type=int, default=50)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--min-gap", type=float, default=3.0, help="least seconds between kills")
    p.add_argument("--max-gap", type=float, default=12.0, help="most seconds between kills")
    p.add_argument("--work", type=int, default=60, help="guest seconds of work before the end")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    args = p.parse_args()
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "little")
    print("kill campaign: seed %d, %d kills" % (args.seed, args.kills), flush=True)
    sys.exit(Campaign(args).run())


if __name__ == "__main__":
    main()
