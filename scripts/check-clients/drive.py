#!/usr/bin/env python3
"""Drives each AI tool in tmux against the scripted model, with Tovrel in Auto watching it, and
prints one table of what Tovrel and the simulated Mac showed. See ../check-clients.sh."""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clients import CLIENTS, NODE22  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
POLL = 0.4
# Tovrel reads receipts once a second: a state a hook set shows within this.
SETTLE = 4.0
GRACE_SECS = 300


class Abort(Exception):
    """A step that cannot go on: the rows still open for the tool fail with this reason."""


def now():
    return time.monotonic()


def wait_for(cond, bound, what=None):
    """Polls cond() until it returns a true value or bound seconds pass; returns the value or None."""
    end = now() + bound
    while True:
        value = cond()
        if value:
            return value
        if now() >= end:
            if what:
                raise Abort(f"{what} (waited {bound:.0f} s)")
            return None
        time.sleep(POLL)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except (ProcessLookupError, ValueError, TypeError):
        return False
    except PermissionError:
        return True


def processes_with(token, runs=False):
    """Pids of every process whose environment carries the token (with runs, also any run's under it)."""
    found = []
    needle = f"CHECK_CLIENTS_RUN={token}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if needle in env or runs and any(e.startswith(needle + b"-") for e in env):
            found.append(int(entry))
    return found


def end_processes(token, runs=False):
    """Ends what one tool run started, daemons a tool left behind included, by their pids."""
    pids = processes_with(token, runs)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        if not wait_for(lambda: not [p for p in pids if pid_alive(p) and not zombie(p)], 5):
            continue
        break


def zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


# --- installing


def install(cache, package, log):
    """The prefix holding `package` (name@version) from npm, installed there once; raises Abort on failure."""
    prefix = os.path.join(cache, "pkgs", package.replace("/", "+"))
    stamp = os.path.join(prefix, ".installed")
    if os.path.exists(stamp):
        return prefix
    os.makedirs(prefix, exist_ok=True)
    with open(log, "a") as out:
        try:
            rc = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--loglevel=error",
                                 "--prefix", prefix, package], stdout=out, stderr=out, stdin=subprocess.DEVNULL,
                                timeout=1200).returncode
        except (OSError, subprocess.TimeoutExpired) as e:
            raise Abort(f"npm install {package}: {e}")
    if rc != 0:
        raise Abort(f"npm install {package} exited {rc} (see {log})")
    with open(stamp, "w") as f:
        f.write(package + "\n")
    return prefix


# --- the terminal


class Terminal:
    """One tmux server of the check's own, on a socket in the run's folder."""

    def __init__(self, socket):
        self.socket = socket

    def tmux(self, *args, check=False):
        r = subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args], capture_output=True,
                           text=True, stdin=subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise Abort(f"tmux {args[0]}: {r.stderr.strip()}")
        return r.stdout

    def start(self, name, cwd, argv):
        self.tmux("new-session", "-d", "-s", name, "-x", "200", "-y", "50", "-c", cwd, *argv, check=True)
        self.tmux("set-option", "-t", name, "remain-on-exit", "on")

    def screen(self, name):
        return self.tmux("capture-pane", "-p", "-t", name)

    def pane(self, name, fmt):
        return self.tmux("display-message", "-p", "-t", name, fmt).strip()

    def alive(self, name):
        return self.pane(name, "#{pane_dead}") == "0"

    def keys(self, name, keys):
        for key in keys:
            if key == "WAIT":  # a menu the last keys opened settles
                time.sleep(1.0)
                continue
            if key.startswith("/") or len(key) > 1 and not re.fullmatch(r"[A-Z][A-Za-z0-9]*|[CM]-.", key):
                self.tmux("send-keys", "-t", name, "-l", key)
            else:
                self.tmux("send-keys", "-t", name, key)
            time.sleep(0.25)

    def kill(self, name):
        self.tmux("kill-session", "-t", name)

    def stop(self):
        self.tmux("kill-server")


def tail(text, lines=4):
    """The last lines of a screen that say something, without the boxes drawn around them."""
    rows = [" ".join(re.sub(r"[│┃╭╮╰╯─━▄▀▝▜▟▘▗╹]", " ", r).split()) for r in text.splitlines()]
    rows = [r for r in rows if len(re.findall(r"\w", r)) >= 3]
    return " | ".join(r[:90] for r in rows[-lines:])


# --- one tool


class Run:
    def __init__(self, opts, name, client, port, model_log, rows, folder):
        self.opts, self.name, self.c, self.port, self.model_log = opts, name, client, port, model_log
        self.rows = rows
        self.folder = folder
        self.token = f"{opts.token}-{name}"
        self.home = os.path.join(folder, "home")
        self.proj = os.path.join(self.home, "proj")
        self.sim = os.path.join(folder, "sim")
        self.term = Terminal(os.path.join(folder, "tmux.sock"))
        self.tovrel = None
        self.session = None
        self.done = set()
        self.first_answered = False

    # rows
    def row(self, case, ok, saw):
        if case in self.done:
            return
        self.done.add(case)
        self.rows.append((self.c.label, case, "PASS" if ok is True else ("SKIP" if ok is None else "FAIL"), saw))
        print(f"  {self.c.label}: {case}: {'PASS' if ok is True else ('SKIP' if ok is None else 'FAIL')}: {saw}",
              flush=True)

    CASES = ["tool held while it runs", "grace after the turn", "interrupt during a tool ends waiting",
             "second prompt after the interrupt", "session gone at its end", "approved tool held"]

    def fail_open(self, reason):
        for case in self.CASES:
            if case == "approved tool held" and self.c.ask_args is None:
                continue
            self.row(case, False, reason)

    # state
    def status(self):
        try:
            with open(os.path.join(self.home, ".tovrel/status.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def would_sleep(self):
        r = subprocess.run([self.opts.simmac, "status"], capture_output=True, text=True,
                           env={**self.base_env(), "SIMMAC_ROOT": self.sim, "HOME": self.home})
        try:
            return json.loads(r.stdout).get("wouldSleep")
        except ValueError:
            return None

    def sessions(self, st=None):
        st = st if st is not None else self.status()
        return [s for s in st.get("sources", []) if not s.get("external")]

    def snapshot(self):
        st = self.status()
        sessions = self.sessions(st)
        nap = st.get("napAt")
        return {
            "active": st.get("active"), "working": any(s.get("working") for s in sessions),
            "nap": (nap - st.get("ts", nap)) if nap else None, "sessions": sessions,
            "wouldSleep": self.would_sleep(),
        }

    @staticmethod
    def held(s):
        return s["active"] and s["working"] and s["nap"] is None and s["wouldSleep"] is False

    @staticmethod
    def waiting(s):
        return bool(s["sessions"]) and not s["working"] and s["nap"] is not None

    @staticmethod
    def describe(s):
        parts = [f"{x.get('state')}/{x.get('tools', 0)} tools" for x in s["sessions"]] or ["no session"]
        nap = f"naps in {s['nap']} s" if s["nap"] is not None else "no nap"
        return f"{', '.join(parts)}, {nap}, wouldSleep {str(s['wouldSleep']).lower()}"

    # the tool's run of tick.sh
    def tick_running(self):
        try:
            with open(os.path.join(self.proj, ".tick-running")) as f:
                pid = int(f.read().strip() or 0)
        except (OSError, ValueError):
            return False
        return pid_alive(pid) and not zombie(pid)

    def ticks_done(self):
        try:
            with open(os.path.join(self.proj, ".tick-done")) as f:
                return len(f.read().split())
        except OSError:
            return 0

    def model_entries(self):
        try:
            with open(self.model_log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except (OSError, ValueError):
            return []

    def answered_after(self, since, secs):
        """Whether the model gave this tool's turn of `secs` its final text after `since` (wall time)."""
        for e in self.model_entries():
            d = e.get("decision") or {}
            if e.get("t", 0) >= since and d.get("secs") == secs and "text" in d and d.get("after_tool"):
                return True
        return False

    def asked_model(self, since, secs):
        return any(e.get("t", 0) >= since and (e.get("decision") or {}).get("secs") == secs
                   for e in self.model_entries())

    # environment
    def base_env(self):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "CHECK_CLIENTS_RUN": self.token}

    def client_env(self):
        path = os.path.dirname(self.bin)
        if self.c.node22:
            path = os.path.join(self.node22, "node_modules", ".bin") + ":" + path
        env = {**self.base_env(), "HOME": self.home, "USER": os.environ.get("USER", "root"), "SHELL": "/bin/bash",
               "TERM": "xterm-256color", "COLORTERM": "truecolor", "PATH": path + ":" + os.environ.get("PATH", "")}
        env.update(self.c.env(self.port, self.home))
        return env

    # steps
    def setup(self):
        log = os.path.join(self.opts.cache, "logs", f"{self.name}.npm.log")
        os.makedirs(os.path.dirname(log), exist_ok=True)
        prefix = None
        for package in self.c.packages:
            prefix = install(self.opts.cache, package, log)
        self.bin = os.path.join(prefix, "node_modules", ".bin", self.c.bin)
        if self.c.node22:
            self.node22 = install(self.opts.cache, NODE22, log)
        if not os.access(self.bin, os.X_OK):
            raise Abort(f"{self.bin} is missing after the install")
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.proj)
        os.makedirs(self.sim)
        shutil.copy(os.path.join(HERE, "tick.sh"), os.path.join(self.proj, "tick.sh"))
        self.c.prepare(self.home, self.proj, self.port)
        # Auto on, the tool trusted and the connection consented to: Tovrel connects it at launch.
        prefs = {"tovrel.autoSourceEnabled": True, "tovrel.enabledSources": [self.c.key],
                 "tovrel.reportedHookConnectionAllowed": True, "tovrel.reportedHookConsentKnown": True,
                 "tovrel.didOnboard": True}
        os.makedirs(os.path.join(self.home, "Library/Preferences"))
        with open(os.path.join(self.home, "Library/Preferences/app.gettovrel.json"), "w") as f:
            json.dump(prefs, f)

    def start_tovrel(self):
        runtime = os.path.join(self.folder, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = {**self.base_env(), "HOME": self.home, "SIMMAC_ROOT": self.sim, "QT_QPA_PLATFORM": "offscreen",
               "XDG_RUNTIME_DIR": runtime}
        err = open(os.path.join(self.folder, "tovrel.err"), "w")
        self.tovrel = subprocess.Popen([self.opts.tovrel], cwd=self.home, env=env, stdin=subprocess.DEVNULL,
                                       stdout=err, stderr=err, start_new_session=True)
        hooks = os.path.join(self.home, self.c.hook_file)

        def connected():
            try:
                with open(hooks) as f:
                    return "tovrel-source-hook" in f.read() and self.status().get("mode") == "auto"
            except OSError:
                return False
        wait_for(connected, 40, f"Tovrel did not connect {self.c.key} ({hooks})")

    def start_client(self, name, args):
        env = self.client_env()
        argv = ["env", "-i", *[f"{k}={v}" for k, v in env.items()], self.bin, *args]
        self.term.start(name, self.proj, argv)
        self.session = name
        self.await_ready(60)

    def await_ready(self, bound):
        """Answers the tool's start-up dialogs until its prompt takes text."""
        end = now() + bound
        answered = 0
        pending = self.c.first_dialog and not self.first_answered
        while now() < end:
            if not self.term.alive(self.session):
                raise Abort(f"the tool ended at start: {tail(self.term.screen(self.session))}")
            screen = self.term.screen(self.session)
            for text, keys in self.c.dialogs:
                if re.search(text, screen):
                    self.answer(keys, screen)
                    answered += 1
                    if self.c.first_dialog and re.search(self.c.first_dialog, screen):
                        self.first_answered, pending = True, False
                    time.sleep(1.5)
                    break
            else:
                if pending and now() < end - bound / 2:
                    time.sleep(POLL)
                    continue
                if re.search(self.c.ready, screen):
                    time.sleep(1.0)  # its input settles once drawn
                    return
            time.sleep(POLL)
        raise Abort(f"the tool's prompt never came: {tail(self.term.screen(self.session))}")

    def answer(self, keys, screen):
        if len(keys) == 1 and keys[0].startswith("CHOOSE:"):
            self.choose(keys[0][len("CHOOSE:"):])
            return
        self.term.keys(self.session, keys)

    def choose(self, option):
        """Moves a menu's selection onto the option, as the arrow keys do, and confirms it."""
        chosen = re.compile(r"[›❯●>]\s*\d+\.\s*" + re.escape(option))
        for _ in range(6):
            if chosen.search(self.term.screen(self.session)):
                self.term.keys(self.session, ["Enter"])
                return
            self.term.keys(self.session, ["Up"])
            time.sleep(0.3)
        raise Abort(f"could not choose \"{option}\": {tail(self.term.screen(self.session))}")

    def answer_dialogs(self):
        """Answers a dialog the tool shows now; whether there was one."""
        screen = self.term.screen(self.session)
        for text, keys in self.c.dialogs:
            if re.search(text, screen):
                self.answer(keys, screen)
                if self.c.first_dialog and re.search(self.c.first_dialog, screen):
                    self.first_answered = True
                time.sleep(1.5)
                return True
        return False

    def prompt(self, secs, ask=False):
        """Types a prompt asking for a tool run of secs seconds and submits it; returns its wall time."""
        text = f"Please run the tick script. SECS={secs}" + (" ASK" if ask and self.c.ask_word else "")
        since = time.time()
        for attempt in range(3):
            self.answer_dialogs()
            self.term.keys(self.session, [text])
            if wait_for(lambda: text[-12:] in self.term.screen(self.session), 8):
                break
            # Keys typed while the tool redraws itself, or opens a dialog, are lost: clear, type again.
            if not self.answer_dialogs():
                self.term.keys(self.session, ["C-u"])
        else:
            raise Abort(f"the prompt did not show as typed: {tail(self.term.screen(self.session))}")
        time.sleep(0.8)  # a key right after fast typing is read as part of a paste
        for _ in range(3):
            self.term.keys(self.session, ["Enter"])
            if wait_for(lambda: self.asked_model(since, secs), 10):
                return since
        raise Abort(f"the prompt never reached the model: {tail(self.term.screen(self.session))}")

    def hold_through_tool(self, bound):
        """Samples while the tool runs: (None, saw) when held throughout, else (False, what broke)."""
        started = now()
        wait_for(self.tick_running, bound, "the tool never started")
        began = now()
        first = wait_for(lambda: (lambda s: s if self.held(s) else None)(self.snapshot()), SETTLE)
        if not first:
            return False, f"not held {SETTLE:.0f} s into the tool: {self.describe(self.snapshot())}"
        held_at = now() - began
        while self.tick_running():
            s = self.snapshot()
            if not self.held(s) and self.tick_running():
                return False, f"let go {now() - began:.0f} s into the tool: {self.describe(s)}"
            time.sleep(POLL)
        return None, f"held {held_at:.1f} s after the tool began, until it ended {now() - began:.0f} s in" \
                     f" (it began {began - started:.0f} s after the prompt)"

    def turn_ends_waiting(self, since, secs, bound=30):
        wait_for(lambda: self.answered_after(since, secs), bound, "the model's final answer was never asked for")
        ended = now()
        s = wait_for(lambda: (lambda s: s if self.waiting(s) else None)(self.snapshot()), 15)
        if not s:
            return False, f"not waiting 15 s after the turn: {self.describe(self.snapshot())}"
        return s, f"waiting {now() - ended:.1f} s after the answer"

    def case_tool_and_grace(self):
        since = self.prompt(15)
        ok, saw = self.hold_through_tool(60)
        self.row("tool held while it runs", ok is None, saw)
        s, saw = self.turn_ends_waiting(since, 15)
        if not s:
            self.row("grace after the turn", False, saw)
            return
        good = s["active"] is True and s["wouldSleep"] is False and GRACE_SECS - 15 <= s["nap"] <= GRACE_SECS
        self.row("grace after the turn", good, f"{saw}; still awake, naps in {s['nap']} s" if good
                 else f"{saw}; {self.describe(s)}, active {s['active']}")

    def case_interrupt(self):
        self.prompt(25)
        wait_for(self.tick_running, 60, "the tool never started")
        wait_for(lambda: self.held(self.snapshot()), SETTLE + 4, "the tool was not held before the interrupt")
        self.term.keys(self.session, self.c.interrupt)
        at = now()
        s = wait_for(lambda: (lambda s: s if self.waiting(s) else None)(self.snapshot()), 12)
        open_ = self.term.alive(self.session)
        if s and open_:
            took = now() - at
            tool = "the tool stopped" if wait_for(lambda: not self.tick_running(), 5) else "the tool ran on"
            self.row("interrupt during a tool ends waiting", True,
                     f"waiting {took:.1f} s after {'+'.join(self.c.interrupt)}, naps in {s['nap']} s;"
                     f" {tool}; the TUI stays open")
        else:
            s = self.snapshot()
            self.row("interrupt during a tool ends waiting", False,
                     f"12 s after {'+'.join(self.c.interrupt)}: {self.describe(s)}"
                     f"{'' if open_ else '; the TUI closed'}; tool {'runs' if self.tick_running() else 'ended'}")
        # The interrupted tool must not linger into the next case.
        wait_for(lambda: not self.tick_running(), 30)
        self.await_ready(20)

    def case_second_prompt(self):
        since = self.prompt(8)
        ok, saw = self.hold_through_tool(60)
        if ok is not None:
            self.row("second prompt after the interrupt", False, saw)
            return
        s, saw2 = self.turn_ends_waiting(since, 8)
        self.row("second prompt after the interrupt", bool(s), f"{saw}; then {saw2}")

    def case_exit(self):
        before = self.sessions()
        self.quit()
        at = now()
        gone = wait_for(lambda: not self.sessions(), 20)
        if gone:
            self.row("session gone at its end", True, f"gone {now() - at:.1f} s after the tool exited"
                     f" ({len(before)} session(s) before)")
        else:
            self.row("session gone at its end", False, f"20 s after the exit: {self.describe(self.snapshot())}"
                     f"; {self.receipt_owners()}")

    def receipt_owners(self):
        """Which process each live receipt names, and whether it still runs: why a session stays."""
        out = []
        root = os.path.join(self.home, ".tovrel/sources")
        for slug in sorted(os.listdir(root)) if os.path.isdir(root) else []:
            active = os.path.join(root, slug, "active")
            for name in sorted(os.listdir(active)) if os.path.isdir(active) else []:
                try:
                    with open(os.path.join(active, name)) as f:
                        pid = int(next((l[4:] for l in f.read().splitlines() if l.startswith("pid=")), "0"))
                except (OSError, ValueError):
                    continue
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
                except OSError:
                    cmd = ""
                out.append(f"receipt {name[:12]} names pid {pid}, " +
                           (f"still running: {cmd[-70:]}" if cmd and not zombie(pid) else "ended"))
        return "; ".join(out) or "no receipt left"

    def quit(self):
        self.keep_screen()
        self.term.keys(self.session, self.c.quit)
        if not wait_for(lambda: not self.term.alive(self.session), 15):
            for keys in (["C-c"], ["C-c"], ["C-d"], ["C-d"]):
                self.term.keys(self.session, keys)
                if wait_for(lambda: not self.term.alive(self.session), 3):
                    break
        if self.term.alive(self.session):
            raise Abort(f"the tool did not exit: {tail(self.term.screen(self.session))}")

    def case_approval(self):
        self.start_client("ask", self.c.ask_args)
        since = self.prompt(15, ask=True)
        screen = wait_for(lambda: (lambda t: t if re.search(self.c.ask, t) or self.tick_running() else None)(
            self.term.screen(self.session)), 40, "no question and no tool run")
        if self.tick_running():
            self.row("approved tool held", False, "it ran the tool without asking")
            return
        # The question is answered once Tovrel has seen it, as a user who looks away would.
        asked = wait_for(lambda: (lambda s: s if s["sessions"] and not s["working"] else None)(self.snapshot()),
                         SETTLE + 4)
        question = self.describe(asked) if asked else "not waiting during the question"
        self.term.keys(self.session, self.c.approve)
        ok, saw = self.hold_through_tool(20)
        self.row("approved tool held", ok is None, f"during the question: {question}; after approving: {saw}")
        self.turn_ends_waiting(since, 15)
        self.quit()

    def go(self):
        try:
            self.setup()
            self.start_tovrel()
            self.start_client("free", self.c.args)
            for step in (self.case_tool_and_grace, self.case_interrupt, self.case_second_prompt, self.case_exit):
                try:
                    step()
                except Abort as e:
                    self.fail_open_step(step, str(e))
                    if step is self.case_exit or not self.term.alive(self.session):
                        break
            if self.c.ask_args is not None:
                try:
                    self.case_approval()
                except Abort as e:
                    self.row("approved tool held", False, str(e))
        except Abort as e:
            self.fail_open(str(e))
        finally:
            self.keep_screen()
            self.cleanup()
        self.fail_open("not reached")

    def fail_open_step(self, step, reason):
        cases = {self.case_tool_and_grace: ["tool held while it runs", "grace after the turn"],
                 self.case_interrupt: ["interrupt during a tool ends waiting"],
                 self.case_second_prompt: ["second prompt after the interrupt"],
                 self.case_exit: ["session gone at its end"]}[step]
        for case in cases:
            self.row(case, False, reason)

    def keep_screen(self):
        """The last screen of the tool's session, kept in the run's folder for a look after a FAIL."""
        if self.session and self.term.alive(self.session):
            with open(os.path.join(self.folder, f"{self.session}.screen.txt"), "w") as f:
                f.write(self.term.screen(self.session))

    def cleanup(self):
        self.term.stop()
        if self.tovrel and self.tovrel.poll() is None:
            self.tovrel.terminate()
            try:
                self.tovrel.wait(20)
            except subprocess.TimeoutExpired:
                self.tovrel.kill()
        end_processes(self.token)


def print_table(rows):
    widths = [max(len(r[i]) for r in rows + [("tool", "case", "result", "what it saw")]) for i in range(3)]
    head = ("tool", "case", "result", "what it saw")
    line = lambda r: f"| {r[0]:<{widths[0]}} | {r[1]:<{widths[1]}} | {r[2]:<{widths[2]}} | {r[3]} |"
    print()
    print(line(head))
    print(f"|{'-' * (widths[0] + 2)}|{'-' * (widths[1] + 2)}|{'-' * (widths[2] + 2)}|---|")
    for r in rows:
        print(line(r))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--end", metavar="TOKEN", help="only end every process of the check's run TOKEN")
    p.add_argument("--cache")
    p.add_argument("--tovrel")
    p.add_argument("--simmac")
    p.add_argument("--token")
    p.add_argument("tools", nargs="*")
    opts = p.parse_args()
    if opts.end:
        end_processes(opts.end, runs=True)
        return
    # A stop from the wrapper still runs every clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    names = opts.tools or list(CLIENTS)
    unknown = [n for n in names if n not in CLIENTS]
    if unknown:
        sys.exit(f"unknown tool(s): {', '.join(unknown)}; known: {', '.join(CLIENTS)}")

    runs = os.path.join(opts.cache, "runs")
    shutil.rmtree(runs, ignore_errors=True)
    os.makedirs(runs)
    model_log = os.path.join(runs, "model.log")
    port_file = os.path.join(runs, "model.port")
    model_env = {**os.environ, "CHECK_CLIENTS_RUN": f"{opts.token}-model"}
    model = subprocess.Popen([sys.executable, os.path.join(HERE, "model.py"), port_file, model_log],
                             env=model_env, stdin=subprocess.DEVNULL, start_new_session=True)
    rows = []
    try:
        wait_for(lambda: os.path.exists(port_file) or model.poll() is not None, 20)
        if not os.path.exists(port_file):
            sys.exit("check-clients: the scripted model did not start")
        port = int(open(port_file).read())
        for name in names:
            print(f"{CLIENTS[name].label}:", flush=True)
            Run(opts, name, CLIENTS[name], port, model_log, rows, os.path.join(runs, name)).go()
    finally:
        model.terminate()
        model.wait()
        end_processes(f"{opts.token}-model")
    print_table(rows)
    if any(r[2] == "FAIL" for r in rows):
        print("\ncheck-clients: a case failed")
        sys.exit(1)


if __name__ == "__main__":
    main()
