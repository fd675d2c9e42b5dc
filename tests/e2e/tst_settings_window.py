#!/usr/bin/env python3
"""The settings page in the real window, on a plain desktop.

Starts a virtual X display with a window manager (openbox), velmora-devserver
with the demo company and the real velmora-cloud as a person starts it. Only
the pointer and the keyboard (xdotool's X events) drive the window; the
accessibility tree only says where a control is and what the window shows.
Steps: sign in, open "Configuración" from the sidebar, switch starting at
login on and off (the autostart entry appears and goes), pick a company CA
file through the real file picker and read the certificate's subject on the
page, type the speed limits and press "Guardar límites" (the settings file
holds them), and save the diagnostic archive through the real save picker
(unzip -t finds it sound; it holds neither the token nor a password).

    tst_settings_window.py --cloud PATH --devserver PATH [--shots DIR] [--until STEP]

Each step leaves screenshots in --shots (NN-name.png). --until (or
VELMORA_SETTINGS_UNTIL) stops after a step.
"""

import argparse
import configparser
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tst_first_hour as hands  # noqa: E402  (pointer, keyboard, pickers, sign-in)
import tst_window_a11y as a11y  # noqa: E402  (the display, processes and tree helpers)
from tst_window_a11y import StepFailed, log  # noqa: E402

PASSWORD = "demo-password-settings"
CA_NAME = "Autoridad Raíz de Prueba"
CA_ORG = "Empresa de Prueba S.A."
AUTOSTART_TEXT = "Iniciar Velmora Cloud al iniciar sesión en el equipo"

pyatspi = None


# ---- where things are on the screen ------------------------------------------------


def extents(node):
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def frame(w):
    return w.wait("the window's frame", lambda app: a11y.first(a11y.find_all(app, pyatspi.ROLE_FRAME)))


def reveal(w, node, what):
    """Scrolls the page with the mouse wheel (over the page, right of the
    sidebar) until the control stands whole inside the window."""
    fx, fy, fw, fh = extents(frame(w))
    moved = False
    for _ in range(60):
        x, y, width, height = extents(node)
        if width > 0 and height > 0 and y >= fy + 8 and y + height <= fy + fh - 8:
            return node
        if not moved:  # once: xdotool's --sync waits long for a move to where it is
            hands.xdo("mousemove", "--sync", str(fx + fw * 2 // 3), str(fy + fh // 2))
            moved = True
        hands.xdo("click", "5" if y + height > fy + fh - 8 else "4")
        time.sleep(0.15)
    raise StepFailed(f"{what} could not be scrolled into the window")


def find_placed(root, role, name):
    """The nodes of that role and name, shown or not: the page holds its
    sections below the window's edge too, not showing until scrolled to."""
    out = []
    for n in a11y.walk(root):
        try:
            if (role is None or n.getRole() == role) and (n.name or "") == name:
                out.append(n)
        except Exception:
            continue
    return out


def control(w, role, name, timeout=a11y.WAIT):
    """A control of the settings page, scrolled into view."""
    node = w.wait(f"{a11y.role_name_of(role)} {name!r}",
                  lambda app: a11y.first(find_placed(app, role, name)), timeout)
    reveal(w, node, repr(name))
    return w.node(role, name, timeout=timeout)


def named(w, what, pred, timeout=a11y.WAIT):
    """Any node whose name passes pred (labels have no fixed role across Qt versions)."""
    return w.node_where(what, None, pred, timeout=timeout)


def wait_for(what, probe, timeout=a11y.WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = probe()
        if got:
            return got
        time.sleep(0.2)
    raise StepFailed(f"not within {timeout:.0f} s: {what}")


def replace_field(w, field, text):
    hands.click(w, field)
    hands.press("ctrl+a")
    if text:
        hands.type_keys(text)
    else:
        hands.press("BackSpace")


# ---- the files the window writes ----------------------------------------------------


def autostart_file(ctx):
    return os.path.join(ctx["env"]["XDG_CONFIG_HOME"], "autostart", "velmora-cloud.desktop")


def settings_file(ctx):
    return os.path.join(ctx["env"]["XDG_CONFIG_HOME"], "Velmora", "velmora-cloud.conf")


def stored_settings(ctx):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    try:
        parser.read(settings_file(ctx), encoding="utf-8")
    except configparser.Error:
        return {}
    return {k: v for section in parser.sections() for k, v in parser.items(section)} | dict(
        parser.defaults())


def keychain_secrets():
    """Every secret the window keeps in the session's keyring (the token)."""
    out = subprocess.run(["secret-tool", "search", "--all", "--unlock", "server", "Velmora Cloud"],
                         capture_output=True, text=True, timeout=20)
    return [line.split(" = ", 1)[1] for line in (out.stdout + out.stderr).splitlines()
            if line.startswith("secret = ")]


def make_ca(work):
    """A self-signed CA certificate (PEM) with a known subject; its path."""
    path = os.path.join(work, "empresa-ca.pem")
    subprocess.run(["openssl", "req", "-utf8", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                    "-subj", f"/CN={CA_NAME}/O={CA_ORG}", "-keyout", os.path.join(work, "ca.key"),
                    "-out", path], check=True, timeout=60, capture_output=True)
    return path


# ---- the steps -----------------------------------------------------------------------


def step_open_settings(w, ctx):
    hands.click(w, hands.find(w, pyatspi.ROLE_PUSH_BUTTON, "Configuración"))
    named(w, "the account section", lambda n: n == "Cuenta")
    named(w, "the signed-in user", lambda n: n == "Ana García")
    hands.shot(ctx, "settings")


def step_autostart(w, ctx):
    entry = autostart_file(ctx)
    if os.path.exists(entry):
        raise StepFailed(f"{entry} exists before the switch was touched")
    switch = control(w, None, AUTOSTART_TEXT)
    hands.click(w, switch, "the start-at-login switch")
    wait_for(f"{entry} written", lambda: os.path.exists(entry))
    with open(entry, encoding="utf-8") as f:
        text = f.read()
    execs = [line for line in text.splitlines() if line.startswith("Exec=")]
    if not execs or ctx["cloud"] not in execs[0]:
        raise StepFailed(f"the entry does not start this program: {execs}")
    w.wait("the switch on", lambda app: switch.getState().contains(pyatspi.STATE_CHECKED))
    hands.shot(ctx, "autostart-on")
    # Off the switch first: xdotool's --sync waits long for a move to where the pointer is.
    hands.xdo("mousemove_relative", "--sync", "0", "40")
    hands.click(w, switch, "the start-at-login switch")
    wait_for(f"{entry} removed", lambda: not os.path.exists(entry))
    w.wait("the switch off", lambda app: not switch.getState().contains(pyatspi.STATE_CHECKED))
    hands.shot(ctx, "autostart-off")


def step_ca_file(w, ctx):
    ca = make_ca(ctx["work"])
    hands.click(w, control(w, pyatspi.ROLE_PUSH_BUTTON, "Elegir archivo…"))
    dialog = hands.picker_dialog(w, "Abrir")
    hands.type_path(w, ctx, dialog, ca, "ca-file")
    time.sleep(0.5)
    still_open = hands.open_pickers(w.app)
    if still_open:
        hands.click(w, hands.find(w, pyatspi.ROLE_PUSH_BUTTON, "Abrir", under=still_open[0]),
                    "\"Abrir\"")
    w.wait("the file picker closed", lambda app: not hands.open_pickers(app))
    named(w, "the CA file's path on the page", lambda n: n == ca)
    subject = named(w, "the certificate's subject",
                    lambda n: n.startswith(f"{CA_NAME} — {CA_ORG} (válido hasta el "))
    log(f"  subject: {subject.name}")
    reveal(w, subject, "the certificate's subject")
    stored = stored_settings(ctx).get("ca_file")
    if stored != ca:
        raise StepFailed(f"the settings hold ca_file={stored!r}, not {ca!r}")
    hands.shot(ctx, "ca-file")


def step_limits(w, ctx):
    replace_field(w, control(w, pyatspi.ROLE_TEXT, "Subida (KB/s)"), "1024")
    replace_field(w, control(w, pyatspi.ROLE_TEXT, "Descarga (KB/s)"), "2048")
    hands.shot(ctx, "limits-typed")
    hands.click(w, control(w, pyatspi.ROLE_PUSH_BUTTON, "Guardar límites"))
    wait_for("the limits in the settings file",
             lambda: (stored_settings(ctx).get("upload_limit_kbps"),
                      stored_settings(ctx).get("download_limit_kbps")) == ("1024", "2048"))
    # A refused value changes nothing and says why under the fields.
    replace_field(w, control(w, pyatspi.ROLE_TEXT, "Subida (KB/s)"), "mucho")
    hands.click(w, control(w, pyatspi.ROLE_PUSH_BUTTON, "Guardar límites"))
    why = named(w, "why the limit was refused", lambda n: "subida" in n and n != "Subida (KB/s)"
                and len(n) > 20)
    log(f"  refused: {why.name}")
    if stored_settings(ctx).get("upload_limit_kbps") != "1024":
        raise StepFailed("a refused limit replaced the stored one")
    hands.shot(ctx, "limits")


def step_diagnostics(w, ctx):
    target_dir = os.path.join(ctx["work"], "soporte")
    os.makedirs(target_dir)
    target = os.path.join(target_dir, "diagnostico-velmora.zip")
    hands.click(w, control(w, pyatspi.ROLE_PUSH_BUTTON, "Crear archivo de diagnóstico"))
    dialog = hands.picker_dialog(w, "Guardar")
    hands.find(w, pyatspi.ROLE_PUSH_BUTTON, "Cancelar", under=dialog)
    hands.shot(ctx, "diagnostics-picker")
    # The save picker's own field for the file's name, offered a dated name.
    name_field = w.wait("the picker's file name field",
                        lambda app: a11y.first([n for n in a11y.find_all(dialog, pyatspi.ROLE_TEXT)
                                                if n.queryText().getText(0, -1).endswith(".zip")]))
    offered = name_field.queryText().getText(0, -1)
    if not offered.startswith("velmora-diagnostico-"):
        raise StepFailed(f"the picker offers {offered!r}, not the dated name")
    # The folder typed into the path bar (Ctrl+L, Enter), then the name and Enter.
    hands.press("ctrl+l")
    hands.press("ctrl+a")
    hands.type_keys(target_dir)
    hands.press("Return")
    named(w, "the chosen folder in the path bar", lambda n: n == "soporte")
    hands.click(w, name_field, "the file name field")
    hands.press("ctrl+a")
    hands.type_keys(os.path.basename(target))
    w.wait(f"the name field holding {os.path.basename(target)}",
           lambda app: name_field.queryText().getText(0, -1) == os.path.basename(target))
    hands.shot(ctx, "diagnostics-named")
    hands.press("Return")
    time.sleep(0.5)
    still_open = [d for d in a11y.find_all(w.app, pyatspi.ROLE_DIALOG)
                  if a11y.find_all(d, pyatspi.ROLE_PUSH_BUTTON, "Guardar")]
    if still_open:
        hands.click(w, hands.find(w, pyatspi.ROLE_PUSH_BUTTON, "Guardar", under=still_open[0]),
                    "\"Guardar\"")
    named(w, "the message that the archive was saved",
          lambda n: n == f"Archivo de diagnóstico guardado en {target}")
    hands.shot(ctx, "diagnostics-saved")

    test = subprocess.run(["unzip", "-t", target], capture_output=True, text=True, timeout=60)
    if test.returncode != 0 or "No errors detected" not in test.stdout:
        raise StepFailed(f"unzip -t finds the archive unsound:\n{test.stdout}{test.stderr}")
    with zipfile.ZipFile(target) as z:
        names = z.namelist()
        contents = {n: z.read(n) for n in names}
    log(f"  entries: {', '.join(names)}")
    for wanted in ("velmora-cloud.log", "ajustes.txt", "sincronizacion.txt", "versiones.txt"):
        if wanted not in names:
            raise StepFailed(f"the archive lacks {wanted}")
    if b"upload_limit_kbps" not in contents["ajustes.txt"]:
        raise StepFailed("the archive's settings are not the window's")
    secrets = keychain_secrets()
    if not secrets:
        raise StepFailed("no token in the keyring to look for (secret-tool found none)")
    for secret in secrets + [ctx["password"]]:
        for name, data in contents.items():
            if secret.encode() in data:
                raise StepFailed(f"{name} holds a secret ({secret[:6]}…)")


STEPS = [
    ("sign-in", hands.step_sign_in),
    ("open-settings", step_open_settings),
    ("autostart", step_autostart),
    ("ca-file", step_ca_file),
    ("limits", step_limits),
    ("diagnostics", step_diagnostics),
]
STEP_NAMES = [name for name, _ in STEPS]


# ---- the run -------------------------------------------------------------------------


def outer(args):
    procs = a11y.Processes()
    try:
        display = a11y.start_display(procs)
        env = dict(os.environ, DISPLAY=display, VELMORA_SETTINGS_INNER="1")
        for var in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_CURRENT_DESKTOP",
                    "DESKTOP_SESSION", "QT_QPA_PLATFORMTHEME", "QT_QPA_PLATFORM"):
            env.pop(var, None)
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
    work = tempfile.mkdtemp(prefix="velmora-settings-")
    try:
        base = a11y.session_env(work)
        a11y.start_desktop_services(procs, base)
        server, rest, _ = a11y.start_devserver(procs, args.devserver, work, base, PASSWORD)
        log(f"server: {rest}")

        os.environ.update(base)
        import pyatspi as module
        pyatspi = hands.pyatspi = a11y.pyatspi = module

        cloud_env = dict(base, QT_ACCESSIBILITY="1", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        cloud = procs.start("velmora-cloud", [args.cloud], env=cloud_env, cwd=base["HOME"])
        window = a11y.Window(cloud.pid, args.shots)
        window.wait("velmora-cloud on the accessibility bus", lambda app: True, timeout=60)
        hands.activate_window(cloud.pid)

        a11y.PASSWORD = PASSWORD
        ctx = {"rest": rest, "server": server, "work": work, "password": PASSWORD, "env": base,
               "shots": args.shots, "cloud": args.cloud}
        until = args.until or os.environ.get("VELMORA_SETTINGS_UNTIL") or STEP_NAMES[-1]
        return a11y.run_steps(window, cloud, ctx, STEPS, until)
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cloud", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--until", choices=STEP_NAMES)
    parser.add_argument("--shots", default=os.getcwd(), help="where the screenshots go")
    args = parser.parse_args()
    args.cloud, args.devserver = os.path.abspath(args.cloud), os.path.abspath(args.devserver)
    os.makedirs(args.shots, exist_ok=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if os.environ.get("VELMORA_SETTINGS_INNER") == "1":
        return inner(args)
    return outer(args)


if __name__ == "__main__":
    sys.exit(main())
