#!/usr/bin/env python3
"""./run.sh's start-up and stop path on a temporary install tree.

Runs the real script (without installing packages or building: it installs
what the build tree holds) with KORVANE_PREFIX pointing at a temporary tree
whose server.cfg and agent.cfg use free loopback ports, so it collides neither
with a real run nor with other tests. The agent's configuration needs the
server's ports before either program runs, so they cannot be the kernel's
choice at the server's bind: start() starts ./run.sh again on other ports when
one was taken in between. Checks that a second instance on the same tree fails
with the reason on the terminal and leaves the first running untouched, and
that SIGTERM, SIGINT (Ctrl-C) and SIGHUP (kill, or the terminal closing) stop
the agent, then the server, each ending normally, and leave no process
behind.

Usage: run_test.py SOURCE_DIR BUILD_DIR
"""
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

SOURCE_DIR = BUILD_DIR = ""
START_LIMIT = 120  # seconds; ctest runs many tests at once
STOP_LIMIT = 120


def free_ports(count):
    """count distinct loopback ports that are free for TCP and UDP (the agent
    port is both) when asked. Any process may take one before the programs
    bind it: whoever uses them starts again on others when that happens."""
    held, ports = [], []
    try:
        while len(ports) < count:
            t = socket.socket()
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            held += [t, u]
            t.bind(("127.0.0.1", 0))
            try:
                u.bind(("127.0.0.1", t.getsockname()[1]))  # ports: retried (start, run_script)
            except OSError:
                continue
            ports.append(t.getsockname()[1])
        return ports
    finally:
        for s in held:
            s.close()


def log_lines(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def last_pid(path, program):
    """The pid of the last run's start line in a program's log."""
    pids = [int(m.group(1)) for line in log_lines(path)
            if (m := re.search(r"Korvane %s v\S+ starting: pid=(\d+)" % program, line))]
    return pids[-1] if pids else None


def exists(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1][0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def processes_in(tree):
    """Processes whose working directory or program lies in the tree."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        for link in ("cwd", "exe"):
            try:
                target = os.readlink("/proc/%s/%s" % (entry, link))
            except OSError:
                continue
            if target == tree or target.startswith(tree + "/"):
                found.append("%s (%s -> %s)" % (entry, link, target))
                break
    return found


def wait_until(predicate, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class Terminal:
    """./run.sh on a terminal of its own, as a user starts it."""

    def __init__(self, env):
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM, signal.SIGPIPE):
                signal.signal(sig, signal.SIG_DFL)
            os.execve(os.path.join(SOURCE_DIR, "run.sh"), ["run.sh"], env)
        self.output = b""
        self.status = None
        self.closing = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        # Polls, so that close() can release the terminal: a read blocked on
        # it would keep it open.
        while not self.closing:
            if not select.select([self.master], [], [], 0.05)[0]:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            self.output += data

    def text(self):
        return self.output.decode(errors="replace")

    def type(self, data):
        os.write(self.master, data)

    def close(self):
        """Closes the terminal, as closing its window does."""
        self.closing = True
        self.reader.join()
        if self.master is not None:
            os.close(self.master)
            self.master = None

    def wait(self, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                return True
            time.sleep(0.05)
        return False

    def kill(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except ProcessLookupError:
                pass
        self.close()


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="korvane-run-")
        self.tree = os.path.join(self.root, "tree")
        os.makedirs(os.path.join(self.tree, "etc/korvane"))
        self.use_new_ports()
        self.env = dict(os.environ, KORVANE_PREFIX=self.tree, KORVANE_SKIP_BUILD="1", BUILD_DIR=BUILD_DIR)
        self.terminals = []

    def tearDown(self):
        for t in self.terminals:
            t.kill()
        for pid in (last_pid(self.server_log, "server"), last_pid(self.agent_log, "agent")):
            if pid and exists(pid):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.root, ignore_errors=True)

    def use_new_ports(self, agent_extra=None):
        """Configurations on free ports (see free_ports); agent_extra: more
        agent.cfg lines (default: those of the last call)."""
        if agent_extra is not None:
            self.agent_extra = agent_extra
        self.web, self.agent_port = free_ports(2)
        self.write("etc/korvane/server.cfg",
                   "listen.web-ui = 127.0.0.1:%d\n"
                   "listen.agent-metrics = 127.0.0.1:%d\n"
                   "listen.agent-data = 127.0.0.1:%d\n" % (self.web, self.agent_port, self.agent_port))
        self.write("etc/korvane/agent.cfg",
                   "server = 127.0.0.1\nport.agent-metrics = %d\nport.agent-data = %d\nmetadata.probe = 0\n%s"
                   % (self.agent_port, self.agent_port, getattr(self, "agent_extra", "")))

    def run_script(self):
        """./run.sh to its end without a terminal, started again on other
        ports when the server could not bind one; its output."""
        for _ in range(5):
            r = subprocess.run([os.path.join(SOURCE_DIR, "run.sh")], env=self.env, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=START_LIMIT)
            said = r.stdout + r.stderr
            if "address already in use" not in said:
                return r.returncode, said
            self.use_new_ports()
        return r.returncode, said

    def write(self, rel, text):
        with open(os.path.join(self.tree, rel), "w") as f:
            f.write(text)

    def read(self, rel):
        with open(os.path.join(self.tree, rel)) as f:
            return f.read()

    @property
    def server_log(self):
        return os.path.join(self.tree, "var/log/korvane/korvane-server.log")

    @property
    def agent_log(self):
        return os.path.join(self.tree, "var/log/korvane/korvane-agent.log")

    def ping(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/ping" % self.web, timeout=5) as r:
                return r.status
        except OSError:
            return None

    def start(self):
        """Starts ./run.sh on a terminal; returns it with the two programs'
        pids. Starts it again on other ports when the server could not bind
        one (another process took it after free_ports)."""
        for _ in range(5):
            t = Terminal(self.env)
            self.terminals.append(t)
            ok = wait_until(lambda: "running" in t.text() or t.wait(0), START_LIMIT)
            if "running" in t.text() or "address already in use" not in t.text():
                break
            self.use_new_ports()
        self.assertTrue(ok and "running" in t.text(), "no \"running\" from ./run.sh:\n" + t.text())
        server, agent = last_pid(self.server_log, "server"), last_pid(self.agent_log, "agent")
        self.assertTrue(server and exists(server) and agent and exists(agent), t.text())
        self.assertIn("http://127.0.0.1:%d/" % self.web, t.text())
        self.assertEqual(self.ping(), 200)
        return t, server, agent

    def assert_stopped_in_order(self, t, server, agent, status):
        self.assertTrue(t.wait(STOP_LIMIT), "./run.sh did not end:\n" + t.text())
        self.assertEqual(t.status, status, t.text())
        # Each program ended normally, with exit status 0 (./run.sh says
        # otherwise; not seen when the terminal itself was closed).
        self.assertNotIn("ended with exit status", t.text())
        self.assertNotIn("did not stop within", t.text())
        self.assertFalse(exists(server) or exists(agent), t.text())
        self.assertEqual(processes_in(self.tree), [], t.text())
        agent_exit = [l for l in log_lines(self.agent_log) if l.endswith(" agent exiting")]
        server_exit = [l for l in log_lines(self.server_log) if l.endswith(" main: exit sequence starting")]
        self.assertTrue(agent_exit and server_exit, t.text())
        # Timestamps ("2006/01/02 15:04:05.000000") sort as text.
        self.assertLessEqual(agent_exit[-1][:26], server_exit[-1][:26], "the agent must stop first")
        self.assertTrue(log_lines(self.server_log)[-1].endswith("log closed, goodbye"))

    def test_second_instance_fails_and_leaves_the_first_untouched(self):
        first, server, agent = self.start()
        configs = (self.read("etc/korvane/server.cfg"), self.read("etc/korvane/agent.cfg"))
        server_lines = len(log_lines(self.server_log))
        agent_lines = len(log_lines(self.agent_log))

        second = subprocess.run([os.path.join(SOURCE_DIR, "run.sh")], env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=START_LIMIT)
        said = second.stdout + second.stderr
        self.assertNotEqual(second.returncode, 0, said)
        self.assertNotIn("running", said)
        self.assertIn("korvane-server failed to start", said)
        # The second server stops at the storage directory's lock, before it
        # opens the log: its reason, naming the first server, is its own output
        # shown on the terminal, and the first server's log gets no line.
        self.assertIn("in use by another process (pid %d)" % server, said)
        self.assertEqual(log_lines(self.server_log)[server_lines:], [], "the second server wrote into the log")
        self.assertEqual(log_lines(self.agent_log)[agent_lines:], [], "a second agent was started")

        self.assertTrue(exists(server) and exists(agent))
        self.assertEqual(self.ping(), 200)
        self.assertEqual((self.read("etc/korvane/server.cfg"), self.read("etc/korvane/agent.cfg")), configs)
        self.assertFalse(first.wait(0), "the first ./run.sh ended:\n" + first.text())

        os.kill(first.pid, signal.SIGTERM)
        self.assert_stopped_in_order(first, server, agent, 128 + signal.SIGTERM)

    def test_a_stop_signal_stops_the_agent_then_the_server(self):
        cases = [
            ("SIGTERM", lambda t: os.kill(t.pid, signal.SIGTERM), signal.SIGTERM),
            ("SIGHUP", lambda t: os.kill(t.pid, signal.SIGHUP), signal.SIGHUP),
            ("Ctrl-C", lambda t: t.type(b"\x03"), signal.SIGINT),
            ("terminal closed", lambda t: t.close(), signal.SIGHUP),
        ]
        for name, stop, sig in cases:
            with self.subTest(name):
                t, server, agent = self.start()
                stop(t)
                self.assert_stopped_in_order(t, server, agent, 128 + sig)

    def test_a_configuration_fault_is_reported_and_nothing_is_left(self):
        self.write("etc/korvane/server.cfg", "retention = 0\n")
        r = subprocess.run([os.path.join(SOURCE_DIR, "run.sh")], env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=START_LIMIT)
        said = r.stdout + r.stderr
        self.assertNotEqual(r.returncode, 0, said)
        self.assertNotIn("running", said)
        self.assertIn('bad value "0" for "retention"', said)
        self.assertEqual(processes_in(self.tree), [])

        self.use_new_ports("reportinterval = 5\n")
        returncode, said = self.run_script()
        self.assertNotEqual(returncode, 0, said)
        self.assertNotIn("running", said)
        self.assertIn("korvane-agent failed to start", said)
        self.assertIn("value of report interval (5) must be between 20 and 600 seconds", said)
        self.assertIn("stopping korvane-server", said)
        self.assertEqual(processes_in(self.tree), [])
        self.assertTrue(log_lines(self.server_log)[-1].endswith("log closed, goodbye"))


if __name__ == "__main__":
    SOURCE_DIR, BUILD_DIR = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
