#!/usr/bin/python3
"""The start command's private keyring: the password is asked twice when the keyring is made, a
wrong one stops the launch, and only the keyring daemon is given it (never the set-up, the build
or the application). Runs scripts/launch with a stand-in application, on a terminal of its own."""
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAUNCH = os.path.join(ROOT, "scripts", "launch")
START = os.path.join(ROOT, "scripts", "start")
PASSWORD = "correct horse battery"

# Stands in for zolv-headless: says it ran and whether the password reached its environment.
FAKE_APP = """#!/bin/sh
if env | grep -q '^ZOLV_KEYRING_PASSWORD='; then echo "app: password in environment"; fi
echo "app: ran"
"""

# Records its environment (set-up, build, launch stand-ins).
RECORDER = """#!/bin/sh
env > "{out}/$(basename "$0").env"
"""


def write_exec(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class PrivateKeyring(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zolv-keyring-script-")
        self.home = os.path.join(self.work, "home")
        self.runtime = os.path.join(self.work, "runtime")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        self.build = os.path.join(self.work, "build")
        write_exec(os.path.join(self.build, "tools", "zolv-headless"), FAKE_APP)
        self.keyring_file = os.path.join(self.home, ".local/share/org.zolv.desktop/keyring/keyrings/login.keyring")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "ZOLV_KEYRING_PASSWORD")}
        env.update(HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
                   XDG_RUNTIME_DIR=self.runtime, ZOLV_BUILD_DIR=self.build)
        env.update(extra)
        return env

    def on_terminal(self, answers):
        """Runs scripts/launch on a terminal; answers each password prompt in turn. Returns the
        exit code, everything shown, and the prompts seen."""
        pid, fd = pty.fork()
        if pid == 0:
            env = self.env()
            os.execve(LAUNCH, [LAUNCH], env)
        shown, prompts, pending = b"", [], list(answers)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 1.0)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
            for prompt in (b"ZOLV keyring password: ", b"Repeat the password: "):
                if shown.count(prompt) > sum(1 for p in prompts if p == prompt):
                    prompts.append(prompt)
                    os.write(fd, (pending.pop(0) if pending else "").encode() + b"\n")
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        return os.waitstatus_to_exitcode(status), shown.decode(errors="replace"), [p.decode() for p in prompts]

    def piped(self, password):
        r = subprocess.run([LAUNCH], env=self.env(ZOLV_KEYRING_PASSWORD=password), stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout + r.stderr

    def test_first_keyring_asks_twice_and_differing_passwords_make_nothing(self):
        code, shown, prompts = self.on_terminal([PASSWORD, PASSWORD + "x"])
        self.assertEqual(code, 1, shown)
        self.assertEqual(prompts, ["ZOLV keyring password: ", "Repeat the password: "])
        self.assertIn("error: the two passwords differ; the private keyring was not made", shown)
        self.assertNotIn("app: ran", shown)
        self.assertFalse(os.path.exists(self.keyring_file))

    def test_the_same_password_opens_the_keyring_and_a_wrong_one_stops(self):
        code, shown, prompts = self.on_terminal([PASSWORD, PASSWORD])
        self.assertEqual(code, 0, shown)
        self.assertEqual(prompts, ["ZOLV keyring password: ", "Repeat the password: "])
        self.assertIn("app: ran", shown)
        self.assertNotIn("app: password in environment", shown)
        self.assertTrue(os.path.exists(self.keyring_file))
        self.assertNotIn(PASSWORD, shown)  # never echoed

        # The keyring exists now: asked once.
        code, shown, prompts = self.on_terminal([PASSWORD])
        self.assertEqual(code, 0, shown)
        self.assertEqual(prompts, ["ZOLV keyring password: "])
        self.assertIn("app: ran", shown)

        cases = [
            ("typed, wrong", lambda: self.on_terminal(["wrong"])[:2], 1),
            ("from the environment, wrong", lambda: self.piped("wrong"), 1),
            ("from the environment, right", lambda: self.piped(PASSWORD), 0),
        ]
        for name, run, expected in cases:
            with self.subTest(name):
                code, shown = run()
                self.assertEqual(code, expected, shown)
                if expected == 0:
                    self.assertIn("app: ran", shown)
                    self.assertNotIn("app: password in environment", shown)
                else:
                    self.assertIn("error: wrong keyring password: the private keyring in", shown)
                    self.assertIn("stays locked", shown)
                    self.assertNotIn("app: ran", shown)

    def test_start_keeps_the_password_out_of_the_set_up_and_build_steps(self):
        if os.geteuid() != 0:
            self.skipTest("scripts/start runs its set-up through sudo when not root")
        repo = os.path.join(self.work, "repo")
        out = os.path.join(self.work, "out")
        os.makedirs(out)
        with open(START) as f:
            write_exec(os.path.join(repo, "scripts", "start"), f.read())
        for name in ("setup", "launch"):
            write_exec(os.path.join(repo, "scripts", name), RECORDER.format(out=out))
        fake_bin = os.path.join(self.work, "bin")
        write_exec(os.path.join(fake_bin, "cmake"), RECORDER.format(out=out))
        env = self.env(ZOLV_KEYRING_PASSWORD=PASSWORD, PATH=fake_bin + os.pathsep + os.environ["PATH"])
        r = subprocess.run([os.path.join(repo, "scripts", "start")], env=env, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        for step in ("setup", "cmake"):
            with open(os.path.join(out, step + ".env")) as f:
                self.assertNotIn(PASSWORD, f.read(), step)
        with open(os.path.join(out, "launch.env")) as f:
            self.assertIn("ZOLV_KEYRING_PASSWORD=" + PASSWORD + "\n", f.read())


if __name__ == "__main__":
    if not shutil.which("gnome-keyring-daemon") or not shutil.which("dbus-run-session"):
        print("gnome-keyring-daemon or dbus-run-session missing", file=sys.stderr)
        sys.exit(77)
    unittest.main()
