#!/usr/bin/env python3
"""The first hour of a new user, on a plain desktop, with nothing made for tests.

Starts a virtual X display with a window manager (openbox), velmora-devserver
with the demo company and the real velmora-cloud as a person starts it (no
testing aid, no option). Then only the keyboard and the pointer (xdotool: X
events, as a person's hands make them) drive the window; the accessibility
tree only says where a control is and what the window shows. Steps: sign in
by typing into the fields, upload a file through the real file picker (its
path typed into the picker), see it on the server, choose the sync folder
through the real folder picker, see the folder synchronised.

    tst_first_hour.py --cloud PATH --devserver PATH [--shots DIR] [--until STEP]
                      [--without-qml-module MODULE]

--without-qml-module runs the window on a Qt whose QML directory lacks that
module (as on a system without its package) and takes the other steps: the
pickers that need it say so in Spanish, and the window stays up.

Each step leaves a screenshot in --shots (NN-step.png). --until (or
VELMORA_FIRST_HOUR_UNTIL) stops after a step.

A step is a function of (window, ctx) in STEPS; ctx holds what the run made:
"rest" (the server's address), "server" (its process), "work", "sync",
"password", plus what earlier steps put there.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tst_window_a11y as a11y  # noqa: E402  (the display, processes and tree helpers)
from tst_window_a11y import StepFailed, log  # noqa: E402

PASSWORD = "demo-password-first-hour"
UPLOAD_NAME = "informe-primera-hora.txt"
UPLOAD_TEXT = "Subido con el selector de archivos.\n"

pyatspi = None


# ---- hands: the pointer and the keyboard, as X events ----------------------------


def xdo(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=30)


def activate_window(pid):
    """Raises the program's window and gives it the keyboard. A window the
    search finds may be gone by the time it is activated (one the program
    shows only while it starts): the search is made again."""
    for _ in range(5):
        done = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(pid),
                               "Velmora", "windowactivate", "--sync"], timeout=30)
        if done.returncode == 0:
            return
        time.sleep(0.5)
    raise StepFailed("the program's window could not be activated")


def centre(node):
    ext = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return ext.x + ext.width // 2, ext.y + ext.height // 2, ext.width, ext.height


def click(w, node, what=None):
    """Moves the pointer onto a control once it stands still, and clicks it."""
    label = what or repr(node.name)
    last = [None]

    def settled(app):
        now = centre(node)
        if now[2] <= 0 or now[3] <= 0:
            return None
        stable, last[0] = now == last[0], now
        return now if stable else None

    x, y, _, _ = w.wait(f"{label} in place", settled)
    xdo("mousemove", "--sync", str(x), str(y))
    xdo("click", "1")


def type_keys(text):
    xdo("type", "--delay", "15", text)


def press(*keys):
    xdo("key", "--clearmodifiers", *keys)


def shot(ctx, name):
    ctx["shot_no"] = ctx.get("shot_no", 0) + 1
    path = os.path.join(ctx["shots"], f"{ctx['shot_no']:02d}-{name}.png")
    subprocess.run(["import", "-window", "root", path], timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log(f"  screenshot: {path}")


# ---- what the window shows ---------------------------------------------------------


def find(w, role, name, under=None, timeout=a11y.WAIT):
    return w.node(role, name, under=under, timeout=timeout)


def picker_dialog(w, button):
    """Qt's own picker, open: the dialog that holds the button (e.g. "Abrir")."""
    def probe(app):
        for d in a11y.find_all(app, pyatspi.ROLE_DIALOG):
            if a11y.find_all(d, pyatspi.ROLE_PUSH_BUTTON, button):
                return d
        return None
    return w.wait(f"a picker with \"{button}\"", probe)


def open_pickers(app):
    return [d for d in a11y.find_all(app, pyatspi.ROLE_DIALOG)
            if a11y.find_all(d, pyatspi.ROLE_PUSH_BUTTON, "Abrir")]


def type_path(w, ctx, dialog, path, name):
    """Types a path into the open picker's path field (Ctrl+L) and presses Enter."""
    # Qt's texts in Spanish: the buttons as a person reads them.
    find(w, pyatspi.ROLE_PUSH_BUTTON, "Cancelar", under=dialog)
    shot(ctx, f"{name}-picker")
    press("ctrl+l")
    field = w.wait("the picker's path field focused",
                   lambda app: a11y.first([n for n in a11y.find_all(dialog, pyatspi.ROLE_TEXT)
                                           if n.getState().contains(pyatspi.STATE_FOCUSED)]))
    press("ctrl+a")
    type_keys(path)
    w.wait(f"the path field holding {path}",
           lambda app: field.queryText().getText(0, -1) == path)
    press("Return")


def choose_file(w, ctx, path, name):
    """The file picker: the file's path typed, Enter, and "Abrir" if still open."""
    dialog = picker_dialog(w, "Abrir")
    w.node_where("the filter \"Todos los archivos (*)\"", None,
                 lambda n: n == "Todos los archivos (*)", under=dialog)
    type_path(w, ctx, dialog, path, name)
    time.sleep(0.5)
    still_open = open_pickers(w.app)
    if still_open:
        click(w, find(w, pyatspi.ROLE_PUSH_BUTTON, "Abrir", under=still_open[0]), "\"Abrir\"")
    w.wait("the file picker closed", lambda app: not open_pickers(app))


def choose_folder(w, ctx, path, name):
    """The folder picker: Qt's own takes the folder selected in the list shown
    (inside an empty folder "Abrir" stays disabled), so the parent's path is
    typed and the folder clicked in its list, then "Abrir"."""
    dialog = picker_dialog(w, "Abrir")
    parent, folder = os.path.split(path)
    type_path(w, ctx, dialog, parent, name)
    entry = w.node_where(f"{folder} in the picker's list", None,
                         lambda n: n == folder, under=dialog)
    click(w, entry, f"the entry {folder}")
    shot(ctx, f"{name}-selected")
    click(w, find(w, pyatspi.ROLE_PUSH_BUTTON, "Abrir", under=dialog), "\"Abrir\"")
    w.wait("the folder picker closed", lambda app: not open_pickers(app))


def password_field(app):
    nodes = a11y.find_all(app, pyatspi.ROLE_PASSWORD_TEXT)
    nodes += a11y.find_all(app, pyatspi.ROLE_TEXT, "Contraseña")
    return a11y.first(nodes)


# ---- the steps -----------------------------------------------------------------------


def step_sign_in(w, ctx):
    shot(ctx, "start")
    click(w, find(w, pyatspi.ROLE_PUSH_BUTTON, "Configuración del servidor"))
    url = find(w, pyatspi.ROLE_TEXT, "URL del servidor")
    click(w, url)
    press("ctrl+a")
    type_keys(ctx["rest"])
    click(w, find(w, pyatspi.ROLE_TEXT, "Correo electrónico"))
    press("ctrl+a")
    type_keys("ana@velmora.test")
    click(w, w.wait("the password field", password_field), "the password field")
    type_keys(ctx["password"])
    shot(ctx, "sign-in-filled")
    press("Return")
    find(w, pyatspi.ROLE_PUSH_BUTTON, "Archivos", timeout=60)
    w.node(pyatspi.ROLE_LIST_ITEM, "Carpeta Proyectos")


def step_upload(w, ctx):
    local = os.path.join(ctx["work"], UPLOAD_NAME)
    with open(local, "w") as f:
        f.write(UPLOAD_TEXT)
    click(w, find(w, pyatspi.ROLE_PUSH_BUTTON, "Subir archivo"))
    choose_file(w, ctx, local, "upload")
    w.node_where(f"{UPLOAD_NAME} in the list", pyatspi.ROLE_LIST_ITEM,
                 lambda n: n.startswith(UPLOAD_NAME + ", "))
    token = a11y.sign_in(ctx["rest"], "ana@velmora.test")
    root = a11y.api(ctx["rest"], "GET", "/folders", token)
    if UPLOAD_NAME not in [f["name"] for f in root["files"]]:
        raise StepFailed(f"{UPLOAD_NAME} is not in Ana's root on the server")
    shot(ctx, "uploaded")


def step_sync_folder(w, ctx):
    click(w, find(w, pyatspi.ROLE_PUSH_BUTTON, "Sincronización"))
    click(w, find(w, pyatspi.ROLE_PUSH_BUTTON, "Seleccionar carpeta"))
    choose_folder(w, ctx, ctx["sync"], "sync-folder")
    find(w, pyatspi.ROLE_PUSH_BUTTON, "Cambiar carpeta")
    w.node_where("the sync folder shown", None, lambda n: n == ctx["sync"])


def step_synced(w, ctx):
    w.node_where("\"Sincronizado\"", None, lambda n: n == "Sincronizado", timeout=90)
    local = os.path.join(ctx["sync"], UPLOAD_NAME)
    deadline = time.monotonic() + a11y.WAIT
    while not os.path.exists(local) and time.monotonic() < deadline:
        time.sleep(0.2)
    with open(local) as f:
        if f.read() != UPLOAD_TEXT:
            raise StepFailed(f"{local} does not hold what was uploaded")
    if not os.path.isdir(os.path.join(ctx["sync"], "Proyectos")):
        raise StepFailed("the demo folder Proyectos did not come down")
    shot(ctx, "synced")


def status_is(w, text, timeout):
    w.node_where(f"the sync status {text!r}", None, lambda n: n == text, timeout=timeout)


def step_server_stopped(w, ctx):
    # The server goes away under a synced folder with a change waiting: the
    # sync page says so with the reason, well within the request time-out.
    ctx["server"].terminate()
    ctx["server"].wait(timeout=20)
    with open(os.path.join(ctx["sync"], "sin servidor.txt"), "w") as f:
        f.write("escrita sin servidor\n")
    status_is(w, "Error", timeout=45)
    w.node_where("the reason the server is not reached", None,
                 lambda n: n.startswith("No se puede conectar con el servidor: ")
                 and n.endswith("Se volverá a intentar automáticamente."))
    shot(ctx, "server-stopped")


def step_server_back(w, ctx):
    # The same server comes back on its address; the window goes on by
    # itself and the change made meanwhile reaches it.
    port = ctx["rest"].rsplit(":", 1)[1]
    ctx["server"], _, _ = a11y.start_devserver(ctx["procs"], ctx["devserver"], ctx["work"],
                                               ctx["env"], ctx["password"], port, ctx["ws_port"],
                                               "velmora-devserver (again)")
    token = a11y.sign_in(ctx["rest"], "ana@velmora.test")
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        root = a11y.api(ctx["rest"], "GET", "/folders", token)
        if "sin servidor.txt" in [f["name"] for f in root["files"]]:
            break
        time.sleep(0.5)
    else:
        raise StepFailed("the change made without a server did not reach it once it was back")
    status_is(w, "Sincronizado", timeout=60)
    shot(ctx, "server-back")


def step_shared(w, ctx):
    # Ana signs out; Luis, who holds read-only rights on her Proyectos, signs
    # in on the same window and finds it at the top of his own area.
    click(w, find(w, pyatspi.ROLE_PUSH_BUTTON, "Cerrar sesión"))
    click(w, find(w, pyatspi.ROLE_TEXT, "Correo electrónico", timeout=60))
    press("ctrl+a")
    type_keys("luis@velmora.test")
    click(w, w.wait("the password field", password_field), "the password field")
    press("ctrl+a")
    type_keys(ctx["password"])
    press("Return")
    find(w, pyatspi.ROLE_PUSH_BUTTON, "Archivos", timeout=60)
    w.node_where("Luis's own Documentos", pyatspi.ROLE_LIST_ITEM,
                 lambda n: n.startswith("Carpeta Documentos"))
    w.node(pyatspi.ROLE_LIST_ITEM, "Carpeta Proyectos")
    w.node_where("whose Proyectos is", pyatspi.ROLE_LABEL,
                 lambda n: n == "Compartida por Ana García · solo lectura")
    shot(ctx, "shared-with-luis")


def refused(w, ctx, picker):
    message = (f"No se puede abrir el selector de {picker}: falta el módulo de Qt "
               f"\"{ctx['missing']}\". Vuelve a instalar Velmora Cloud.")
    w.node_where("the message naming the missing module", None, lambda n: n == message)
    if open_pickers(w.app):
        raise StepFailed("a picker opened all the same")


def step_upload_refused(w, ctx):
    click(w, find(w, pyatspi.ROLE_PUSH_BUTTON, "Subir archivo"))
    refused(w, ctx, "archivos")
    shot(ctx, "upload-refused")


def step_folder_refused(w, ctx):
    click(w, find(w, pyatspi.ROLE_PUSH_BUTTON, "Sincronización"))
    click(w, find(w, pyatspi.ROLE_PUSH_BUTTON, "Seleccionar carpeta"))
    refused(w, ctx, "carpetas")
    w.node_where("no sync folder yet", None, lambda n: n == "No se ha seleccionado una carpeta")
    shot(ctx, "folder-refused")


STEPS = [
    ("sign-in", step_sign_in),
    ("upload", step_upload),
    ("sync-folder", step_sync_folder),
    ("synced", step_synced),
    ("server-stopped", step_server_stopped),
    ("server-back", step_server_back),
    ("shared", step_shared),
]
# On a Qt without a module that its pickers import.
MISSING_MODULE_STEPS = [
    ("sign-in", step_sign_in),
    ("upload-refused", step_upload_refused),
    ("folder-refused", step_folder_refused),
]
STEP_NAMES = sorted({name for name, _ in STEPS + MISSING_MODULE_STEPS})


def qt_without(work, cloud, module):
    """A copy of the program beside a qt.conf whose QML directory is Qt's
    mirrored with links, less `module`'s folder; the program's path."""
    qtpaths = shutil.which("qtpaths6") or "/usr/lib/qt6/bin/qtpaths6"
    query = dict(line.split(":", 1) for line in
                 subprocess.run([qtpaths, "--query"], check=True, capture_output=True,
                                text=True).stdout.splitlines() if ":" in line)
    qml = os.path.join(work, "qml")
    os.makedirs(qml)

    def mirror(src, dst, parts):
        for entry in os.listdir(src):
            if entry != parts[0]:
                os.symlink(os.path.join(src, entry), os.path.join(dst, entry))
            elif len(parts) > 1:
                os.makedirs(os.path.join(dst, entry))
                mirror(os.path.join(src, entry), os.path.join(dst, entry), parts[1:])

    mirror(query["QT_INSTALL_QML"], qml, module.split("."))
    bindir = os.path.join(work, "bin")
    os.makedirs(bindir)
    program = os.path.join(bindir, os.path.basename(cloud))
    shutil.copy2(cloud, program)
    keys = {"Prefix": "QT_INSTALL_PREFIX", "ArchData": "QT_INSTALL_ARCHDATA",
            "Data": "QT_INSTALL_DATA", "Libraries": "QT_INSTALL_LIBS",
            "LibraryExecutables": "QT_INSTALL_LIBEXECS", "Binaries": "QT_INSTALL_BINS",
            "Plugins": "QT_INSTALL_PLUGINS", "Translations": "QT_INSTALL_TRANSLATIONS"}
    with open(os.path.join(bindir, "qt.conf"), "w") as f:
        f.write("[Paths]\n")
        for key, name in keys.items():
            f.write(f"{key}={query[name]}\n")
        f.write(f"QmlImports={qml}\nQml2Imports={qml}\n")
    return program


# ---- the run -------------------------------------------------------------------------


def outer(args):
    procs = a11y.Processes()
    try:
        display = a11y.start_display(procs)
        env = dict(os.environ, DISPLAY=display, VELMORA_FIRST_HOUR_INNER="1")
        for var in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_CURRENT_DESKTOP",
                    "DESKTOP_SESSION", "QT_QPA_PLATFORMTHEME", "QT_QPA_PLATFORM"):
            env.pop(var, None)
        # A plain desktop: a window manager, no desktop environment.
        wm_home = tempfile.mkdtemp(prefix="velmora-wm-")
        procs.start("openbox", ["openbox"], env=dict(env, HOME=wm_home),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cmd = ["dbus-run-session", "--", sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
        inner = procs.start("session", cmd, env=env)
        rc = inner.wait()
        shutil.rmtree(wm_home, ignore_errors=True)
        return rc
    finally:
        procs.stop_all()


def inner(args):
    global pyatspi
    procs = a11y.Processes()
    work = tempfile.mkdtemp(prefix="velmora-first-hour-")
    try:
        base = a11y.session_env(work)
        home = base["HOME"]
        sync = os.path.join(work, "Velmora")
        os.makedirs(sync)
        a11y.start_desktop_services(procs, base)
        server, rest, realtime = a11y.start_devserver(procs, args.devserver, work, base, PASSWORD)
        ws_port = realtime.rsplit(":", 1)[1]
        log(f"server: {rest}")

        os.environ.update(base)
        import pyatspi as module
        pyatspi = a11y.pyatspi = module

        # The program as a person starts it; the accessibility bridge on so
        # that the test can see where things are.
        cloud_env = dict(base, QT_ACCESSIBILITY="1", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        program, steps = args.cloud, STEPS
        if args.without_qml_module:
            program = qt_without(work, args.cloud, args.without_qml_module)
            steps = MISSING_MODULE_STEPS
        cloud = procs.start("velmora-cloud", [program], env=cloud_env, cwd=home)
        window = a11y.Window(cloud.pid, args.shots)
        window.wait("velmora-cloud on the accessibility bus", lambda app: True, timeout=60)
        activate_window(cloud.pid)

        a11y.PASSWORD = PASSWORD  # the helpers that sign in over the API
        ctx = {"rest": rest, "server": server, "work": work, "sync": sync, "password": PASSWORD,
               "procs": procs, "devserver": args.devserver, "ws_port": ws_port, "env": base,
               "shots": args.shots, "missing": args.without_qml_module}
        names = [name for name, _ in steps]
        until = args.until or os.environ.get("VELMORA_FIRST_HOUR_UNTIL") or names[-1]
        if until not in names:
            log(f"no step {until!r} in this run (its steps: {', '.join(names)})")
            return 2
        return a11y.run_steps(window, cloud, ctx, steps, until)
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cloud", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--until", choices=STEP_NAMES)
    parser.add_argument("--shots", default=os.getcwd(), help="where the screenshots go")
    parser.add_argument("--without-qml-module", metavar="MODULE",
                        help="a Qt without this QML module (e.g. Qt.labs.folderlistmodel)")
    args = parser.parse_args()
    args.cloud, args.devserver = os.path.abspath(args.cloud), os.path.abspath(args.devserver)
    os.makedirs(args.shots, exist_ok=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if os.environ.get("VELMORA_FIRST_HOUR_INNER") == "1":
        return inner(args)
    return outer(args)


if __name__ == "__main__":
    sys.exit(main())
