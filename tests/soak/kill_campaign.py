#!/usr/bin/env python3
"""Kill campaign: one checkpointing task runs under talox-client on the
VirtualBox simulator while, at seeded random moments, something of it is
killed with SIGKILL: the harness, the harness together with its VM process
(the whole session gone at once, as on a host crash), a VBoxManage in the
middle of a snapshot, power-off, registration or start command (found by
its argv in /proc), or the client itself. Some kills are aimed: at a
`snapshot take` (its VBoxManage, the harness, or the whole session, while
the command runs) and, once the guest has written its completion file, at
the finish (while the VM is removed, in the seconds before the finish
marker, and in the next start that repeats the finish). The client restarts
the harness after a temporary exit; when the client ends any other way short
of a finish, or is killed, the campaign starts a new client on the same slot,
as a real client does after its own restart.

The guest logs "step N" before each second of work. Watched all along:
vbox_checkpoint.xml always parses and its times never go backwards; the
number of VM processes (VBoxHeadless) of the task, which must never exceed
one; the registered VMs (a `list vms` that times out is counted as unknown,
never as none). Read from the harness log at the end: for every checkpoint
that completed, the last step the guest had logged before the snapshot
began; for every later start of the VM, the first step the guest logs. A
guest that resumes at a step not beyond the last completed checkpoint's
(a lost snapshot, a restore of an older one, a boot afresh) resumed before
the last checkpoint. Checked at the end: the task finished with status 0
and its finish marker says 0; no VM, medium, snapshot file or process is
left. Prints one line

    soak: K kills (A at snapshots, F at the finish), R restarts, T tasks lost,
    B of N resumes before the last checkpoint, D records damaged, P VM
    processes at most, V VMs left, worst recovery S s

where a kill counts as recovered once a harness runs again and the guest
has logged a new step since the kill (so a kill of a short VBoxManage
command that the harness outlived is timed to the guest's next step, not to
0 s). Exits non-zero unless T, B and D are 0, P is at most 1 and V is 0.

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

# Guest work kept by snapshots, each second logged as "step N" so that where
# a restarted guest resumed can be told; then steps of one second's wait for
# the go, still logged (a guest that logs nothing can't be seen recovering),
# for up to WAIT_STEPS seconds.
WAIT_STEPS = 3600


def guest_scenario(seconds):
    steps = "".join("log step %d\nwork 1 30\n" % i for i in range(1, seconds + 1))
    waits = "".join("log step %d\nwait go.txt 1\n" % i
                    for i in range(seconds + 1, seconds + WAIT_STEPS + 1))
    return "log soak guest up\n" + steps + waits + "wait go.txt\nwrite done.txt 0\nidle 600\n"


STEP = re.compile(r"Guest Log: step (\d+)")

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
        self.task_lost = False
        self.kill_mark = None
        self.resumes = self.early_resumes = 0
        self.worst_recovery = 0.0
        self.failures = []
        self.client = None
        self.client_runs = 0
        self.last_times = (0.0, 0.0)
        self.stop_watch = threading.Event()
        self.max_vms = 0
        self.max_vm_processes = 0
        self.vm_list_timeouts = 0
        self.aimed_snapshot = 0
        self.aimed_finish = 0

    # ---- files and processes -------------------------------------------
    def prepare(self):
        with open(os.path.join(self.work, "vbox_job.xml"), "w") as f:
            f.write(JOB)
        guest = os.path.join(self.work, "guest.txt")
        with open(guest, "w") as f:
            f.write(guest_scenario(self.args.work))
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

    def kill(self, pid):
        """SIGKILL; the first kill of an action notes where the harness log
        stood (recovery is timed from there)."""
        if self.kill_mark is None:
            self.kill_mark = len(self.harness_log())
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
            vm_processes = self.pids("VBoxHeadless")
            self.max_vm_processes = max(self.max_vm_processes, len(vm_processes))
            if len(vm_processes) > 1:
                self.failures.append("%d VM processes at once: %s" % (len(vm_processes), vm_processes))
            try:
                vms = [l for l in self.vboxmanage("list", "vms").splitlines() if l.strip()]
                self.max_vms = max(self.max_vms, len(vms))
                if len(vms) > 1:
                    self.failures.append("%d VMs registered at once: %s" % (len(vms), vms))
            except subprocess.TimeoutExpired:
                self.vm_list_timeouts += 1  # unknown, not none
            self.stop_watch.wait(0.1)

    # ---- the kills ---------------------------------------------------------
    def kill_harness(self):
        return any(self.kill(p) for p in self.pids("guestwarden"))

    def kill_session(self):
        hit = [self.kill(p) for p in self.pids("guestwarden") + self.pids("VBoxHeadless")]
        return any(hit)

    def running_command(self, words, timeout):
        """pid and argv of a VBoxManage of ours whose argv holds all of words."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            self.keep_client()
            for pid, comm, argv in self.ours():
                if comm == "VBoxManage" and all(w in argv for w in words):
                    return pid, argv
            time.sleep(0.005)
        return None, None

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

    def kill_at_snapshot(self):
        """While a snapshot is taken: its VBoxManage, the harness or the session."""
        pid, _ = self.running_command(("snapshot", "take"), 90)
        if pid is None:
            return False
        target = self.rng.choice(("vboxmanage", "guestwarden", "guestwarden+vm"))
        if target == "vboxmanage":
            hit = self.kill(pid)
        elif target == "guestwarden":
            hit = self.kill_harness()
        else:
            hit = self.kill_session()
        if hit:
            self.aimed_snapshot += 1
            self.kinds_note("snapshot: " + target)
        return hit

    def harness_log(self):
        try:
            with open(os.path.join(self.slot, "stderr.txt"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, count, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.harness_log().count(text) >= count:
                return True
            self.keep_client()
            time.sleep(0.01)
        return False

    # The log line that opens each moment of the finish worth a kill.
    FINISH_MOMENTS = (("removing the VM", "Deregistering VM."),
                      ("before the marker", "called talox_finish"),
                      ("repeated finish", "The task had already finished"))

    def kill_at_finish(self, moment, line, seen):
        """One kill during the finish, as soon as the harness logs `line` for
        the time after `seen` times: while the VM is removed, in the seconds
        before the finish marker, or in a start that repeats a recorded finish."""
        hit = self.wait_log(line, seen + 1, 180) and self.kill_harness()
        if hit:
            self.kills += 1
            self.aimed_finish += 1
            self.kinds_note("finish: " + moment)
            print("kill campaign: kill %d (finish: %s)" % (self.kills, moment), flush=True)
        return hit

    def kill_client(self):
        if self.client and self.client.poll() is None:
            self.kill(self.client.pid)
            self.client.wait()
            return True
        return False

    def kinds_note(self, kind):
        self.kinds[kind] = self.kinds.get(kind, 0) + 1

    def recovered(self, mark):
        """True when the task works again: since the kill (the harness log's
        length then), a harness has started the VM and echoed a step of its
        guest, or, with no start since, the harness echoed a new step. A new
        harness echoing what the old VM logged before its power-off is no
        recovery."""
        after = self.harness_log()[mark:]
        start = after.rfind("Successfully started VM.")
        if start >= 0:
            after = after[start:]
        return bool(self.pids("guestwarden")) and STEP.search(after) is not None and (
            start >= 0 or "guestwarden (7.5.26162): starting" not in after)

    def wait_recovery(self, since, mark):
        while time.time() - since < 180:
            self.keep_client()
            if self.recovered(mark):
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
                   ("vboxmanage", self.kill_command), ("client", self.kill_client),
                   ("snapshot", self.kill_at_snapshot)]
        finish_kills = min(self.args.finish_kills, self.args.kills)
        while self.kills < self.args.kills - finish_kills:
            pause = self.rng.uniform(self.args.min_gap, self.args.max_gap)
            end = time.time() + pause
            while time.time() < end:
                self.keep_client()
                time.sleep(0.1)
            kind, action = self.rng.choice(actions)
            self.kill_mark = None
            if action():
                self.kills += 1
                if kind not in ("vboxmanage", "snapshot"):
                    self.kinds_note(kind)
                since = time.time()
                self.wait_recovery(since, self.kill_mark)
                print("kill campaign: kill %d (%s), recovered after %.1f s"
                      % (self.kills, kind, time.time() - since), flush=True)
        # Let the guest finish its work and the task complete, with kills
        # aimed at the finish: each moment in turn (the repeated finish only
        # after a kill left one to repeat).
        # The finish kills fall on a task with a checkpoint behind it, whose
        # record holds CPU time: a restart that lost the finish would restore.
        if finish_kills and not self.wait_log("Checkpoint completed.",
                                              self.harness_log().count("Checkpoint completed.") + 1, 120):
            self.failures.append("no checkpoint before the finish")
        log = self.harness_log()
        seen = {line: log.count(line) for _, line in self.FINISH_MOMENTS}
        open(os.path.join(self.slot, "shared", "go.txt"), "w").close()
        for i in range(finish_kills):
            moment, line = self.FINISH_MOMENTS[i % len(self.FINISH_MOMENTS)]
            if i > 0:  # after a kill, only what the next start logs counts
                seen[line] = self.harness_log().count(line)
            if not self.kill_at_finish(moment, line, seen[line]):
                self.failures.append("no finish to kill at (%s)" % moment)
                break
            seen[line] += 1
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
        marker = ""
        try:
            with open(os.path.join(self.slot, "talox_finish_called")) as f:
                marker = f.read()
        except FileNotFoundError:
            pass
        self.task_lost = not finished or status != 0 or marker != "0\n"
        if self.task_lost:
            self.failures.append("the task was lost: finished %s, status %s, marker %r"
                                 % (finished, status, marker))
        self.check_resumes()
        return self.final_checks()

    def check_resumes(self):
        """Where each start of the VM resumed the guest, against the last
        checkpoint completed before it."""
        last_checkpoint = 0   # the step the guest had logged when it began
        step_seen = 0         # the last step echoed so far
        snapshot_step = None  # step_seen when the current snapshot began
        awaiting_resume = False
        self.resumes = self.early_resumes = 0
        for line in self.harness_log().splitlines():
            m = STEP.search(line)
            if m:
                step = int(m.group(1))
                if awaiting_resume:
                    self.resumes += 1
                    awaiting_resume = False
                    if step <= last_checkpoint:
                        self.early_resumes += 1
                        self.failures.append("the guest resumed at step %d, before the checkpoint "
                                             "at step %d" % (step, last_checkpoint))
                step_seen = step
            elif "Creating new snapshot for VM." in line:
                snapshot_step = step_seen
            elif "Checkpoint completed." in line and snapshot_step is not None:
                last_checkpoint = max(last_checkpoint, snapshot_step)
                snapshot_step = None
            elif "Successfully started VM." in line:
                awaiting_resume = True
                snapshot_step = None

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
        print("kill campaign: %d checkpoints completed, %d list-vms calls timed out"
              % (self.harness_log().count("Checkpoint completed."), self.vm_list_timeouts))
        for f in self.failures:
            print("kill campaign: FAULT: " + f)
        print("soak: %d kills (%d at snapshots, %d at the finish), %d restarts, %d tasks lost, "
              "%d of %d resumes before the last checkpoint, %d records damaged, "
              "%d VM processes at most, %d VMs left, worst recovery %.1f s"
              % (self.kills, self.aimed_snapshot, self.aimed_finish, restarts, int(self.task_lost),
                 self.early_resumes, self.resumes, self.lost, self.max_vm_processes, len(left_vms),
                 self.worst_recovery))
        ok = (not self.failures and not left_vms and self.lost == 0 and not self.task_lost
              and self.early_resumes == 0 and self.max_vm_processes <= 1)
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
    p.add_argument("--finish-kills", type=int, default=3,
                   help="of the kills, how many are aimed at the finish (at most 3 moments, then repeated)")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    args = p.parse_args()
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "little")
    print("kill campaign: seed %d, %d kills" % (args.seed, args.kills), flush=True)
    sys.exit(Campaign(args).run())


if __name__ == "__main__":
    main()
