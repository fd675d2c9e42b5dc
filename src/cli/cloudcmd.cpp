/*
 * Turns one velmora-cloudcmd invocation into output and an exit code. A static table ties each
 * command to its help texts, its need of a session and its handler; run() answers help, version,
 * manual and usage first, then applies the server, CA and proxy options to the shared AppState and
 * awaits the handler. Handlers throw to report failure, and run() maps those exceptions to a
 * message and a code. Command results go to the output stream, while progress, notices and errors
 * go to the error stream. The sync and open handlers also drive a SyncSession, which needs the
 * instance lock before it starts, and stop on Termination.
 */
#include "cli/cloudcmd.h"
#include "cli/usage_error.h"

#include "api/chunked_upload.h"
#include "api/network.h"
#include "app/app_state.h"
#include "common/activity_store.h"
#include "common/async_event.h"
#include "common/errors.h"
#include "common/file_errors.h"
#include "common/log_failure.h"
#include "platform/termination.h"
#include "realtime/realtime_service.h"
#include "session/sync_session.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_state.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <qcoro/qcorosignal.h>

namespace velmora {

namespace {

// The session is missing, or the server no longer takes it.
struct NoSession {
    // Printed as it stands by run(), so it has to be translated when thrown.
    QString text;
};

// Lets the helpers outside the class use the "CloudCmd" translation context. Without a matching
// translation Qt returns the source text, so the Spanish literals are also what the user reads by
// default.
QString tr(const char* text) {
    return QCoreApplication::translate("CloudCmd", text);
}

// Takes a whole decimal number that fits 64 bits: "12a", an empty text or an overflowing number
// throws UsageError, which run() answers with the command's help and kExitUsage. The two-argument
// arg() substitutes in one pass, so a "%1" typed by the user is shown literally.
qint64 parseId(const QString& text, const QString& what) {
    bool ok = false;
    const qint64 id = text.toLongLong(&ok);
    if (!ok) throw UsageError{tr("%1 no es un número: %2").arg(what, text)};
    return id;
}

// An absent argument means the root folder, but one that is present and malformed still throws.
// With the arguments {"Ventas", "7"} and i = 1 the result is 7; with {"Ventas"} alone it is
// nullopt.
std::optional<qint64> optionalId(const QStringList& args, int i, const QString& what) {
    return args.size() > i ? std::optional<qint64>(parseId(args[i], what)) : std::nullopt;
}

// VELMORA_REQUEST_TIMEOUT_MS shortens the requests' inactivity time-out, so
// tests of failing servers need not wait the default 30 s for each stall.
void applyTimeoutOverride(ApiClient& api) {
    // ok stays false when the variable is unset or is not an int, and zero or a negative number is
    // ignored too; in those cases the client keeps its own time-out.
    bool ok = false;
    const qint64 ms = qEnvironmentVariableIntValue("VELMORA_REQUEST_TIMEOUT_MS", &ok);
    if (ok && ms > 0) api.setTimeout(std::chrono::milliseconds(ms));
}

// Every key in every record, null when it does not apply: scripts read them by name.
bj::object activityRecord(const ActivityEntry& e) {
    bj::object o;
    // UTC here, local time in activityLine(): records written in different time zones can be
    // compared, and the ISO text ends in "Z".
    o["time"] = json::toJson(e.time.toUTC().toString(Qt::ISODateWithMs));
    o["kind"] = json::toJson(activityKindName(e.kind));
    o["label"] = json::toJson(activityLabel(e.kind));
    o["path"] = json::toJson(e.path);
    // An entry marks a detail that does not apply with an empty string; it becomes null here so
    // that a reader can tell it from a real text while the key stays present.
    o["old_path"] = e.oldPath.isEmpty() ? bj::value(nullptr) : json::toJson(e.oldPath);
    o["reason"] = e.reason.isEmpty() ? bj::value(nullptr) : json::toJson(e.reason);
    o["local"] = e.local;
    return o;
}

// "2027-01-02 10:15:30  Movido  Ventas/plan.txt  (antes: plan.txt)": local time.
QString activityLine(const ActivityEntry& e) {
    // The path is joined by concatenation, not put in with arg(), so a file name that contains
    // "%1" is not mistaken for a placeholder.
    QString line = e.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                   QStringLiteral("  ") + activityLabel(e.kind) + QStringLiteral("  ") + e.path;
    if (!e.oldPath.isEmpty()) line += QStringLiteral("  (antes: %1)").arg(e.oldPath);
    if (!e.reason.isEmpty()) line += QStringLiteral("  — ") + e.reason;
    return line;
}

// How many of each kind of file operation a sync run carried out, as its
// activity reported them.
struct RunCounts {
    // Kinds that did not occur have no key: add() creates one at zero before incrementing it, and
    // text() reads with value(), which gives 0 for a missing key without inserting it.
    QHash<ActivityEntry::Kind, int> of;
    void add(const ActivityEntry& e) { ++of[e.kind]; }

    // "12 subidos, 3 descargados, 1 en conflicto", then the other kinds
    // that happened.
    QString text() const {
        using K = ActivityEntry::Kind;
        // Picks the wording by number: 1 gives "1 subido", while 0 and 12 give "0 subidos" and "12
        // subidos". It hands plain literals to tr(), so each caller has to pass both forms.
        const auto count = [this](K k, const char* one, const char* many) {
            const int n = of.value(k);
            return (n == 1 ? tr(one) : tr(many)).arg(n);
        };
        // These three are listed even at zero, so an idle run still reads "0 subidos, 0
        // descargados, 0 en conflicto"; the kinds below appear only once they have happened.
        QStringList parts{count(K::Uploaded, "%1 subido", "%1 subidos"),
                          count(K::Downloaded, "%1 descargado", "%1 descargados"),
                          count(K::ConflictCopy, "%1 en conflicto", "%1 en conflicto")};
        if (of.value(K::DeletedHere))
            parts << count(K::DeletedHere, "%1 borrado aquí", "%1 borrados aquí");
        if (of.value(K::DeletedOnServer))
            parts << count(K::DeletedOnServer, "%1 borrado en el servidor",
                           "%1 borrados en el servidor");
        if (of.value(K::Moved)) parts << count(K::Moved, "%1 movido", "%1 movidos");
        if (of.value(K::Failed)) parts << count(K::Failed, "%1 con error", "%1 con error");
        return parts.join(QStringLiteral(", "));
    }
};

// Units are powers of 1000 with one decimal, and the locale is fixed to Spanish whatever the
// system uses: 1500000 bytes read "1,5 MB".
QString bytesText(qint64 bytes) {
    return QLocale(QLocale::Spanish).formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

// A refusal of the server said with what it was about: the item that does
// not exist, or what could not be done and the server's reason.
[[noreturn]] void refused(const ApiException& e, const QString& missing, const QString& failed) {
    // Called from the handlers' catch blocks. A 404 becomes the caller's text about the missing
    // item; any status other than 404 and 401 gives the failed action followed by the server's
    // message. A 401 must stay an ApiException, because run() recognises an expired session by
    // that type and status. Since this does not return, the code after those catch blocks runs
    // only on success.
    if (e.status() == 404) throw Error(missing);
    if (e.status() == 401) throw e; // the session, not the item
    throw Error(failed + QStringLiteral(": ") + e.message());
}

// Where a download's bytes pass on their way to the file, counted for its
// progress. The writes come from a transfer thread; the count is read on
// the event loop's.
class CountingDevice : public QIODevice {
public:
    explicit CountingDevice(QIODevice* inner)
        : _inner(inner) {
        // Opens only this wrapper: the inner device must already be open. Unbuffered makes each
        // write reach writeData() at once, so the count does not run behind in a buffer of its
        // own.
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    qint64 written() const { return _written.load(); }
    // Sequential means that bytes are only appended: Qt does not offer seeking on such a device,
    // which would make the running count meaningless.
    bool isSequential() const override { return true; }

protected:
    // The device is write-only; -1 is QIODevice's answer for a read that cannot be done.
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override {
        // A successful call does not reset errno, so without this an old value could be taken for
        // the cause of this write's failure.
        errno = 0;
        const qint64 n = _inner->write(data, length);
        // Counts what the inner device accepted, not what was offered: a write of 4096 that takes
        // 1000 adds 1000.
        if (n > 0) _written += n;
        if (n <= 0) {
            // The file's reason is the download's: its system error too.
            int code = errno;
            // When the system left no code but the file reports a resource error, it is passed on
            // as a full disk. The cast gives null for an inner device that is not a file, and then
            // the code stays as it was.
            const auto* file = qobject_cast<const QFileDevice*>(_inner);
            if (!code && file && file->error() == QFileDevice::ResourceError) code = ENOSPC;
            setErrorString(_inner->errorString());
            // Set last, because the calls in between may change errno themselves, and whoever
            // asked for the write reads it after this returns.
            errno = code;
        }
        return n;
    }

private:
    // Borrowed: the device has to outlive this wrapper, which _get() ensures by declaring the file
    // first.
    QIODevice* _inner;
    // Atomic because a transfer thread adds to it while the progress timer reads it on the event
    // loop's thread.
    std::atomic<qint64> _written{0};
};

} // namespace

// The streams are kept by reference, so they must live until the last task started by run() has
// finished.
CloudCmd::CloudCmd(AppState& app, QTextStream& out, QTextStream& err, QTextStream& in)
    : _app(app)
    , _out(out)
    , _err(err)
    , _in(in) {}

// The table is built on the first call and lives until the program ends, so references and
// pointers to its entries stay valid. Its texts pass through tr() at that moment: a translator
// installed later no longer changes them. Entries are positional: name, arguments, options, short
// text, long text, need of a session, handler. Optional arguments are written in brackets, and
// handlers index only the others without checking.
const QList<Command>& CloudCmd::commands() {
    using Run = std::function<QCoro::Task<int>(CloudCmd&, const Invocation&)>;
    // Each handler runs on the checked invocation: its arguments are there.
    const auto call = [](QCoro::Task<int> (CloudCmd::*f)(const Invocation&)) -> Run {
        // Wraps a member coroutine as a std::function. The invocation is passed by reference, so
        // the caller must keep it alive until the task ends; run() does so by holding it in its
        // own frame.
        return [f](CloudCmd& c, const Invocation& inv) { return (c.*f)(inv); };
    };
    // The help entry has an empty handler, and calling an empty std::function throws. It is
    // therefore to be answered through Action::Help, before run() gets as far as calling a
    // handler.
    static const QList<Command> table = {
        {QStringLiteral("help"),
         {QStringLiteral("[ORDEN]")},
         {},
         tr("muestra la ayuda del programa, o la de ORDEN"),
         tr("Muestra la ayuda del programa, o la de ORDEN (lo mismo que ORDEN --help)."),
         false,
         {}},
        {QStringLiteral("login"),
         {QStringLiteral("CORREO")},
         {},
         tr("inicia sesión (la contraseña, en la primera línea de la entrada)"),
         tr("Inicia sesión con la dirección de correo CORREO en el servidor guardado (o el "
            "de --server). La contraseña se lee de la primera línea de la entrada estándar, "
            "tal como se escribió. Imprime el usuario."),
         false,
         call(&CloudCmd::_login)},
        {QStringLiteral("logout"),
         {},
         {},
         tr("cierra la sesión"),
         tr("Cierra la sesión. La dirección del servidor, la carpeta de sincronización y la "
            "identidad del equipo se conservan."),
         false,
         call(&CloudCmd::_logout)},
        {QStringLiteral("whoami"),
         {},
         {},
         tr("muestra el usuario de la sesión"),
         tr("Muestra el usuario de la sesión tal como lo describe el servidor."),
         true,
         call(&CloudCmd::_whoami)},
        {QStringLiteral("ls"),
         {QStringLiteral("[CARPETA_ID]")},
         {},
         tr("lista una carpeta del servidor (la raíz sin CARPETA_ID)"),
         tr("Lista las carpetas y los archivos de la carpeta CARPETA_ID del servidor, o de la "
            "raíz sin ella."),
         true,
         call(&CloudCmd::_ls)},
        {QStringLiteral("search"),
         {QStringLiteral("TEXTO")},
         {},
         tr("busca archivos por nombre"),
         tr("Los archivos cuyo nombre contiene TEXTO (los 200 primeros)."),
         true,
         call(&CloudCmd::_search)},
        {QStringLiteral("mkdir"),
         {QStringLiteral("NOMBRE"), QStringLiteral("[CARPETA_ID]")},
         {},
         tr("crea una carpeta"),
         tr("Crea la carpeta NOMBRE dentro de la carpeta CARPETA_ID del servidor, o en la raíz "
            "sin ella. Imprime su id."),
         true,
         call(&CloudCmd::_mkdir)},
        {QStringLiteral("rm-folder"),
         {QStringLiteral("CARPETA_ID")},
         {},
         tr("borra una carpeta"),
         tr("Borra la carpeta CARPETA_ID del servidor con lo que contiene (va a la papelera "
            "del servidor)."),
         true,
         call(&CloudCmd::_rmFolder)},
        {QStringLiteral("rm"),
         {QStringLiteral("UUID")},
         {},
         tr("borra un archivo"),
         tr("Borra el archivo UUID del servidor (va a la papelera del servidor)."),
         true,
         call(&CloudCmd::_rm)},
        {QStringLiteral("get"),
         {QStringLiteral("UUID"), QStringLiteral("RUTA")},
         {},
         tr("descarga un archivo"),
         tr("Descarga el archivo UUID en RUTA. RUTA solo se sustituye cuando la descarga está "
            "completa: una descarga interrumpida no deja nada a medias. Imprime la ruta, el "
            "tamaño y el SHA-256."),
         true,
         call(&CloudCmd::_get)},
        {QStringLiteral("put"),
         {QStringLiteral("RUTA"), QStringLiteral("[CARPETA_ID]")},
         {},
         tr("sube un archivo nuevo"),
         tr("Sube el archivo RUTA como archivo nuevo de la carpeta CARPETA_ID del servidor (de "
            "la raíz sin ella), en trozos de 10 MiB leídos del disco. Imprime el archivo "
            "creado."),
         true,
         call(&CloudCmd::_put)},
        {QStringLiteral("lock"),
         {QStringLiteral("ARCHIVO_ID")},
         {},
         tr("bloquea un archivo para editarlo"),
         tr("Toma el bloqueo de edición del archivo ARCHIVO_ID en el servidor. No imprime "
            "nada: el estado de salida lo dice."),
         true,
         call(&CloudCmd::_lock)},
        {QStringLiteral("unlock"),
         {QStringLiteral("ARCHIVO_ID")},
         {},
         tr("libera el bloqueo"),
         tr("Libera el bloqueo de edición del archivo ARCHIVO_ID. No imprime nada: el estado de "
            "salida lo dice."),
         true,
         call(&CloudCmd::_unlock)},
        {QStringLiteral("lock-status"),
         {QStringLiteral("ARCHIVO_ID")},
         {},
         tr("estado del bloqueo"),
         tr("El estado del bloqueo de edición del archivo ARCHIVO_ID."),
         true,
         call(&CloudCmd::_lockStatus)},
        {QStringLiteral("sync"),
         {QStringLiteral("CARPETA")},
         {{{QStringLiteral("once")}, {}, tr("un ciclo completo y termina")},
          {{QStringLiteral("create")}, {}, tr("crea CARPETA si no existe")},
          {{QStringLiteral("verbose")},
           {},
           tr("una línea JSON por operación de archivo (la actividad reciente: time, kind, "
              "label, path, old_path, reason, local)")},
          {{QStringLiteral("allow-mass-delete")},
           {},
           tr("borra aunque sean muchos (en el servidor, o en este equipo a la papelera del "
              "sistema)")},
          {{QStringLiteral("accept-server-state")},
           {},
           tr("sigue con un servidor que volvió atrás (restaurado o sustituido): conserva todo "
              "lo de aquí y sube lo que le falta")}},
         tr("sincroniza CARPETA con tu espacio (continuo, o un ciclo)"),
         tr("Sincroniza la carpeta local CARPETA con tu espacio en el servidor, en ambos "
            "sentidos, y la guarda como carpeta de sincronización. CARPETA debe existir y ser "
            "una carpeta (con --create se crea); no se acepta la carpeta de otra cuenta de "
            "este equipo. Cada cambio de estado sale como una línea JSON (status, label, "
            "message, pending).\n"
            "Sin --once sigue vigilando la carpeta hasta SIGINT o SIGTERM. Con --once hace un "
            "ciclo, dice en la salida de errores cuánto se movió (\"12 subidos, 3 "
            "descargados, 1 en conflicto\") y termina con 1 si el ciclo falló o dejó archivos "
            "sin sincronizar."),
         true,
         call(&CloudCmd::_sync)},
        {QStringLiteral("events"),
         {QStringLiteral("[CARPETA_ID]")},
         {},
         tr("eventos de edición de una carpeta (JSON por línea)"),
         tr("Escucha los eventos de edición de los archivos de la carpeta CARPETA_ID (la raíz "
            "sin ella), una línea JSON por evento, hasta SIGINT o SIGTERM."),
         true,
         call(&CloudCmd::_events)},
        {QStringLiteral("open"),
         {QStringLiteral("ARCHIVO_ID")},
         {{{QStringLiteral("folder")},
           QStringLiteral("CARPETA_ID"),
           tr("la carpeta del servidor que contiene el archivo (la raíz sin ella)")}},
         tr("abre un archivo para editarlo y espera a que se cierre"),
         tr("Abre el archivo ARCHIVO_ID con su aplicación bajo el bloqueo del servidor, que se "
            "renueva mientras está abierto, y espera a que la aplicación lo cierre (o a SIGINT "
            "o SIGTERM); entonces libera el bloqueo."),
         true,
         call(&CloudCmd::_open)},
        {QStringLiteral("config"),
         {QStringLiteral("ACCIÓN"), QStringLiteral("[CLAVE]"), QStringLiteral("[VALOR]")},
         {},
         tr("lee o cambia un ajuste (list, get, set, unset)"),
         tr("Los ajustes de la ventana: «config list» los muestra todos (un objeto JSON), "
            "«config get CLAVE» uno, «config set CLAVE VALOR» lo cambia y «config unset "
            "CLAVE» lo devuelve a su valor por omisión. Las claves: proxy (system, none o "
            "http://[usuario:contraseña@]servidor:puerto; la contraseña va al llavero y nunca "
            "se muestra), ca_file (un archivo PEM; \"\" lo quita), upload_limit_kbps y "
            "download_limit_kbps (KB/s, 0 sin límite), start_hidden y notifications (true o "
            "false), big_folder_limit_mb (las carpetas nuevas del servidor más grandes esperan "
            "a que se confirmen; 0 no pregunta nunca; 500 por omisión). Un valor que no vale "
            "no cambia nada."),
         false,
         call(&CloudCmd::_config)},
        {QStringLiteral("selective"),
         {QStringLiteral("ACCIÓN"), QStringLiteral("[CARPETA…]")},
         {},
         tr("qué carpetas del servidor se sincronizan aquí (list, add, remove)"),
         tr("La sincronización selectiva de la carpeta de sincronización: «selective list» "
            "muestra las carpetas del servidor (una lista JSON de objetos id, path, sync: yes, "
            "no o waiting, y bytes de una carpeta nueva que espera confirmación); «selective "
            "remove CARPETA…» deja de sincronizarlas aquí (nunca se borran en el servidor; la "
            "copia local va a la papelera del sistema solo si no tiene nada sin sincronizar); "
            "«selective add CARPETA…» vuelve a sincronizarlas, o confirma la descarga de una "
            "carpeta grande que espera. CARPETA es la ruta en el servidor (Proyectos/2024). "
            "El cambio vale en la siguiente sincronización."),
         true,
         call(&CloudCmd::_selective)},
        {QStringLiteral("ignore"),
         {QStringLiteral("ACCIÓN"), QStringLiteral("[PATRÓN]")},
         {},
         tr("nombres que nunca se suben desde aquí (list, add, remove)"),
         tr("Los archivos ignorados: «ignore list» muestra los patrones fijos y los tuyos (un "
            "objeto JSON built_in, user); «ignore add PATRÓN» y «ignore remove PATRÓN» cambian "
            "los tuyos. Un patrón es un glob (* ? [abc]); con «/» al principio o en medio se "
            "ancla a la carpeta de sincronización; con «/» al final vale solo para carpetas. "
            "Un archivo ignorado aquí no se sube nunca ni se borra en el servidor; lo que el "
            "servidor tenga con ese nombre sí se descarga."),
         false,
         call(&CloudCmd::_ignore)},
        {QStringLiteral("activity"),
         {},
         {{{QStringLiteral("json")},
           {},
           tr("una lista JSON de objetos (time, kind, label, path, old_path, reason, local)")}},
         tr("lo último que se subió, descargó, borró o movió"),
         tr("La actividad reciente de la sincronización y del explorador de archivos de este "
            "equipo, lo más reciente primero: una línea por entrada (hora local, qué pasó, "
            "ruta, la ruta anterior de un movimiento, el motivo de un error). No necesita "
            "sesión."),
         false,
         [](CloudCmd& c, const Invocation& inv) -> QCoro::Task<int> {
             // _activity() is an ordinary function returning int, so this lambda makes it the task
             // the table expects. It captures nothing, so the coroutine does not depend on the
             // lambda object staying alive.
             co_return c._activity(inv);
         }},
    };
    return table;
}

// Returns nullopt only for Action::Run, which tells run() to carry on; the other actions are
// finished here with an exit code. Help that was asked for goes to out with kExitDone, while help
// shown because of a mistake goes to err with kExitUsage, so a script reading the output does not
// take it for a result.
std::optional<int> CloudCmd::answerWithoutSession(const Invocation& inv, QTextStream& out,
                                                  QTextStream& err) {
    switch (inv.action) {
    case Invocation::Action::Run:
        return std::nullopt;
    case Invocation::Action::Help:
        out << (inv.command ? commandHelp(*inv.command) : usage());
        out.flush();
        return kExitDone;
    case Invocation::Action::Version:
        out << QStringLiteral("velmora-cloudcmd %1\n").arg(QCoreApplication::applicationVersion());
        out.flush();
        return kExitDone;
    case Invocation::Action::Manual:
        out << manualPage(commands(), QCoreApplication::applicationVersion());
        out.flush();
        return kExitDone;
    case Invocation::Action::Usage:
        break;
    }
    // With no problem text only the help is shown, that of the command when it was recognised and
    // the general one otherwise.
    if (!inv.problem.isEmpty()) err << "velmora-cloudcmd: " << inv.problem << "\n";
    err << (inv.command ? commandHelp(*inv.command) : usage());
    err.flush();
    return kExitUsage;
}

QCoro::Task<int> CloudCmd::run(QStringList args) {
    co_return co_await run(parse(args));
}

// Takes the invocation by value: this coroutine's frame then owns it across each suspension, and
// handlers can hold references to its arguments and options.
QCoro::Task<int> CloudCmd::run(Invocation inv) {
    if (const std::optional<int> answered = answerWithoutSession(inv, _out, _err))
        co_return *answered;
    // An invocation to run must carry a command; it is dereferenced here without a check, after
    // the actions that may lack one have been answered.
    const Command& command = *inv.command;
    try {
        // The address given here is the one the stored session is checked
        // against and every request of this command goes to.
        // An address no request could go to is refused before it is stored.
        if (inv.server) {
            if (const std::optional<QString> problem = serverAddressProblem(*inv.server))
                throw Error(*problem);
            co_await _app.setServerUrl(*inv.server);
        }
        // Stored like the address; a bad value fails here, before any request.
        co_await _app.loadNetwork();
        if (inv.caFile) co_await _app.setCaFile(*inv.caFile);
        if (inv.proxy) co_await _app.setProxy(*inv.proxy);
        // Comes after the address, CA file and proxy, so that initialising already works with what
        // was given on this command line.
        co_await _app.init();
        // Commands marked as needing no session skip both the check and the time-out override. The
        // others can use _api() without testing it for null, because this is where a missing
        // client is stopped.
        if (command.needsSession) {
            const std::shared_ptr<ApiClient> api = _app.api();
            if (!api)
                throw NoSession{tr("No hay sesión iniciada: usa «velmora-cloudcmd login CORREO»")};
            applyTimeoutOverride(*api);
        }
        // Awaited inside the try block: returning the task without waiting for it would let a
        // handler's exception go past the catch clauses below.
        co_return co_await command.run(*this, inv);
    } catch (const UsageError& u) {
        // An argument found wrong only inside a handler is reported like one rejected by the
        // parser. The copy keeps the command, so "ls abc" prints "CARPETA_ID no es un número: abc"
        // and then the help of ls. Action::Usage gives a code in each case, which is why the
        // result can be dereferenced.
        Invocation wrong = inv;
        wrong.action = Invocation::Action::Usage;
        wrong.problem = u.problem;
        co_return *answerWithoutSession(wrong, _out, _err);
    } catch (const NoSession& n) {
        // NoSession has no std::exception base, so the last catch clause would not see it and it
        // would leave run() unhandled.
        _err << n.text << "\n";
        _err.flush();
        co_return kExitNoSession;
    } catch (const ApiException& e) {
        _err << errorText(e) << "\n";
        // A session the server no longer takes is none (signing in is the
        // answer), unless signing in is what failed.
        if (e.status() == 401 && command.needsSession) {
            _err << tr("La sesión ya no es válida: vuelve a iniciarla con «velmora-cloudcmd "
                       "login CORREO»")
                 << "\n";
            _err.flush();
            co_return kExitNoSession;
        }
        _err.flush();
        co_return kExitFailed;
    } catch (const std::exception& e) {
        // Reached by exceptions that none of the clauses above took; ApiException has to be tested
        // before this one, or an expired session would end as an ordinary failure.
        _err << errorText(e) << "\n";
        _err.flush();
        co_return kExitFailed;
    }
}

// Returns an owning pointer. In an expression such as co_await _api()->me() the temporary lives
// until the whole expression is done, so the client survives the suspension even if the AppState
// drops its own.
std::shared_ptr<ApiClient> CloudCmd::_api() const {
    return _app.api();
}

void CloudCmd::_print(const bj::value& v) {
    // A line of progress on the same terminal goes first.
    if (_progressWidth > 0) {
        // Overwrites the progress line with as many spaces as it had characters and goes back to
        // the first column. The width is then zeroed, so the next progress line is not padded for
        // text that is already gone.
        _err << '\r' << QString(_progressWidth, u' ') << '\r';
        _err.flush();
        _progressWidth = 0;
    }
    _out << json::dumpText(v) << "\n";
    // Flushed record by record, so that a program reading through a pipe gets each JSON line when
    // it happens and not when a buffer fills.
    _out.flush();
}

// Redraws one terminal line in place. If 20 characters were shown and the new text has 15, five
// spaces are added to cover the rest; the remembered width is 15, without the padding. With done
// set the line is ended and the width returns to 0, so a width above 0 means that a progress line
// is still open, which is what callers test.
void CloudCmd::_progress(const QString& line, bool done) {
    if (!_progressShown) return;
    QString shown = line;
    if (shown.size() < _progressWidth) shown += QString(_progressWidth - shown.size(), u' ');
    _err << '\r' << shown;
    if (done) _err << '\n';
    _progressWidth = done ? 0 : line.size();
    _err.flush();
}

// Needs neither the instance lock nor start(): it only reads the stored entries, so it does not
// compete with a sync that is running. With no entries the JSON form still prints a list, an empty
// one, and the text form prints nothing.
int CloudCmd::_activity(const Invocation& inv) {
    // The signed-in account's: another account's operations are never shown.
    SyncSession session(_dataDir);
    session.setAppState(&_app);
    const QList<ActivityEntry>& entries = session.activity().entries();
    if (inv.has(QStringLiteral("json"))) {
        bj::array list;
        for (const ActivityEntry& e : entries)
            list.push_back(activityRecord(e));
        _print(list);
        return kExitDone;
    }
    for (const ActivityEntry& e : entries)
        _out << activityLine(e) << "\n";
    _out.flush();
    return kExitDone;
}

QCoro::Task<int> CloudCmd::_login(const Invocation& inv) {
    // The password is the first line, without its line end, as typed.
    QString password = _in.readLine();
    // Only a carriage return is removed. Spaces at either end stay, because they may belong to the
    // password, whereas the address is trimmed.
    if (password.endsWith(u'\r')) password.chop(1);
    co_await _app.login(inv.arguments[0].trimmed(), password);
    // Prints null if the login left no user to describe, so the output is valid JSON either way.
    _print(_app.user() ? bj::value(_app.user()->record()) : bj::value(nullptr));
    co_return kExitDone;
}

QCoro::Task<int> CloudCmd::_logout(const Invocation&) {
    co_await _app.logout();
    co_return kExitDone;
}

QCoro::Task<int> CloudCmd::_whoami(const Invocation&) {
    _print((co_await _api()->me()).record());
    co_return kExitDone;
}

QCoro::Task<int> CloudCmd::_ls(const Invocation& inv) {
    const std::optional<qint64> folder = optionalId(inv.arguments, 0, QStringLiteral("CARPETA_ID"));
    try {
        _print(toJson(co_await _api()->folders(folder)));
    } catch (const ApiException& e) {
        refused(e, tr("La carpeta %1 no existe en el servidor").arg(folder.value_or(0)),
                tr("No se pudo listar la carpeta"));
    }
    co_return kExitDone;
}

QCoro::Task<int> CloudCmd::_search(const Invocation& inv) {
    // No refused() here: there is no single item to name, so a refusal goes to run() as it is and
    // is worded by errorText().
    _print(toJson(co_await _api()->files(inv.arguments[0])));
    co_return kExitDone;
}

QCoro::Task<int> CloudCmd::_mkdir(const Invocation& inv) {
    const QString& name = inv.arguments[0];
    const std::optional<qint64> parent = optionalId(inv.arguments, 1, QStringLiteral("CARPETA_ID"));
    std::optional<qint64> id;
    try {
        id = co_await _api()->createFolder(name, parent);
    } catch (const ApiException& e) {
        refused(e, tr("La carpeta %1 no existe en el servidor").arg(parent.value_or(0)),
                tr("No se pudo crear la carpeta «%1»").arg(name));
    }
    // An empty id is printed as {"id": null}, so the key is there for whoever reads it.
    _print(bj::object{{"id", json::orNull(id)}});
    co_return kExitDone;
}

QCoro::Task<int> CloudCmd::_rmFolder(const Invocation& inv) {
    const qint64 id = parseId(inv.arguments[0], QStringLiteral("CARPETA_ID"));
    try {
        // A refusal comes back as an ApiException and is worded below. Success prints nothing; the
        // exit code is the answer, as it is in _rm(), _lock() and _unlock().
        co_await _api()->deleteFolderOrRefusal(id);
    } catch (const ApiException& e) {
        refused(e, tr("La carpeta %1 no existe en el servidor").arg(id),
                tr("No se pudo borrar la carpeta %1").arg(id));
    }
    co_return kExitDone;
}

QCoro::Task<int> CloudCmd::_rm(const Invocation& inv) {
    const QString& uuid = inv.arguments[0];
    try {
        co_await _api()->deleteFileOrRefusal(uuid);
    } catch (const ApiException& e) {
        refused(e, tr("El archivo %1 no existe en el servidor").arg(uuid),
                tr("No se pudo borrar el archivo %1").arg(uuid));
    }
    co_return kExitDone;
}

QCoro::Task<int> CloudCmd::_lock(const Invocation& inv) {
    const qint64 id = parseId(inv.arguments[0], QStringLiteral("ARCHIVO_ID"));
    try {
        // Nothing here renews or releases the lock, and the command ends while holding it. Giving
        // it back takes a separate _unlock(), unlike _open(), which releases it when editing ends.
        co_await _api()->acquireLock(id);
    } catch (const ApiException& e) {
        refused(e, tr("El archivo %1 no existe en el servidor").arg(id),
                tr("No se pudo bloquear el archivo %1").arg(id));
    }
    co_return kExitDone;
}

QCoro::Task<int> CloudCmd::_unlock(const Invocation& inv) {
    const qint64 id = parseId(inv.arguments[0], QStringLiteral("ARCHIVO_ID"));
    try {
        co_await _api()->releaseLockOrRefusal(id);
    } catch (const ApiException& e) {
        refused(e, tr("El archivo %1 no existe en el servidor").arg(id),
                tr("No se pudo liberar el bloqueo del archivo %1").arg(id));
    }
    co_return kExitDone;
}

QCoro::Task<int> CloudCmd::_lockStatus(const Invocation& inv) {
    const qint64 id = parseId(inv.arguments[0], QStringLiteral("ARCHIVO_ID"));
    try {
        _print(toJson(co_await _api()->lockStatus(id)));
    } catch (const ApiException& e) {
        refused(e, tr("El archivo %1 no existe en el servidor").arg(id),
                tr("No se pudo leer el bloqueo del archivo %1").arg(id));
    }
    co_return kExitDone;
}

QCoro::Task<int> CloudCmd::_get(const Invocation& inv) {
    const QString& uuid = inv.arguments[0];
    const QString& target = inv.arguments[1];
    // Written beside the target and renamed over it only when complete: an
    // interrupted download never leaves a truncated file.
    QSaveFile file(target);
    // QSaveFile creates its temporary file in the target's folder at this point, so a missing
    // folder or a lack of permission is reported before any request is made.
    if (!file.open(QIODevice::WriteOnly))
        throw Error(
            tr("No se pudo escribir %1: %2").arg(target, fileErrorReason(file, lastSystemError())));
    CountingDevice counted(&file);
    const QString name = QFileInfo(target).fileName();
    // Declared after the device and the name that its callback refers to, so it is destroyed
    // before them. The progress is polled because the writes arrive on another thread, while the
    // error stream is to be used only from this one.
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, &ticks, [&] {
        _progress(tr("Descargando %1: %2").arg(name, bytesText(counted.written())));
    });
    // Redraws four times a second, and only when progress is shown; otherwise the timer does not
    // run at all.
    if (_progressShown) ticks.start(250);
    DownloadResult got;
    try {
        got = co_await _api()->downloadTo(uuid, &counted);
    } catch (const ApiException& e) {
        // Stopped before the line is ended, as on each way out of this function: a later tick
        // would draw a new progress line under the error or the result.
        ticks.stop();
        _progress(QString(), true);
        refused(e, tr("El archivo %1 no existe en el servidor").arg(uuid),
                tr("No se pudo descargar el archivo %1").arg(uuid));
    } catch (...) {
        // Failures other than a server's answer are passed on unchanged after closing the progress
        // line. Leaving without commit() makes QSaveFile discard its temporary file, so an
        // existing target keeps its old content.
        ticks.stop();
        if (_progressWidth > 0) _progress(QString(), true);
        throw;
    }
    ticks.stop();
    // This is the moment the target changes. commit() also returns false when an earlier write
    // failed, so a file that could not be written in full does not replace the old one.
    if (!file.commit())
        throw Error(
            tr("No se pudo escribir %1: %2").arg(target, fileErrorReason(file, lastSystemError())));
    _progress(tr("Descargado %1: %2").arg(name, bytesText(got.size)), true);
    bj::object o;
    o["path"] = json::toJson(QFileInfo(target).absoluteFilePath());
    o["size"] = got.size;
    o["sha256"] = json::toJson(got.sha256);
    _print(o);
    co_return kExitDone;
}

QCoro::Task<int> CloudCmd::_put(const Invocation& inv) {
    const QString& path = inv.arguments[0];
    const std::optional<qint64> folder = optionalId(inv.arguments, 1, QStringLiteral("CARPETA_ID"));
    // Shared with the reader closure below: copies of that closure keep the file open for as long
    // as one of them exists.
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        throw Error(
            tr("No se pudo leer %1: %2").arg(path, fileErrorReason(*file, lastSystemError())));
    const QString name = QFileInfo(path).fileName();
    const qint64 size = file->size();
    UploadTarget target{folder, name, size, std::nullopt, std::nullopt};
    // Read chunk by chunk from disk: memory does not grow with the file.
    auto reader = [file](qint64 offset, qint64 length) {
        // A failed seek gives the uploader an empty block instead of an exception.
        if (!file->seek(offset)) return QByteArray();
        return file->read(length);
    };
    // Multiplies before dividing, in 64 bits, so the whole percentage is not lost to integer
    // division: 3000000 of 8000000 bytes is 37 %. An empty file counts as 100 %, which also avoids
    // dividing by zero.
    const auto line = [name, size](qint64 sent) {
        return tr("Subiendo %1: %2 de %3 (%4 %)")
            .arg(name, bytesText(sent), bytesText(size))
            .arg(size > 0 ? sent * 100 / size : 100);
    };
    UploadProgress progress;
    // Left empty when progress is hidden, so no text is composed for each report. The line at zero
    // is drawn separately, before the first bytes are sent.
    if (_progressShown) progress = [this, line](qint64 sent) { _progress(line(sent)); };
    _progress(line(0));
    UploadDone done;
    try {
        done = co_await uploadInChunks(_api(), target, reader, progress);
    } catch (const ApiException& e) {
        _progress(QString(), true);
        refused(e, tr("La carpeta %1 no existe en el servidor").arg(folder.value_or(0)),
                tr("No se pudo subir %1").arg(path));
    } catch (...) {
        if (_progressWidth > 0) _progress(QString(), true);
        throw;
    }
    _progress(tr("Subido %1: %2").arg(name, bytesText(size)), true);
    _print(toJson(done));
    co_return kExitDone;
}

// Uses the Termination set on this object if there is one; otherwise it creates one in the
// caller's own pointer. The returned reference is then valid only while that pointer lives, so the
// caller must keep it for as long as signals are to be caught. A second call with the same pointer
// reuses the object.
Termination& CloudCmd::_terminationIn(std::unique_ptr<Termination>& own) const {
    if (_termination) return *_termination;
    if (!own) own = std::make_unique<Termination>();
    return *own;
}

QCoro::Task<void> CloudCmd::_waitForTermination() {
    std::unique_ptr<Termination> own;
    Termination& termination = _terminationIn(own);
    // The state is tested before waiting, since a request that has already been signalled would
    // not be signalled again for this wait, and the command would hang.
    if (!termination.requested()) co_await qCoro(&termination, &Termination::terminationRequested);
}

namespace {

// Why `root` cannot be the sync folder as given; none when it can. Asked
// before anything is stored: a mistyped path is neither created nor saved.
std::optional<QString> syncFolderProblem(const QString& root, bool create) {
    // An existing folder is accepted whether or not --create was given, and an existing file is
    // refused in both cases. Only a path that does not exist goes on to the --create rules.
    const QFileInfo info(root);
    if (info.exists()) {
        if (info.isDir()) return std::nullopt;
        return tr("%1 no es una carpeta (es un archivo)").arg(root);
    }
    if (!create)
        return tr("La carpeta %1 no existe; para crearla, vuelve a ejecutar con --create")
            .arg(root);
    // The engine creates it (and refuses to, where its record says a folder
    // with files was there: a drive that is not mounted). What is in the way
    // is told now.
    QString up = info.absolutePath();
    while (!QFileInfo::exists(up) && QDir(up).cdUp())
        up = QFileInfo(up).absolutePath();
    if (!QFileInfo(up).isDir())
        return tr("No se puede crear la carpeta %1: %2 no es una carpeta").arg(root, up);
    // The new folder would be made under this one, so this is where write permission counts.
    // Asking now means that a refusal comes before _sync() has stored anything.
    if (!QFileInfo(up).isWritable())
        return tr("No se puede crear la carpeta %1: no hay permiso en %2").arg(root, up);
    return std::nullopt;
}

} // namespace

// Checks the folder, takes the instance lock, stores the folder, wires up the output, and only
// then starts the session. After the first run it ends, with --once or on an error, or else keeps
// watching until asked to stop. The JSON lines on the output stream are states and, with
// --verbose, file operations; the counts and the reason of a failure go to the error stream.
QCoro::Task<int> CloudCmd::_sync(const Invocation& inv) {
    const bool once = inv.has(QStringLiteral("once"));
    const bool verbose = inv.has(QStringLiteral("verbose"));
    // From here on an ask to end (SIGINT, SIGTERM) is answered, not the end
    // of the program wherever it stood.
    std::unique_ptr<Termination> ownTermination;
    Termination& termination = _terminationIn(ownTermination);
    // Made absolute and tidied before it is compared or stored, so one folder has one spelling:
    // "datos/../Ventas" given in /srv becomes "/srv/Ventas".
    const QString root = QDir::cleanPath(QFileInfo(inv.arguments[0]).absoluteFilePath());

    if (const auto problem = syncFolderProblem(root, inv.has(QStringLiteral("create"))))
        throw Error(*problem);
    // Checked before anything is stored: a folder another account syncs is
    // never recorded as this one's too.
    if (const auto other = _app.folderOfAnotherAccount(root))
        throw Error(AppState::refusalText(root, *other));

    // Declared before the session, so it is destroyed after it: the session is given a pointer to
    // this object.
    SyncState state;
    SyncSession session(_dataDir);
    // Taken before the folder is stored: a second process that is turned away here must not have
    // changed the setting that the running one works with.
    if (!session.lockInstance())
        throw Error(QStringLiteral("Velmora Cloud ya está sincronizando con esta configuración "
                                   "(otro proceso tiene %1)")
                        .arg(session.lockPath()));

    co_await _app.setRootFolder(root);
    auto printState = [this, &state] {
        bj::object o;
        o["status"] = json::toJson(state.statusName());
        o["label"] = json::toJson(state.label());
        o["message"] = json::toJson(state.message());
        o["pending"] = state.pending();
        _print(o);
    };
    // Connected before the session starts, so the state changes of the first run are printed too.
    QObject::connect(&state, &SyncState::changed, &state, printState);

    // Asked to end while the first run is under way (it may take long):
    // that run stops at its next step, and what it did is recorded.
    QObject::connect(&termination, &Termination::terminationRequested, &session,
                     [&session] { logFailure(session.stop(), QStringLiteral("sync stop")); });

    session.setAppState(&_app);
    session.setSyncState(&state);
    // This and the other settings of the session are made before start(), because the first run
    // takes place inside that call.
    session.setTimings(std::chrono::milliseconds(_debounceMs),
                       std::chrono::milliseconds(_periodMs));
    session.setAllowMassDelete(inv.has(QStringLiteral("allow-mass-delete")));
    session.setAcceptServerState(inv.has(QStringLiteral("accept-server-state")));
    // Must agree with the once flag tested after start(): a single run is judged and ended there,
    // with no wait for a signal.
    session.setSingleRun(once);

    // What this run moved is what its engine reported to the recent
    // activity, entry by entry: the same records the sync page lists.
    RunCounts counts;
    // Builds the whole line anew from the state and the counts. The byte part is added only while
    // there is something to send, for example "1,5 MB de 4,5 MB enviados".
    const auto showProgress = [this, &state, &counts] {
        QString line = state.label() + QStringLiteral(" · ") + counts.text();
        if (state.bytesToSend() > 0)
            line += QStringLiteral(" · ") +
                    tr("%1 de %2 enviados")
                        .arg(bytesText(state.bytesSent()), bytesText(state.bytesToSend()));
        _progress(line);
    };
    // What these connections use goes before the session does (its engine's
    // last words at its end would reach counts no longer there).
    QObject countsScope;
    // Connected before start(), so the operations of the first run are counted. The context object
    // is declared after the counts and the session and is destroyed first, which cuts the
    // connection while the captured references are still valid.
    QObject::connect(&session.activity(), &ActivityStore::added, &countsScope,
                     [this, verbose, &counts, showProgress](const ActivityEntry& e) {
                         counts.add(e);
                         // The record goes first: printing wipes the progress line, and
                         // showProgress() then draws it again below with the new count.
                         if (verbose) _print(activityRecord(e));
                         showProgress();
                     });
    if (_progressShown) {
        QObject::connect(&state, &SyncState::changed, &countsScope, showProgress);
        QObject::connect(&state, &SyncState::progressChanged, &countsScope, showProgress);
    }
    co_await session.start();
    // Asked before the outcome is judged: a run that was cut short would otherwise be measured by
    // a state it did not finish reaching.
    if (termination.requested()) {
        // The signal's callback began a stop without waiting for it. This one is awaited, so the
        // work under way has ended before the counts are printed and the function returns.
        co_await session.stop();
        if (_progressWidth > 0) _progress(QString(), true);
        _err << counts.text() << "\n";
        // A single run cut short did not do its job; a continuous one asked
        // to end did.
        if (once) _err << tr("Se detuvo la sincronización antes de terminar, a petición.") << "\n";
        _err.flush();
        co_return once ? kExitFailed : kExitDone;
    }
    // One run: its outcome is the exit code, and files it left on one side
    // only (a refused upload, a download that failed) are no success.
    const bool failed = state.status() == SyncStatus::error ||
                        (once && session.engine() && session.engine()->unsyncedFiles() > 0);
    // A continuous run that merely left some files unsynced does not enter here and goes on
    // watching; the same files make a run with --once fail. An error state ends both.
    if (failed || once) {
        // Copied now, because the text is needed after the session has been stopped.
        QString message = state.message(); // stop() clears it
        // A question the window would ask: the flag that answers it.
        if (const auto& engine = session.engine()) {
            // The engine would try again; this program ends here.
            if (engine->serverUnreachable())
                message = SyncEngine::unreachableText(engine->unreachableReason(), false);
            // These hints are appended, whereas the unreachable text above replaces the message. A
            // server that went back takes precedence over pending deletions, so the user is given
            // one flag to decide on at a time.
            if (engine->serverWentBack())
                message +=
                    QStringLiteral("\nPara seguir con el servidor tal como está (se conserva "
                                   "todo lo de esta carpeta y se sube lo que le falta), "
                                   "vuelve a ejecutar con --accept-server-state.");
            else if (engine->pendingDeletionHere() > 0 || engine->pendingMassDeletion() > 0)
                message += QStringLiteral("\nPara borrarlos de todos modos, vuelve a ejecutar con "
                                          "--allow-mass-delete.");
        }
        co_await session.stop();
        if (_progressWidth > 0) _progress(QString(), true);
        _err << counts.text() << "\n";
        // A successful single run prints its counts alone; the message is shown only when there is
        // a failure to explain.
        if (failed) _err << message << "\n";
        _err.flush();
        co_return failed ? kExitFailed : kExitDone;
    }

    // Reached only by a continuous run without an error. As in _waitForTermination(), the request
    // is tested first so that one made just before is not missed.
    if (!termination.requested()) co_await qCoro(&termination, &Termination::terminationRequested);
    // A run under way (an upload's chunk, the manifest's save) ends first.
    co_await session.stop();
    if (_progressWidth > 0) _progress(QString(), true);
    co_return kExitDone;
}

QCoro::Task<int> CloudCmd::_events(const Invocation& inv) {
    const std::optional<qint64> folder = optionalId(inv.arguments, 0, QStringLiteral("CARPETA_ID"));
    // The callbacks are attached before connecting and loading the folder, so that events and
    // connection notices arriving during those steps are printed as well.
    RealtimeService service;
    // One JSON line per editing event applied to a listed file.
    QObject::connect(&service, &RealtimeService::eventApplied, &service,
                     [this](const QString& event, ListedFile* row) {
                         bj::object file;
                         file["uuid"] = json::toJson(row->uuid());
                         file["name"] = json::toJson(row->name());
                         bj::object o;
                         o["event"] = json::toJson(event);
                         o["file"] = std::move(file);
                         o["locked_by"] = json::orNull(row->lockedBy());
                         _print(o);
                     });
    QObject::connect(&service, &RealtimeService::connectionLost, &service,
                     [this](int code, bool final) {
                         // Goes to the error stream, leaving only JSON lines on the other. The
                         // final flag separates a connection that is closed for good from one that
                         // is being re-established.
                         _err << (final ? QStringLiteral("Conexión en tiempo real cerrada (código "
                                                         "%1)\n")
                                        : QStringLiteral("Conexión en tiempo real perdida (código "
                                                         "%1); reconectando…\n"))
                                     .arg(code);
                         _err.flush();
                     });
    co_await service.connect(_app.api(), _app.userId().value_or(0));
    co_await service.loadFolder(folder);
    _err << QStringLiteral("Escuchando %1 archivos…\n").arg(service.files().size());
    _err.flush();

    co_await _waitForTermination();
    // Done only after the wait: the service has to stay connected for as long as events are to be
    // printed.
    service.dispose();
    co_return 0;
}

// Opens one file for editing and returns when the editing has ended. It borrows the sync engine
// when it can, finds the file in the listed folder, opens it through the service, waits, and then
// takes down the service and the session in that order.
QCoro::Task<int> CloudCmd::_open(const Invocation& inv) {
    const qint64 fileId = parseId(inv.arguments[0], QStringLiteral("ARCHIVO_ID"));
    const std::optional<qint64> folderId =
        inv.has(QStringLiteral("folder"))
            ? std::optional<qint64>(
                  parseId(inv.value(QStringLiteral("folder")), QStringLiteral("CARPETA_ID")))
            : std::nullopt;
    // Declared before the session and so destroyed after it, because the session may have been
    // given a pointer to this service.
    RealtimeService service;
    service.attach(_app.api(), _app.userId().value_or(0));
    QObject::connect(&service, &RealtimeService::notificationAdded, &service,
                     [this](const QString& text) {
                         _print(bj::object{{"notification", json::toJson(text)}});
                     });

    SyncState state;
    SyncSession session(_dataDir);
    const bool syncing = co_await _syncForEditing(session, state, service);

    // Stays at 1 unless the file was really opened for editing: a file that is not in the folder
    // and one that could not be opened both end with this code.
    int code = 1;
    co_await service.loadFolder(folderId);
    // Remains empty when no listed file has the id. The lookup covers only the folder just loaded,
    // so an existing file is not found when its folder is left out or wrong.
    FileRow row;
    for (const FileRow& r : service.files())
        if (r->id() == fileId) row = r;
    if (!row) {
        _err << tr("El archivo %1 no está en la carpeta\n").arg(fileId);
        _err.flush();
    } else {
        co_await service.openFile(row);
        // Not being edited: the notifications above say why.
        if (service.editing().contains(row)) {
            co_await _editUntilClosed(service, row);
            code = 0;
        }
    }
    service.dispose();
    // When _syncForEditing() returned false the session was not started, or was already stopped
    // there, so there is nothing to undo. Otherwise the service is detached before the stop, so
    // the session no longer refers to a service that has been disposed of.
    if (syncing) {
        session.setRealtime(nullptr);
        co_await session.stop();
    }
    co_return code;
}

QCoro::Task<bool> CloudCmd::_syncForEditing(SyncSession& session, SyncState& state,
                                            RealtimeService& service) {
    // The sync folder's engine supplies the local copy and uploads the saved
    // document, when a sync folder is set and no other sync runs here;
    // otherwise the file is opened from a copy in Downloads/VelmoraCloud.
    if (_app.rootFolder() && session.lockInstance()) {
        // Same order as in _sync(): the lock is already held, and state and timings are set before
        // start() performs the first run.
        session.setAppState(&_app);
        session.setSyncState(&state);
        session.setTimings(std::chrono::milliseconds(_debounceMs),
                           std::chrono::milliseconds(_periodMs));
        co_await session.start();
        if (state.status() != SyncStatus::error) {
            // Linked only after a start without error, so a session that is about to be given up
            // does not serve the editing.
            session.setRealtime(&service);
            co_return true;
        }
        const auto& engine = session.engine();
        // The engine would try again; this program goes on without it.
        _err << (engine && engine->serverUnreachable()
                     ? SyncEngine::unreachableText(engine->unreachableReason(), false)
                     : state.message())
             << "\n";
        _err.flush();
        // Stopped before falling back, so this engine does not go on working while the file is
        // edited from the other copy.
        co_await session.stop();
    }
    // Reached when there is no sync folder, when the lock is taken, and after a failed start.
    // Answering nullopt tells the service that no synced local copy is available.
    service.onEnsureLocal = [](QString, QString) -> QCoro::Task<std::optional<QString>> {
        co_return std::nullopt;
    };
    co_return false;
}

QCoro::Task<void> CloudCmd::_editUntilClosed(RealtimeService& service, FileRow row) {
    _print(bj::object{{"editing", json::toJson(row->name())},
                      {"path", json::orNull(row->localPath())}});
    // Keeps a Termination made here alive until the function returns; one set on the object is
    // used without taking ownership of it.
    std::unique_ptr<Termination> own;
    Termination* termination = _termination;
    if (!termination) {
        own = std::make_unique<Termination>();
        termination = own.get();
    }
    // Until the editing application closes the document (the close check or
    // the engine's watch ends the session), or we are told to stop, in which
    // case the lock goes back now.
    while (service.editing().contains(row) && !termination->requested())
        co_await waitForSignal(&service, &RealtimeService::changed, std::chrono::milliseconds(500));
    // Only an editing session that is still open is released, which is the case after a request to
    // stop; if the application closed the document, the row has already left the list. The loop
    // does not wait for the request itself but sees it when its wait ends, on a change or after
    // 500 ms.
    if (service.editing().contains(row)) co_await service.release(row);
}

} // namespace velmora
