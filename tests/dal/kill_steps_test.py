#!/usr/bin/env python3
"""korvane-server killed at each step of its guard of main.db and alert.db.

Runs the real korvane-server of the build tree in a temporary install tree
(loopback ports of the kernel's choice, read from its log), feeds it metric
datagrams for many new sources (each a main.db row; half of them with old
samples, so that the alerter, run every second, writes their going down
into alert.db), and kills it with SIGKILL:

- at the nth rename, renameat2, link, unlink, fsync or fdatasync of a
  thread (strace injects the signal as the call is entered: the state the
  step before leaves), for each n at which a thread's call touched the
  storage folder (but the series files) in a clean traced run of the same
  scenario: a run (start, new sources, checkpoints, stop); main.db moved
  away while it runs (the watch's mark, write-back and record), put back
  after the kill; the start after main.db went with a killed server (its
  journals moved aside); the start after it was put back (given back);
- at a random moment while new sources keep coming: plainly, after main.db
  was moved away (put back after the kill), after a copy was put over it.

After each kill the server is started again on the same folder. A start that
is refused says what to do in one line ("dal: [... storage does not start;
..."): the operator does the first way it offers that it can (the saved file
it names is at hand only when the operator moved it away) and starts again.
Each step must end with a server that started within two refusals, shows
every source it showed before the kill (but those the operator's own act did
away with, when a line said so), and stops leaving whole databases. A table
of the steps, the words and the outcomes is printed; a failed step fails the
test.

Usage: kill_steps_test.py SOURCE_DIR BUILD_DIR [test names]
Environment: KILL_STEPS_ALL=1 every step (a few minutes; else a sample
within about 90 s); KILL_STEPS_ONLY=emptied,watch only those scenarios of
the steps; KILL_STEPS_SEED=n the random moments; KEEP_TREE=1 leaves the
trees.
"""
import collections
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

SOURCE_DIR = BUILD_DIR = ""
PATIENCE = 120  # seconds for a start, a stop or an answer: ctest runs many tests at once
CALLS = ("rename", "renameat2", "link", "linkat", "unlink", "fsync", "fdatasync")
ROUNDS = 12  # rounds of new sources a step's work sends
REFUSED = "storage does not start"
ALL = os.environ.get("KILL_STEPS_ALL") == "1"
# Seconds the default mode spends on the kill steps (their clean runs
# included) and on the random kills: the whole file stays near 90 s.
DEFAULT_BUDGET = 45
MOVES_BUDGET = 20
MOVES_BUDGET_ALL = 300


def wait_until(predicate, limit=PATIENCE, every=0.05):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(every)
    return predicate()


def dwell(seconds):
    """Lets the server run on for a while: a moment to kill it at, or time
    for its periodic work (the watch, the alerter); nothing waits on it."""
    time.sleep(seconds)


def datagram(source, metric, at, value):
    """A metric datagram as korvane-agent writes it."""
    s, m = source.encode(), metric.encode()
    return b"C" + bytes([len(s)]) + s + bytes([len(m)]) + m + struct.pack("<Qd", at, value)


class Tree:
    """A temporary install tree with one storage folder that outlives the
    servers started on it."""

    def __init__(self, root):
        self.root = root
        for d in ("usr/sbin", "etc/korvane", "var/lib/korvane/db", "var/log/korvane"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        shutil.copytree(os.path.join(SOURCE_DIR, "share/korvane"), os.path.join(root, "usr/share/korvane"))
        # Cloud discovery's queries go to a loopback port held closed.
        self.closed = socket.socket()
        self.closed.bind(("127.0.0.1", 0))
        with open(os.path.join(root, "etc/korvane/server.cfg"), "w") as f:
            f.write("listen.web-ui = 127.0.0.1:0\nlisten.agent-data = 127.0.0.1:0\n"
                    "listen.agent-metrics = 127.0.0.1:0\naws.ec2.endpoint = http://127.0.0.1:%d/\n"
                    "test.alerter-interval = 1\n" % self.closed.getsockname()[1])
        self.db = os.path.join(root, "var/lib/korvane/db")
        self.log = os.path.join(root, "var/log/korvane/korvane-server.log")
        self.aside = os.path.join(root, "moved-away")  # where the operator moves what a line says to move away
        os.makedirs(self.aside)
        self.proc = None
        self.ui = self.udp = 0

    def close(self):
        self.kill()
        self.closed.close()

    def log_size(self):
        try:
            return os.path.getsize(self.log)
        except FileNotFoundError:
            return 0

    def lines(self, since=0):
        """The log's lines from byte offset since, without their time prefix."""
        try:
            with open(self.log, "rb") as f:
                f.seek(since)
                text = f.read().decode(errors="replace")
        except FileNotFoundError:
            return []
        return [l[27:] if len(l) > 27 else l for l in text.splitlines()]

    def start(self, strace=None):
        """Starts korvane-server -f (under strace with these arguments);
        'started' once it listens (its ports read), 'ended' when it ended
        first. Its output goes to stdout.txt."""
        self.since = self.log_size()
        cmd = [os.path.join(BUILD_DIR, "src/server/korvane-server"), "-f"]
        if strace:
            cmd = ["strace", "-f", "-qq", "-o", strace.get("out", "/dev/null"), "-e",
                   "trace=" + ",".join(CALLS)] + strace.get("args", []) + cmd
        out = open(os.path.join(self.root, "stdout.txt"), "ab")
        self.proc = subprocess.Popen(cmd, cwd=os.path.join(self.root, "usr/sbin"), stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=out)
        out.close()
        listening = lambda: any(l.startswith("udp: started, listening on") for l in self.lines(self.since))
        if not wait_until(lambda: self.proc.poll() is not None or listening()):
            raise AssertionError("korvane-server neither listens nor ends %d s after its start" % PATIENCE)
        if not listening():
            self.proc.wait()
            return "ended"
        lines = self.lines(self.since)
        self.ui = port_of(lines, r"web: listening on 127\.0\.0\.1:(\d+) \(web ui\)$")
        self.udp = port_of(lines, r"udp: started, listening on 127\.0\.0\.1:(\d+)$")
        return "started"

    def running(self):
        proc = self.proc  # the load's thread asks while the test's kills
        return proc is not None and proc.poll() is None

    def kill(self):
        """SIGKILL to the server (and to strace with it), then waits."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            pid = server_pid(self.proc.pid)
            os.kill(pid, signal.SIGKILL)
            if pid != self.proc.pid:
                wait_until(lambda: self.proc.poll() is not None, 10)
                if self.proc.poll() is None:
                    self.proc.kill()
        self.proc.wait()
        self.proc = None

    def stop(self):
        """SIGTERM, and the exit status (None: killed after PATIENCE)."""
        os.kill(server_pid(self.proc.pid), signal.SIGTERM)
        try:
            status = self.proc.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        self.proc = None
        return status

    def sources(self):
        """The source names the web API lists; None when it does not answer."""
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/getsrcnames" % self.ui, timeout=30) as r:
                body = json.loads(r.read())
        except (OSError, ValueError):
            return None
        if not isinstance(body, dict) or "servers" not in body:
            self.said = body  # an error reply
            return None
        return set(body["servers"] or [])

    def send(self, sock, names, old):
        now = int(time.time())
        for n in names:
            # Old samples: the source is down at the alerter's next run (an alert.db entry).
            at = now - 3600 if old(n) else now
            for metric in ("kill.a", "kill.b"):
                try:
                    sock.sendto(datagram(n, metric, at, 1.0), ("127.0.0.1", self.udp))
                except OSError:
                    pass


def integrity(path):
    """SQLite's integrity check of the database at path (of a stopped
    server): "ok", or what it found."""
    try:
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        try:
            return "; ".join(r[0] for r in db.execute("PRAGMA integrity_check").fetchall()[:3])
        finally:
            db.close()
    except sqlite3.Error as e:
        return str(e)


def killed_by_strace(proc):
    """Whether the process strace ran ended by SIGKILL (strace ends as it did)."""
    return proc.returncode in (-signal.SIGKILL, 128 + signal.SIGKILL)


def port_of(lines, pattern):
    port = 0
    for l in lines:
        m = re.match(pattern, l)
        if m:
            port = int(m.group(1))
    return port


def server_pid(pid):
    """korvane-server's pid: pid itself, or strace's child."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = f.read().split()
    except OSError:
        return pid
    try:
        with open("/proc/%d/comm" % pid) as f:
            if f.read().strip() != "strace":
                return pid
    except OSError:
        return pid
    return int(kids[0]) if kids else pid


class Work:
    """New sources sent in rounds, and the sources the API showed (each one
    shown is acknowledged)."""

    def __init__(self, tree, prefix):
        self.tree = tree
        self.prefix = prefix
        self.count = 0
        self.acked = set()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def close(self):
        self.sock.close()

    def round(self, n=20):
        names = ["%s-%d" % (self.prefix, self.count + i) for i in range(n)]
        self.count += n
        self.tree.send(self.sock, names, lambda s: int(s.rsplit("-", 1)[1]) % 2 == 1)
        shown = self.tree.sources()
        if shown is not None:
            self.acked |= shown

    def run_until_dead(self, limit, rounds=None):
        """Rounds until the server ends or limit seconds (or rounds) passed;
        whether it ended."""
        deadline = time.monotonic() + limit
        done = 0
        while time.monotonic() < deadline and (rounds is None or done < rounds):
            if not self.tree.running():
                return True
            self.round()
            done += 1
        return not self.tree.running()


# An operator's reading of a refusal: the ways the line offers, in order,
# each a list of acts; an act the operator cannot do (a saved file it does
# not have) makes the way one it cannot take.
BRACKETS = re.compile(r"\[([^\]]*)\]")


def ways_of(line):
    """The ways a refusal line offers, first first: (acts, case), acts a list
    of ("move", a, b), ("remove", x), ("away", x), ("put-saved", path), case
    what the way is for when the line asks the operator which file stands
    at the path: "very" (the very file), "copy" (a saved copy), else None."""
    at = line.find(REFUSED)
    said = line[:at]
    advice = line[at + len(REFUSED):].lstrip(";: ")
    # Cut the advice into ways: "...; or, to ...", "...; if it is ...", "... or ...".
    parts = re.split(r"(; or, |; if it is another file|; if it is a saved copy|; or |, or, |; to start | \(only when the "
                     r"journal came with the file put back: )", advice)
    ways = []
    for i in range(0, len(parts), 2):
        cut = parts[i - 1] if i else ""
        case = "copy" if "another file" in cut or "saved copy" in cut else \
            "very" if re.match(r"if \[[^\]]*\] is (?:that|the) very file", parts[i]) else None
        acts = acts_of(parts[i], said)
        if acts:
            ways.append((acts, case))
    return ways


def acts_of(text, said):
    acts = []
    for m in re.finditer(r"move ((?:\[[^\]]*\](?:, )?)+) to \[([^\]]*)\]", text):
        acts.append(("move", BRACKETS.findall(m.group(1))[0], m.group(2)))
    for m in re.finditer(r"move ((?:\[[^\]]*\](?:, )?)+) (?:out of \[[^\]]*\]|away)", text):
        acts += [("away", p) for p in BRACKETS.findall(m.group(1))]
    for m in re.finditer(r"move (it|them) (?:away|out of)", text):
        # What the line named before its advice: the journals in brackets
        # within parentheses ("(... [a], [b])"), else every file but the
        # database's own (its marks).
        named = re.search(r"\(((?:\[[^\]]*\](?:, )?)+)\)", said)
        paths = BRACKETS.findall(named.group(1)) if named else BRACKETS.findall(said)[1:]
        acts += [("away", p) for p in paths]
    for m in re.finditer(r"remove \[([^\]]*)\]", text):
        acts.append(("remove", m.group(1)))
    for m in re.finditer(r"put (?:the|a) saved \S+ (?:back )?at \[([^\]]*)\]", text):
        acts.append(("put-saved", m.group(1)))
    for m in re.finditer(r"the series folders(?: \(00 to 99\))? out of \[([^\]]*)\]", text):
        acts.append(("series-away", m.group(1)))
    return acts


def do_way(tree, way, saved):
    """Does the acts of a way; False (nothing done) when one needs a saved
    file the operator does not have. The line names files as the server
    does, from its working directory."""
    if any(a[0] == "put-saved" for a in way) and not saved:
        return False
    sbin = os.path.join(tree.root, "usr/sbin")
    way = [(a[0],) + tuple(os.path.normpath(os.path.join(sbin, p)) for p in a[1:]) for a in way]
    for act in way:
        if act[0] == "move":
            os.rename(act[1], act[2])
        elif act[0] == "remove":
            os.remove(act[1])
        elif act[0] == "away":
            if os.path.lexists(act[1]):
                os.rename(act[1], os.path.join(tree.aside, "%d-%s" % (time.monotonic_ns(), os.path.basename(act[1]))))
        elif act[0] == "put-saved":
            os.rename(saved.pop(), act[1])
        elif act[0] == "series-away":
            for d in os.listdir(act[1]):
                if re.fullmatch(r"\d\d", d):
                    os.rename(os.path.join(act[1], d), os.path.join(tree.aside, "%d-%s" % (time.monotonic_ns(), d)))
    return True


Outcome = collections.namedtuple("Outcome", "step words result ok")


def traced_calls(tree, trace, every=False, killed=False):
    """(thread, call, path) of each traced call in a strace output file (-y:
    descriptors with their paths), in the storage folder (every: anywhere);
    killed: only those a SIGKILL ended ("= ?")."""
    sbin = os.path.join(tree.root, "usr/sbin")
    with open(trace) as f:
        for line in f:
            m = re.match(r'(\d+)\s+(\w+)\((?:\w*<[^>]*>, )?(?:\d+<([^>]*)>|"([^"]*)")', line)
            if not m or m.group(2) not in CALLS or (killed and not re.search(r"(= \?|<unfinished \.\.\.>)$", line.rstrip())):
                continue
            path = os.path.normpath(os.path.join(sbin, m.group(3) or m.group(4)))
            if every or path == tree.db or path.startswith(tree.db + "/"):
                yield m.group(1), m.group(2), path


class KillStepsTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="korvane-kill-")
        self.trees = 0
        self.table = []
        self.rng = random.Random(int(os.environ.get("KILL_STEPS_SEED", str(int(time.time())))))
        self.tree = None
        self.gone = set()
        self.nothing_left = False  # the folder emptied, and nothing of its databases left to tell

    def tearDown(self):
        if self.tree:
            self.tree.close()
        if os.environ.get("KEEP_TREE") != "1":
            shutil.rmtree(self.base, ignore_errors=True)
        else:
            print("trees kept in", self.base)

    def new_tree(self):
        if self.tree:
            self.tree.close()
        self.trees += 1
        self.tree = Tree(os.path.join(self.base, "t%d" % self.trees))
        self.work = None
        return self.tree

    def recover(self, step, acked, saved=None, loose=frozenset(), knows=None):
        """Starts the server again after a kill and follows the words of
        each refusal; records the outcome, then stops the server and checks
        its databases. Of the acknowledged sources, those in loose may be
        lost when a line says that something was: the operator's own act
        did away with them (a file put back over the copy the server went
        on with). knows: what the operator put at the path of main.db, when a
        line asks ("very": the very file; "copy": a saved copy)."""
        tree = self.tree
        words, refusals = [], 0
        chose_copy = False
        while True:
            state = tree.start()
            if state == "started":
                break
            lines = [l for l in tree.lines(tree.since) if l.startswith("dal: [") and REFUSED in l]
            if not lines:
                tail = "\n".join(tree.lines(tree.since)[-8:])
                return self.record(step, words, "ended without a refusal line: " + tail, False)
            refusals += 1
            words.append(" | ".join(lines))
            if refusals > 2:
                return self.record(step, words, "refused %d times" % refusals, False)
            for line in lines:  # each database refused says its own
                # The first way the operator can take; of those the line
                # offers for the very file and for a saved copy, the one
                # for what the operator knows it put there.
                ways = [(w, case) for w, case in ways_of(line) if not (knows and case and case != knows)]
                try:
                    way, case = next(((w, case) for w, case in ways if do_way(tree, w, saved)), (None, None))
                except OSError as e:
                    return self.record(step, words, "the words cannot be followed: %s" % e, False)
                if way is None:
                    return self.record(step, words, "no way in the words the operator can take", False)
                # A saved copy taken for what it is loses what the server stored since.
                chose_copy = chose_copy or case == "copy"
                words.append("did: " + "; ".join(" ".join(a) for a in way))
        said = [l for l in tree.lines(tree.since) if l.startswith("dal: [")]
        words += said
        shown = tree.sources()
        if shown is None:
            return self.record(step, words, "started, but the API does not answer", False)
        lost = acked - shown
        goes_on = [l for l in said if "to go on with what that server held instead" in l]
        if lost and goes_on:
            # The server started on a file put over the one it held, and says
            # where what it held went: the operator goes on with that.
            tail = goes_on[-1][goes_on[-1].find("stop the server and "):]
            moves = re.findall(r"move \[([^\]]*)\] to \[([^\]]*)\]", tail)
            if moves and tree.stop() == 0:
                way = [("move", a, b) for a, b in moves]
                do_way(tree, way, None)
                words.append("did: " + "; ".join(" ".join(a) for a in way))
                if tree.start() != "started":
                    return self.record(step, words, "not started after the move the line named", False)
                shown = tree.sources() or set()
                lost = acked - shown
        told = any(" lost" in w for w in words) or self.nothing_left or chose_copy
        excused = lost & loose if told else set()
        lost -= excused
        self.gone = excused  # not to be asked of the next steps
        if lost:
            silent = "" if said else " in silence"
            return self.record(step, words, "started%s, %d of %d acknowledged sources lost (%s...)" %
                               (silent, len(lost), len(acked), sorted(lost)[:3]), False)
        status = tree.stop()
        if status != 0:
            return self.record(step, words, "no clean stop after the start (status %s)" % status, False)
        for name in ("main.db", "alert.db"):
            check = integrity(os.path.join(tree.db, name))
            if check != "ok":
                return self.record(step, words, "%s is damaged: %s" % (name, check), False)
        return self.record(step, words, "started after %d refusal(s), %d acknowledged kept%s" %
                           (refusals, len(acked) - len(excused),
                            (", %d lost with the folder emptied before the watch looked (a fresh start)"
                             if self.nothing_left else ", %d lost with what the operator did away with")
                            % len(excused) if excused else ""),
                           True)

    def record(self, step, words, result, ok):
        self.table.append(Outcome(step, words, result, ok))
        if not ok:
            self.tree.kill()
            self.new_tree()  # the next step starts anew
        return ok

    def fresh_work(self, prefix):
        if self.work:
            self.work.close()
        self.work = Work(self.tree, prefix)
        return self.work

    def warm_tree(self):
        """A new tree whose folder a server already used: started, fed,
        stopped. Its files are then as after any stop."""
        tree = self.new_tree()
        self.assertEqual(tree.start(), "started", "\n".join(tree.lines()))
        work = self.fresh_work("warm")
        for _ in range(2):
            work.round()
        self.assertEqual(tree.stop(), 0, "\n".join(tree.lines()[-20:]))
        return tree

    # The scenarios a kill step runs. Each is a list of phases; the one
    # marked traced runs under strace (each start in it), the operator's
    # acts between them are plain. A scenario returns what the operator
    # saved (a file it moved away and still holds).
    def scenario(self, name, strace):
        """Runs scenario name, its traced phase under strace with these
        options; (killed, saved, work, loose): killed tells whether the
        server died by SIGKILL in the traced phase; loose, the acknowledged
        sources the operator's own act may have done away with."""
        tree = self.new_tree() if name == "first" else self.warm_tree()
        self.nothing_left = False
        warm = self.work.acked if self.work else set()
        work = self.fresh_work(name[:2])
        work.acked |= warm
        loose = set()
        main, x = os.path.join(tree.db, "main.db"), os.path.join(tree.root, "x.db")

        def run(traced, then=None, rounds=ROUNDS):
            """A start, rounds of new sources, then (an act while the server
            runs), time for the alerter and the watch, and a stop; whether
            the server was killed (by strace, or as it stopped)."""
            if tree.start(strace if traced else None) == "ended":
                return killed_by_strace(tree.proc)
            if work.run_until_dead(PATIENCE, rounds=rounds):
                return True
            if then:
                then()
            dwell(2.5)  # the watch looks each second; the alerter runs each second
            if not tree.running():
                return True
            return tree.stop() != 0

        def refused_start(traced):
            """A start meant to be refused; whether it was killed instead."""
            state = tree.start(strace if traced else None)
            if state == "started":
                raise AssertionError("started: " + "\n".join(tree.lines(tree.since)))
            return killed_by_strace(tree.proc)

        def moved_and_killed():
            self.assertEqual(tree.start(), "started")
            work.run_until_dead(PATIENCE, rounds=3)
            os.rename(main, x)
            tree.kill()  # before the watch looks (it looks each second)

        if name in ("first", "run"):
            # The first start on an empty folder (its name, the databases
            # made), or one on a folder a server used.
            killed = run(True)
            saved = []
        elif name == "emptied":
            # The storage folder emptied while the server runs (a clean-up
            # gone wrong): it takes its lock again, names the folder again
            # and writes both databases back. Without a write-back the
            # sources go with the folder, which a line must say.
            def empty():
                loose.update(work.acked)
                for entry in os.listdir(tree.db):
                    p = os.path.join(tree.db, entry)
                    shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)
                wait_until(lambda: not tree.running() or sum(
                    "was removed" in l for l in tree.lines(tree.since)) >= 2)
            killed = run(True, empty, rounds=3)
            saved = []
            # Killed before the watch left anything (no database, no mark,
            # no copy, here or beside the log): nothing tells a next start
            # what was there, and it starts as on a fresh folder.
            logs = os.path.dirname(tree.log)
            self.nothing_left = not any(f.startswith(("main.db", "alert.db"))
                                        for d in (tree.db, logs) for f in os.listdir(d))
        elif name == "watch":
            # main.db moved away while the server runs; the operator puts it
            # back after the kill, over whatever the server left.
            def away():
                os.rename(main, x)
                wait_until(lambda: not tree.running() or any(
                    "was removed" in l for l in tree.lines(tree.since)))
            killed = run(True, away, rounds=3)
            tree.proc = None
            if os.path.exists(x):  # not when the kill came before the move
                os.replace(x, main)
            saved = []
        elif name == "aside":
            # The start after main.db went with the server: it moves the
            # journals aside (and is refused); the operator holds the file.
            moved_and_killed()
            killed = refused_start(True)
            saved = [x]
        elif name == "give-back":
            # The same, then the file put back: the start gives the journals back.
            moved_and_killed()
            refused_start(False)
            os.rename(x, main)
            killed = run(True, rounds=3)
            saved = []
        else:
            raise ValueError(name)
        tree.proc = None
        return killed, saved, work, loose

    def steps_of(self, name):
        """The kill steps of scenario name: (call, n) for each nth call of a
        thread, of each kind, that touched a file of the storage folder but
        the series files, in a clean traced run."""
        trace = os.path.join(self.base, "clean-%s.txt" % name)
        killed, _, _, _ = self.scenario(name, {"out": trace, "args": ["-y"]})
        self.assertFalse(killed, "the clean run of %s was killed" % name)
        steps = set()
        count = collections.Counter()
        for tid, call, path in traced_calls(self.tree, trace, every=True):
            count[(tid, call)] += 1
            name_in = os.path.relpath(path, self.tree.db)
            if not name_in.startswith("..") and not re.match(r"\d\d/", name_in):
                steps.add((call, count[(tid, call)]))
        return sorted(steps)

    def kill_step(self, name, call, n):
        out = os.path.join(self.base, "step.txt")
        killed, saved, work, loose = self.scenario(
            name, {"out": out, "args": ["-y", "-e", "inject=%s:signal=KILL:when=%d" % (call, n)]})
        step = "%s: %s #%d" % (name, call, n)
        if not killed:
            step += " (not reached)"
        else:
            hit = [p for (_, c, p) in traced_calls(self.tree, out, every=True, killed=True) if c == call]
            if hit:
                step += " " + os.path.relpath(hit[-1], self.tree.db)
        self.recover(step, set(work.acked), saved, loose, knows="very")

    def test_kill_at_each_step(self):
        self.assertIsNotNone(shutil.which("strace"), "strace is not installed (scripts/install-deps.sh installs it)")
        t0 = time.monotonic()
        plan = []
        names = ("first", "run", "watch", "emptied", "aside", "give-back")
        only = os.environ.get("KILL_STEPS_ONLY")
        for name in names if not only else only.split(","):
            steps = self.steps_of(name)
            print("\n%s: calls that touch the storage folder, per thread: %s" % (name, steps), file=sys.stderr)
            plan.append((name, steps))
        # Round robin over the scenarios, so that the default mode's budget
        # reaches each of them.
        order = []
        while any(steps for _, steps in plan):
            for name, steps in plan:
                if steps:
                    order.append((name,) + steps.pop(0))
        for name, call, n in order:
            if not ALL and time.monotonic() - t0 > DEFAULT_BUDGET:
                break
            self.kill_step(name, call, n)
        self.report()

    def test_kill_under_load_and_around_moves(self):
        """SIGKILL at a random moment while new sources keep coming: plainly;
        after main.db (or alert.db) was moved away (put back after the
        kill); after a copy of main.db was put over it."""
        t0 = time.monotonic()
        self.new_tree()
        kinds = ["plain", "moved-back", "copied-over", "alert-moved-back"]
        i = 0
        while i < len(kinds) or time.monotonic() - t0 < (MOVES_BUDGET_ALL if ALL else MOVES_BUDGET):
            kind = kinds[i % len(kinds)]
            i += 1
            tree = self.tree
            prev = (self.work.acked - self.gone) if self.work else set()
            work = self.fresh_work("%s%d" % (kind[:2], i))
            work.acked |= prev
            self.assertEqual(tree.start(), "started", "\n".join(tree.lines(tree.since)))
            work.round()
            load = threading.Thread(target=work.run_until_dead, args=(PATIENCE,))
            load.start()
            before, after = self.rng.uniform(0, 1.5), self.rng.uniform(0, 2.5)
            main, x = os.path.join(tree.db, "main.db"), os.path.join(tree.root, "x.db")
            if kind == "alert-moved-back":
                main = os.path.join(tree.db, "alert.db")
            dwell(before)
            strict = set(work.acked)  # before the act: never to be lost
            if kind.endswith("moved-back"):
                os.rename(main, x)
            elif kind == "copied-over":
                # A copy of the file alone (a copy torn by a checkpoint
                # writing as it was read is made again: no backup at all).
                for _ in range(10):
                    shutil.copyfile(main, x)
                    if integrity(x) == "ok":
                        break
                os.rename(x, main)
            dwell(after)
            tree.kill()
            load.join()
            if kind.endswith("moved-back"):
                os.replace(x, main)
            # Put back over the copy the server went on with, the file takes
            # the place of what the server stored since.
            loose = set(work.acked) - strict if kind.endswith("moved-back") else set()
            # A copy put over it lacks what the server stored after the copy,
            # and what its journal held: the operator restored an older file.
            loose = set(work.acked) if kind == "copied-over" else loose
            self.recover("%s, kill %.2f s after" % (kind, after), set(work.acked), loose=loose,
                         knows="copy" if kind == "copied-over" else "very")
        self.report()

    def report(self):
        out = ["", "%-44s | %-5s | %s" % ("step killed", "ok", "outcome / words")]
        for o in self.table:
            out.append("%-44s | %-5s | %s" % (o.step, "ok" if o.ok else "FAIL", o.result))
            for w in o.words:
                out.append("%-44s |       |   %s" % ("", w))
        print("\n".join(out), file=sys.stderr)
        failed = [o for o in self.table if not o.ok]
        self.assertEqual(failed, [], "%d of %d steps failed" % (len(failed), len(self.table)))


if __name__ == "__main__":
    SOURCE_DIR, BUILD_DIR = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
