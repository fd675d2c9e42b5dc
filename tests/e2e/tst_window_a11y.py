#!/usr/bin/env python3
"""The real window driven as a screen-reader user drives it.

Starts velmora-devserver with the demo company and velmora-cloud in a virtual
X display with the accessibility bus on, then works only through the
accessibility tree (nodes found by role and name; keys and actions sent over
AT-SPI): signs in with the keyboard, opens a demo folder, sees another user's
lock in a row, creates a folder, shares it, picks a sync folder and sees an
upload in the activity list.

    tst_window_a11y.py --cloud PATH --devserver PATH [--until STEP]

--until (or VELMORA_A11Y_UNTIL) stops after a step, for runs while a later
step's part of the window is not there yet.
"""

import argparse
import fcntl
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

STEPS = ["sign-in", "open-folder", "lock", "new-folder", "share", "sync-folder", "activity"]
PASSWORD = "demo-password-a11y"
WAIT = 30.0  # seconds any one thing may take to show


class StepFailed(Exception):
    pass


def log(text):
    print(text, flush=True)


# ---- processes -------------------------------------------------------------


class Processes:
    """Everything started here, ended on every way out (last started, first ended)."""

    def __init__(self):
        self._procs = []

    def start(self, name, args, **kw):
        proc = subprocess.Popen(args, start_new_session=True, **kw)
        self._procs.append((name, proc))
        return proc

    def stop_all(self):
        for name, proc in reversed(self._procs):
            if proc.poll() is not None:
                continue
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                log(f"  {name} did not end on SIGTERM; killing it")
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)
        self._procs.clear()


def read_line_with(proc, prefix, deadline):
    """The rest of the first line of proc's stdout that starts with prefix."""
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            if proc.poll() is not None:
                break
            continue
        if line.startswith(prefix):
            return line[len(prefix):].strip()
    raise StepFailed(f"no line starting with {prefix!r} before the deadline")


def start_display(procs):
    """A virtual X display of its own; returns its name (":N")."""
    read_fd, write_fd = os.pipe()
    procs.start("Xvfb", ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1400x900x24",
                         "-nolisten", "tcp"], pass_fds=(write_fd,))
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        number = f.readline().strip()
    if not number:
        raise StepFailed("Xvfb did not start")
    return ":" + number


# ---- the outer run: display and private session bus --------------------------


def outer(args):
    procs = Processes()
    try:
        display = start_display(procs)
        env = dict(os.environ, DISPLAY=display, VELMORA_A11Y_INNER="1")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("AT_SPI_BUS_ADDRESS", None)
        cmd = ["dbus-run-session", "--", sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
        inner = procs.start("session", cmd, env=env)
        return inner.wait()
    finally:
        procs.stop_all()


# ---- the accessibility tree ------------------------------------------------------

pyatspi = None


def role_name(node):
    try:
        return node.getRoleName()
    except Exception:
        return "?"


def showing(node):
    try:
        states = node.getState()
        return states.contains(pyatspi.STATE_SHOWING) or states.contains(pyatspi.STATE_VISIBLE)
    except Exception:
        return False


def children(node):
    try:
        return [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:
        return []


def walk(node, depth=0, limit=60):
    if node is None or depth > limit:
        return
    yield node
    for c in children(node):
        yield from walk(c, depth + 1, limit)


def find_all(root, role=None, name=None, pred=None):
    out = []
    for n in walk(root):
        try:
            if role is not None and n.getRole() != role:
                continue
            nm = n.name or ""
        except Exception:
            continue
        if name is not None and nm != name:
            continue
        if pred is not None and not pred(nm):
            continue
        if showing(n):
            out.append(n)
    return out


def dump(node, depth=0, limit=14, out=None):
    """The tree under a node as indented "role 'name' [states]" lines."""
    out = [] if out is None else out
    if node is None or depth > limit:
        return out
    try:
        states = [pyatspi.stateToString(s) for s in node.getState().getStates()]
        keep = [s for s in states if s in ("focused", "showing", "checked", "selected")]
        out.append(f"{'  ' * depth}{role_name(node)} {node.name!r} {keep}")
    except Exception as e:
        out.append(f"{'  ' * depth}<gone: {e}>")
        return out
    for c in children(node):
        dump(c, depth + 1, limit, out)
    return out


class Window:
    def __init__(self, pid, shots):
        self.pid = pid
        self.shots = shots
        self.app = None

    def find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in children(desktop):
            try:
                if app is not None and app.get_process_id() == self.pid:
                    return app
            except Exception:
                continue
        return None

    def wait(self, what, probe, timeout=WAIT):
        """Polls the tree until probe(app) gives something; its answer."""
        deadline = time.monotonic() + timeout
        last_error = None
        while time.monotonic() < deadline:
            if self.app is None:
                self.app = self.find_app()
            if self.app is not None:
                try:
                    self.app.clear_cache()
                    got = probe(self.app)
                except Exception as e:  # a node that went away while it was read
                    last_error, got = e, None
                if got:
                    return got
            time.sleep(0.2)
        detail = f" (last error: {last_error})" if last_error else ""
        raise StepFailed(f"not seen within {timeout:.0f} s: {what}{detail}")

    def node(self, role, name, under=None, timeout=WAIT):
        label = f"{role_name_of(role)} {name!r}"
        return self.wait(label, lambda app: first(find_all(under or app, role, name)), timeout)

    def node_where(self, what, role, pred, under=None, timeout=WAIT):
        return self.wait(what, lambda app: first(find_all(under or app, role, pred=pred)), timeout)

    def focus(self, node):
        """Moves the keyboard to a node, as a screen reader's "focus" does."""
        node.queryComponent().grabFocus()
        self.wait(f"focus on {node.name!r}",
                  lambda app: node.getState().contains(pyatspi.STATE_FOCUSED))

    def activate(self, node, wanted="press"):
        """The control's own action, as a screen reader's "activate" does it."""
        action = node.queryAction()
        names = [action.getName(i).lower() for i in range(action.nActions)]
        if wanted not in names:
            raise StepFailed(f"{node.name!r} has no {wanted} action (only {names})")
        if not action.doAction(names.index(wanted)):
            raise StepFailed(f"{node.name!r} refused its {wanted} action")

    def replace_text(self, node, text):
        """Types into a field over what it held."""
        self.focus(node)
        key(KEY_END)
        for _ in range(node.queryText().characterCount):
            key(KEY_BACKSPACE)
        type_text(text)

    def failure_report(self, name):
        log("---- accessibility tree of the window ----")
        root = self.app or self.find_app()
        log("\n".join(dump(root)) if root is not None else "(the window is not on the bus)")
        if shutil.which("import"):
            path = os.path.join(self.shots, f"{name}.png")
            subprocess.run(["import", "-window", "root", path], timeout=20,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            log(f"screenshot: {path}")


def first(nodes):
    return nodes[0] if nodes else None


def role_name_of(role):
    return "node" if role is None else str(role).split()[1] if " " in str(role) else str(role)


KEY_RETURN, KEY_ESCAPE, KEY_DOWN = 0xFF0D, 0xFF1B, 0xFF54
KEY_END, KEY_BACKSPACE = 0xFF57, 0xFF08


def key(sym):
    pyatspi.Registry.generateKeyboardEvent(sym, None, pyatspi.KEY_SYM)


def type_text(text):
    pyatspi.Registry.generateKeyboardEvent(0, text, pyatspi.KEY_STRING)


# ---- the server, as another user --------------------------------------------------


def api(rest, method, path, token=None, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(rest + "/api/v1" + path, data=data, method=method)
    req.add_header("Accept", "application/json")
    if data is not None:
        req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=15) as reply:
        return json.loads(reply.read() or b"{}").get("data")


def sign_in(rest, email):
    return api(rest, "POST", "/auth/login", body={"email": email, "password": PASSWORD,
                                                  "device_name": "a11y test"})["token"]


def file_id(rest, token, folder_name, file_name):
    root = api(rest, "GET", "/folders", token)
    folder = next(f for f in root["folders"] if f["name"] == folder_name)
    listing = api(rest, "GET", f"/folders?parent_id={folder['id']}", token)
    return next(f["id"] for f in listing["files"] if f["name"] == file_name)


# ---- the steps --------------------------------------------------------------------


def step_sign_in(w, ctx):
    w.activate(w.node(pyatspi.ROLE_PUSH_BUTTON, "Configuración del servidor"))
    for field, text in (("URL del servidor", ctx["rest"]), ("Correo electrónico", "ana@velmora.test")):
        w.replace_text(w.node(pyatspi.ROLE_TEXT, field), text)
    # The password field is named like the others, although it masks its text.
    w.focus(w.node(pyatspi.ROLE_PASSWORD_TEXT, "Contraseña"))
    type_text(PASSWORD)
    key(KEY_RETURN)
    w.node(pyatspi.ROLE_PUSH_BUTTON, "Archivos", timeout=60)
    w.node(pyatspi.ROLE_LIST, "Archivos")


def step_open_folder(w, ctx):
    folder = w.node(pyatspi.ROLE_LIST_ITEM, "Carpeta Proyectos")
    w.focus(folder)
    key(KEY_RETURN)
    w.node_where("plan.md, free", pyatspi.ROLE_LIST_ITEM,
                 lambda n: n.startswith("plan.md, ") and n.endswith(", Disponible"))
    w.node(pyatspi.ROLE_PUSH_BUTTON, "Proyectos")  # the breadcrumb


def step_lock(w, ctx):
    marta = sign_in(ctx["rest"], "marta@velmora.test")
    ana = sign_in(ctx["rest"], "ana@velmora.test")
    api(ctx["rest"], "POST", f"/files/{file_id(ctx['rest'], ana, 'Proyectos', 'plan.md')}/lock", marta)
    row = w.node_where("plan.md locked by Marta Ruiz", pyatspi.ROLE_LIST_ITEM,
                       lambda n: n.startswith("plan.md, ") and n.endswith(", Bloqueado por Marta Ruiz"))
    log(f"  row: {row.name}")


def step_new_folder(w, ctx):
    w.activate(w.node(pyatspi.ROLE_PUSH_BUTTON, "Nueva carpeta"))
    field = w.node(pyatspi.ROLE_TEXT, "Nombre de la carpeta")
    w.wait("the name field focused", lambda app: field.getState().contains(pyatspi.STATE_FOCUSED))
    type_text("Ventas")
    w.activate(w.node(pyatspi.ROLE_PUSH_BUTTON, "Crear"))
    w.node(pyatspi.ROLE_LIST_ITEM, "Carpeta Ventas")


def step_share(w, ctx):
    row = w.node(pyatspi.ROLE_LIST_ITEM, "Carpeta Ventas")
    w.activate(w.node(pyatspi.ROLE_PUSH_BUTTON, "Compartir", under=row))
    dialog = w.node_where("the share dialog", pyatspi.ROLE_DIALOG, lambda n: "Ventas" in n)
    # Loaded (links, access and the people to share with): the dialog hands
    # the keyboard to its first control.
    first_control = w.node(pyatspi.ROLE_PUSH_BUTTON, "Crear enlace", under=dialog)
    w.wait("the dialog's first control focused",
           lambda app: first_control.getState().contains(pyatspi.STATE_FOCUSED))
    recipient = w.node(pyatspi.ROLE_COMBO_BOX, "Destinatario", under=dialog)
    w.focus(recipient)
    key(KEY_DOWN)  # the first person to share with
    view = w.node(pyatspi.ROLE_CHECK_BOX, "Ver", under=dialog)
    w.activate(view, "toggle")
    w.wait("\"Ver\" checked", lambda app: view.getState().contains(pyatspi.STATE_CHECKED))
    w.activate(w.node(pyatspi.ROLE_PUSH_BUTTON, "Agregar permiso", under=dialog))
    entry = w.node_where("the new access entry", pyatspi.ROLE_LIST_ITEM, lambda n: ", " in n,
                         under=dialog)
    log(f"  entry: {entry.name}")
    key(KEY_ESCAPE)
    w.wait("the share dialog closed",
           lambda app: not find_all(app, pyatspi.ROLE_DIALOG, pred=lambda n: "Ventas" in n))


def step_sync_folder(w, ctx):
    nav = w.node(pyatspi.ROLE_PUSH_BUTTON, "Sincronización")
    w.focus(nav)
    key(KEY_RETURN)
    w.activate(w.node(pyatspi.ROLE_PUSH_BUTTON, "Seleccionar carpeta"))
    w.node(pyatspi.ROLE_PUSH_BUTTON, "Cambiar carpeta")
    w.node_where("the sync folder shown", None, lambda n: n == ctx["sync"])


def step_activity(w, ctx):
    name = "nota-accesible.txt"
    with open(os.path.join(ctx["sync"], name), "w") as f:
        f.write("Escrito por la prueba de accesibilidad.\n")
    activity = w.node(pyatspi.ROLE_LIST, "Actividad reciente")
    w.node(pyatspi.ROLE_LIST_ITEM, f"Subido: {name}", under=activity, timeout=90)


STEP_FUNCS = dict(zip(STEPS, [step_sign_in, step_open_folder, step_lock, step_new_folder,
                              step_share, step_sync_folder, step_activity]))


def session_env(work):
    """A home of its own under work, and the environment that points there."""
    home = os.path.join(work, "home")
    os.makedirs(home)
    base = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                XDG_DATA_HOME=os.path.join(home, ".local/share"),
                XDG_CACHE_HOME=os.path.join(home, ".cache"),
                XDG_RUNTIME_DIR=os.path.join(work, "run"))
    os.makedirs(base["XDG_RUNTIME_DIR"], mode=0o700)
    return base


def start_desktop_services(procs, env):
    """The bus screen readers listen on, and a keyring for the token."""
    procs.start("at-spi-bus-launcher", ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                env=env)
    keyring = procs.start("gnome-keyring-daemon", ["gnome-keyring-daemon", "--foreground", "--unlock",
                                                   "--components=secrets"],
                          env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    keyring.stdin.write(b"throwaway-test-keyring")
    keyring.stdin.close()


_port_claims = []


def claim_port():
    """A port of this test's own, below the system's range for outgoing
    connections (32768 and up on Linux) and beside the range the C++ tests'
    servers claim theirs from (20000 up): a server stopped and started again
    on it finds it free, though other tests run meanwhile. The claim is a
    lock on a file in /tmp/velmora-test-ports, held until this process ends."""
    claims = os.path.join(tempfile.gettempdir(), "velmora-test-ports")
    os.makedirs(claims, exist_ok=True)
    pick = random.SystemRandom()
    for _ in range(200):
        port = pick.randrange(12000, 20000)
        claim = open(os.path.join(claims, f"e2e-{port}.lock"), "a")
        try:
            fcntl.flock(claim, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with socket.socket() as probe:  # nothing else of this machine on it
                probe.bind(("127.0.0.1", port))
        except OSError:
            claim.close()
            continue
        _port_claims.append(claim)
        return str(port)
    raise StepFailed("no free port to claim")


def start_devserver(procs, devserver, work, env, password, port=None, ws_port=None,
                    name="velmora-devserver"):
    """The demo company's server on its data under work (on ports claimed
    here unless given); returns the process and its REST and realtime
    addresses."""
    port = port or claim_port()
    ws_port = ws_port or claim_port()
    server = procs.start(name,
                         [devserver, "--host", "127.0.0.1", "--port", port, "--ws-port", ws_port,
                          "--data", os.path.join(work, "server"), "--seed", "demo",
                          "--demo-password", password],
                         env=env, stdout=subprocess.PIPE, text=True)
    rest = read_line_with(server, "rest ", time.monotonic() + 20)
    realtime = read_line_with(server, "realtime ", time.monotonic() + 20)
    return server, rest, realtime


# ---- the inner run: inside the private session ----------------------------------------


def run_steps(window, cloud, ctx, steps, until):
    """Runs the (name, function) steps up to `until`, each as a person's
    step in the window; the first failure saves its screenshot and the
    window's tree. The exit code: 0 all passed, 1 a step failed or the
    program ended."""
    names = [name for name, _ in steps]
    for name, func in steps[:names.index(until) + 1]:
        log(f"step {name}")
        try:
            func(window, ctx)
        except Exception as e:
            log(f"FAIL at step {name}: {e}")
            window.failure_report(f"failed-{name}")
            if cloud.poll() is not None:
                log(f"velmora-cloud ended with {cloud.returncode}")
            return 1
        log("  ok")
    if cloud.poll() is not None:
        log(f"FAIL: velmora-cloud ended with {cloud.returncode}")
        return 1
    log("all steps passed" if until == names[-1] else f"passed up to step {until}")
    return 0


def inner(args):
    global pyatspi
    procs = Processes()
    work = tempfile.mkdtemp(prefix="velmora-a11y-")
    try:
        base = session_env(work)
        sync = os.path.join(work, "sync")
        os.makedirs(sync)
        start_desktop_services(procs, base)
        server, rest, _ = start_devserver(procs, args.devserver, work, base, PASSWORD)
        log(f"server: {rest}")

        os.environ.update(base)
        import pyatspi as module
        pyatspi = module

        cloud_env = dict(base, QT_QPA_PLATFORM="xcb", QT_ACCESSIBILITY="1",
                         QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        cloud = procs.start("velmora-cloud", [args.cloud, "--folder-picker-answer", sync],
                            env=cloud_env)
        window = Window(cloud.pid, args.shots)
        window.wait("velmora-cloud on the accessibility bus", lambda app: True, timeout=60)

        ctx = {"rest": rest, "sync": sync}
        until = args.until or os.environ.get("VELMORA_A11Y_UNTIL") or STEPS[-1]
        for step in STEPS[:STEPS.index(until) + 1]:
            log(f"step {step}")
            try:
                STEP_FUNCS[step](window, ctx)
            except Exception as e:
                log(f"FAIL at step {step}: {e}")
                window.failure_report(step)
                if cloud.poll() is not None:
                    log(f"velmora-cloud ended with {cloud.returncode}")
                return 1
            log("  ok")
        log("all steps passed" if until == STEPS[-1] else f"passed up to step {until}")
        return 0
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cloud", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--until", choices=STEPS)
    parser.add_argument("--shots", default=os.getcwd(), help="where a failure's screenshot goes")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if os.environ.get("VELMORA_A11Y_INNER") == "1":
        return inner(args)
    return outer(args)


if __name__ == "__main__":
    sys.exit(main())
