#include "cli/cloudcmd.h"

#include "api/chunked_upload.h"
#include "api/network.h"
#include "app/app_state.h"
#include "common/activity_store.h"
#include "common/async_event.h"
#include "common/errors.h"
#include "common/file_errors.h"
#include "platform/termination.h"
#include "realtime/realtime_service.h"
#include "session/sync_session.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_state.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <qcoro/qcorosignal.h>

namespace velmora {

namespace {

struct UsageError {
    QString problem;
};

qint64 parseId(const QString& text, const char* what) {
    bool ok = false;
    const qint64 id = text.toLongLong(&ok);
    if (!ok)
        throw UsageError{QStringLiteral("%1 no es un número: %2").arg(QLatin1String(what), text)};
    return id;
}

std::optional<qint64> optionalId(const QStringList& args, int i, const char* what) {
    return args.size() > i ? std::optional<qint64>(parseId(args[i], what)) : std::nullopt;
}

// VELMORA_REQUEST_TIMEOUT_MS shortens the requests' inactivity time-out, so
// tests of failing servers need not wait the default 30 s for each stall.
void applyTimeoutOverride(ApiClient& api) {
    bool ok = false;
    const qint64 ms = qEnvironmentVariableIntValue("VELMORA_REQUEST_TIMEOUT_MS", &ok);
    if (ok && ms > 0) api.setTimeout(std::chrono::milliseconds(ms));
}

// Every key in every record, null when it does not apply: scripts read them by name.
bj::object activityRecord(const ActivityEntry& e) {
    bj::object o;
    o["time"] = json::toJson(e.time.toUTC().toString(Qt::ISODateWithMs));
    o["kind"] = json::toJson(activityKindName(e.kind));
    o["label"] = json::toJson(activityLabel(e.kind));
    o["path"] = json::toJson(e.path);
    o["old_path"] = e.oldPath.isEmpty() ? bj::value(nullptr) : json::toJson(e.oldPath);
    o["reason"] = e.reason.isEmpty() ? bj::value(nullptr) : json::toJson(e.reason);
    o["local"] = e.local;
    return o;
}

// "2027-01-02 10:15:30  Movido  Ventas/plan.txt  (antes: plan.txt)": local time.
QString activityLine(const ActivityEntry& e) {
    QString line = e.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                   QStringLiteral("  ") + activityLabel(e.kind) + QStringLiteral("  ") + e.path;
    if (!e.oldPath.isEmpty()) line += QStringLiteral("  (antes: %1)").arg(e.oldPath);
    if (!e.reason.isEmpty()) line += QStringLiteral("  — ") + e.reason;
    return line;
}

void expectArgs(const QStringList& args, int min, int max) {
    if (args.size() < min) throw UsageError{QStringLiteral("faltan argumentos")};
    if (args.size() > max) throw UsageError{QStringLiteral("sobran argumentos")};
}

} // namespace

CloudCmd::CloudCmd(AppState& app, QTextStream& out, QTextStream& err, QTextStream& in)
    : _app(app)
    , _out(out)
    , _err(err)
    , _in(in) {}

QString CloudCmd::usage() {
    return QStringLiteral(
        "Uso: velmora-cloudcmd [--server URL] [--ca-file PEM] [--proxy PROXY] ORDEN "
        "[ARGUMENTOS]\n"
        "\n"
        "  --server URL             dirección del servidor (se guarda)\n"
        "  --ca-file PEM            autoridades de certificación de la empresa, además de las\n"
        "                           del sistema (se guarda; \"\" la quita)\n"
        "  --proxy PROXY            system (el del sistema), none, o\n"
        "                           http://[usuario:contraseña@]servidor:puerto (se guarda;\n"
        "                           la contraseña va al llavero)\n"
        "\n"
        "Órdenes:\n"
        "  login EMAIL              inicia sesión (contraseña en la primera línea de la entrada)\n"
        "  logout                   cierra la sesión\n"
        "  whoami                   muestra el usuario de la sesión\n"
        "  ls [FOLDER_ID]           lista una carpeta (la raíz sin FOLDER_ID)\n"
        "  search TEXTO             busca archivos por nombre\n"
        "  mkdir NOMBRE [PARENT_ID] crea una carpeta\n"
        "  rm-folder ID             borra una carpeta\n"
        "  rm UUID                  borra un archivo\n"
        "  get UUID ARCHIVO         descarga un archivo\n"
        "  put ARCHIVO [FOLDER_ID]  sube un archivo nuevo\n"
        "  lock FILE_ID             bloquea un archivo para editarlo\n"
        "  unlock FILE_ID           libera el bloqueo\n"
        "  lock-status FILE_ID      estado del bloqueo\n"
        "  sync CARPETA [--once] [--allow-mass-delete] [--accept-server-state]\n"
        "                           sincroniza CARPETA con tu espacio (continuo, o un ciclo);\n"
        "                           no acepta la carpeta de otra cuenta de este equipo;\n"
        "                           --allow-mass-delete borra aunque sean muchos (en el servidor\n"
        "                           o en este equipo, a la papelera del sistema);\n"
        "                           --accept-server-state sigue con un servidor que volvió atrás\n"
        "                           (restaurado o sustituido): conserva todo lo de aquí y sube lo\n"
        "                           que le falta\n"
        "  events [FOLDER_ID]       eventos de edición de una carpeta (JSON por línea)\n"
        "  open FILE_ID [--folder FOLDER_ID]\n"
        "                           abre un archivo para editarlo y espera a que se cierre\n"
        "  activity [--json]        lo último que se subió, descargó, borró o movió (lo más\n"
        "                           reciente primero)\n");
}

int CloudCmd::_usage(const QString& problem) {
    if (!problem.isEmpty()) _err << "velmora-cloudcmd: " << problem << "\n";
    _err << usage();
    _err.flush();
    return 2;
}

QCoro::Task<int> CloudCmd::run(QStringList args) {
    std::optional<QString> server;
    std::optional<QString> caFile;
    std::optional<QString> proxy;
    // "--name VALUE" or "--name=VALUE"; false when the value is missing.
    const auto valueOf = [&args](const QString& opt, const QString& name,
                                 std::optional<QString>* into) {
        if (opt == name) {
            if (args.isEmpty()) return false;
            *into = args.takeFirst();
        } else {
            *into = opt.mid(name.size() + 1);
        }
        return true;
    };
    const auto is = [](const QString& opt, const QString& name) {
        return opt == name || opt.startsWith(name + u'=');
    };
    while (!args.isEmpty() && args.first().startsWith(QStringLiteral("--"))) {
        const QString opt = args.takeFirst();
        if (is(opt, QStringLiteral("--server"))) {
            if (!valueOf(opt, QStringLiteral("--server"), &server))
                co_return _usage(QStringLiteral("--server necesita una URL"));
        } else if (is(opt, QStringLiteral("--ca-file"))) {
            if (!valueOf(opt, QStringLiteral("--ca-file"), &caFile))
                co_return _usage(QStringLiteral("--ca-file necesita un archivo PEM"));
        } else if (is(opt, QStringLiteral("--proxy"))) {
            if (!valueOf(opt, QStringLiteral("--proxy"), &proxy))
                co_return _usage(QStringLiteral("--proxy necesita system, none o una URL"));
        } else if (opt == QStringLiteral("--help")) {
            _out << usage();
            _out.flush();
            co_return 0;
        } else {
            co_return _usage(QStringLiteral("opción desconocida: %1").arg(opt));
        }
    }
    if (args.isEmpty()) co_return _usage(QString());
    const QString command = args.takeFirst();

    try {
        // The address given here is the one the stored session is checked
        // against and every request of this command goes to.
        // An address no request could go to is refused before it is stored.
        if (server) {
            if (const std::optional<QString> problem = serverAddressProblem(*server))
                throw Error(*problem);
            co_await _app.setServerUrl(*server);
        }
        // Stored like the address; a bad value fails here, before any request.
        co_await _app.loadNetwork();
        if (caFile) co_await _app.setCaFile(*caFile);
        if (proxy) co_await _app.setProxy(*proxy);
        co_await _app.init();
        co_return co_await _dispatch(command, args);
    } catch (const UsageError& u) {
        co_return _usage(u.problem);
    } catch (const std::exception& e) {
        _err << errorText(e) << "\n";
        _err.flush();
        co_return 1;
    }
}

void CloudCmd::_print(const bj::value& v) {
    _out << json::dumpText(v) << "\n";
    _out.flush();
}

QCoro::Task<int> CloudCmd::_dispatch(const QString& command, const QStringList& args) {
    if (command == QStringLiteral("login")) co_return co_await _login(args);
    if (command == QStringLiteral("logout")) {
        expectArgs(args, 0, 0);
        co_await _app.logout();
        co_return 0;
    }
    // Read from this machine's record: no session needed.
    if (command == QStringLiteral("activity")) co_return _activity(args);
    static const QStringList known = {
        QStringLiteral("whoami"), QStringLiteral("ls"),          QStringLiteral("search"),
        QStringLiteral("mkdir"),  QStringLiteral("rm-folder"),   QStringLiteral("rm"),
        QStringLiteral("get"),    QStringLiteral("put"),         QStringLiteral("lock"),
        QStringLiteral("unlock"), QStringLiteral("lock-status"), QStringLiteral("sync"),
        QStringLiteral("events"), QStringLiteral("open")};
    if (!known.contains(command))
        throw UsageError{QStringLiteral("orden desconocida: %1").arg(command)};

    const std::shared_ptr<ApiClient> api = _app.api();
    if (!api)
        throw Error(QStringLiteral("No hay sesión iniciada: usa «velmora-cloudcmd login EMAIL»"));
    applyTimeoutOverride(*api);

    if (command == QStringLiteral("sync")) co_return co_await _sync(args);
    if (command == QStringLiteral("events")) co_return co_await _events(args);
    if (command == QStringLiteral("open")) co_return co_await _open(args);
    if (command == QStringLiteral("get")) co_return co_await _get(api, args);
    if (command == QStringLiteral("put")) co_return co_await _put(api, args);
    co_return co_await _request(api, command, args);
}

int CloudCmd::_activity(QStringList args) {
    const bool asJson = args.removeAll(QStringLiteral("--json")) > 0;
    expectArgs(args, 0, 0);
    // The signed-in account's: another account's operations are never shown.
    SyncSession session(_dataDir);
    session.setAppState(&_app);
    const QList<ActivityEntry>& entries = session.activity().entries();
    if (asJson) {
        bj::array list;
        for (const ActivityEntry& e : entries)
            list.push_back(activityRecord(e));
        _print(list);
        return 0;
    }
    for (const ActivityEntry& e : entries)
        _out << activityLine(e) << "\n";
    _out.flush();
    return 0;
}

QCoro::Task<int> CloudCmd::_login(QStringList args) {
    expectArgs(args, 1, 1);
    // The password is the first line, without its line end, as typed.
    QString password = _in.readLine();
    if (password.endsWith(u'\r')) password.chop(1);
    co_await _app.login(args[0].trimmed(), password);
    _print(_app.user() ? bj::value(_app.user()->record()) : bj::value(nullptr));
    co_return 0;
}

// The commands that are one request to the server, printing what it answers.
QCoro::Task<int> CloudCmd::_request(std::shared_ptr<ApiClient> api, QString command,
                                    QStringList args) {
    if (command == QStringLiteral("whoami")) {
        expectArgs(args, 0, 0);
        _print((co_await api->me()).record());
    } else if (command == QStringLiteral("ls")) {
        expectArgs(args, 0, 1);
        _print(toJson(co_await api->folders(optionalId(args, 0, "FOLDER_ID"))));
    } else if (command == QStringLiteral("search")) {
        expectArgs(args, 1, 1);
        _print(toJson(co_await api->files(args[0])));
    } else if (command == QStringLiteral("mkdir")) {
        expectArgs(args, 1, 2);
        const std::optional<qint64> id =
            co_await api->createFolder(args[0], optionalId(args, 1, "PARENT_ID"));
        _print(bj::object{{"id", json::orNull(id)}});
    } else if (command == QStringLiteral("rm-folder")) {
        expectArgs(args, 1, 1);
        co_await api->deleteFolder(parseId(args[0], "ID"));
    } else if (command == QStringLiteral("rm")) {
        expectArgs(args, 1, 1);
        co_await api->deleteFile(args[0]);
    } else if (command == QStringLiteral("lock")) {
        expectArgs(args, 1, 1);
        co_await api->acquireLock(parseId(args[0], "FILE_ID"));
    } else if (command == QStringLiteral("unlock")) {
        expectArgs(args, 1, 1);
        co_await api->releaseLock(parseId(args[0], "FILE_ID"));
    } else if (command == QStringLiteral("lock-status")) {
        expectArgs(args, 1, 1);
        _print(toJson(co_await api->lockStatus(parseId(args[0], "FILE_ID"))));
    }
    co_return 0;
}

QCoro::Task<int> CloudCmd::_get(std::shared_ptr<ApiClient> api, QStringList args) {
    expectArgs(args, 2, 2);
    // Written beside the target and renamed over it only when complete: an
    // interrupted download never leaves a truncated file.
    QSaveFile file(args[1]);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(QStringLiteral("No se pudo escribir %1: %2")
                        .arg(args[1], fileErrorReason(file, lastSystemError())));
    const DownloadResult got = co_await api->downloadTo(args[0], &file);
    if (!file.commit())
        throw Error(QStringLiteral("No se pudo escribir %1: %2")
                        .arg(args[1], fileErrorReason(file, lastSystemError())));
    bj::object o;
    o["path"] = json::toJson(QFileInfo(args[1]).absoluteFilePath());
    o["size"] = got.size;
    o["sha256"] = json::toJson(got.sha256);
    _print(o);
    co_return 0;
}

QCoro::Task<int> CloudCmd::_put(std::shared_ptr<ApiClient> api, QStringList args) {
    expectArgs(args, 1, 2);
    const std::optional<qint64> folder = optionalId(args, 1, "FOLDER_ID");
    auto file = std::make_shared<QFile>(args[0]);
    if (!file->open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("No se pudo leer %1: %2")
                        .arg(args[0], fileErrorReason(*file, lastSystemError())));
    UploadTarget target{folder, QFileInfo(args[0]).fileName(), file->size(), std::nullopt,
                        std::nullopt};
    // Read chunk by chunk from disk: memory does not grow with the file.
    auto reader = [file](qint64 offset, qint64 length) {
        if (!file->seek(offset)) return QByteArray();
        return file->read(length);
    };
    _print(toJson(co_await uploadInChunks(api, target, reader)));
    co_return 0;
}

QCoro::Task<void> CloudCmd::_waitForTermination() {
    std::unique_ptr<Termination> own;
    Termination* termination = _termination;
    if (!termination) {
        own = std::make_unique<Termination>();
        termination = own.get();
    }
    if (!termination->requested()) co_await qCoro(termination, &Termination::terminationRequested);
}

QCoro::Task<int> CloudCmd::_sync(QStringList args) {
    const bool once = args.removeAll(QStringLiteral("--once")) > 0;
    const bool allowMassDelete = args.removeAll(QStringLiteral("--allow-mass-delete")) > 0;
    const bool acceptServerState = args.removeAll(QStringLiteral("--accept-server-state")) > 0;
    expectArgs(args, 1, 1);
    const QString root = QDir::cleanPath(QFileInfo(args[0]).absoluteFilePath());

    // Checked before anything is stored: a folder another account syncs is
    // never recorded as this one's too.
    if (const auto other = _app.folderOfAnotherAccount(root))
        throw Error(AppState::refusalText(root, *other));

    SyncState state;
    SyncSession session(_dataDir);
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
    QObject::connect(&state, &SyncState::changed, &state, printState);

    session.setAppState(&_app);
    session.setSyncState(&state);
    session.setTimings(std::chrono::milliseconds(_debounceMs),
                       std::chrono::milliseconds(_periodMs));
    session.setAllowMassDelete(allowMassDelete);
    session.setAcceptServerState(acceptServerState);
    co_await session.start();
    // One run: its outcome is the exit code, and files it left on one side
    // only (a refused upload, a download that failed) are no success.
    const bool failed = state.status() == SyncStatus::error ||
                        (once && session.engine() && session.engine()->unsyncedFiles() > 0);
    if (failed || once) {
        QString message = state.message(); // stop() clears it
        // A question the window would ask: the flag that answers it.
        if (const auto& engine = session.engine()) {
            // The engine would try again; this program ends here.
            if (engine->serverUnreachable())
                message = SyncEngine::unreachableText(engine->unreachableReason(), false);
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
        if (failed) {
            _err << message << "\n";
            _err.flush();
            co_return 1;
        }
        co_return 0;
    }

    co_await _waitForTermination();
    // A run under way (an upload's chunk, the manifest's save) ends first.
    co_await session.stop();
    co_return 0;
}

QCoro::Task<int> CloudCmd::_events(QStringList args) {
    expectArgs(args, 0, 1);
    const std::optional<qint64> folder = optionalId(args, 0, "FOLDER_ID");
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
    service.dispose();
    co_return 0;
}

namespace {

// `open`'s arguments: FILE_ID, and --folder ID (or --folder=ID) anywhere.
struct OpenArgs {
    qint64 fileId = 0;
    std::optional<qint64> folder;
};

OpenArgs openArgs(QStringList args) {
    OpenArgs out;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QStringLiteral("--folder")) {
            if (i + 1 >= args.size()) throw UsageError{QStringLiteral("--folder necesita un id")};
            out.folder = parseId(args[i + 1], "FOLDER_ID");
            args.remove(i, 2);
            break;
        }
        if (args[i].startsWith(QStringLiteral("--folder="))) {
            out.folder = parseId(args[i].mid(9), "FOLDER_ID");
            args.remove(i);
            break;
        }
    }
    expectArgs(args, 1, 1);
    out.fileId = parseId(args[0], "FILE_ID");
    return out;
}

} // namespace

QCoro::Task<int> CloudCmd::_open(QStringList args) {
    const OpenArgs wanted = openArgs(std::move(args));
    RealtimeService service;
    service.attach(_app.api(), _app.userId().value_or(0));
    QObject::connect(&service, &RealtimeService::notificationAdded, &service,
                     [this](const QString& text) {
                         _print(bj::object{{"notification", json::toJson(text)}});
                     });

    SyncState state;
    SyncSession session(_dataDir);
    const bool syncing = co_await _syncForEditing(session, state, service);

    int code = 1;
    co_await service.loadFolder(wanted.folder);
    FileRow row;
    for (const FileRow& r : service.files())
        if (r->id() == wanted.fileId) row = r;
    if (!row) {
        _err << QStringLiteral("El archivo %1 no está en la carpeta\n").arg(wanted.fileId);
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
        session.setAppState(&_app);
        session.setSyncState(&state);
        session.setTimings(std::chrono::milliseconds(_debounceMs),
                           std::chrono::milliseconds(_periodMs));
        co_await session.start();
        if (state.status() != SyncStatus::error) {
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
        co_await session.stop();
    }
    service.onEnsureLocal = [](QString, QString) -> QCoro::Task<std::optional<QString>> {
        co_return std::nullopt;
    };
    co_return false;
}

QCoro::Task<void> CloudCmd::_editUntilClosed(RealtimeService& service, FileRow row) {
    _print(bj::object{{"editing", json::toJson(row->name())},
                      {"path", json::orNull(row->localPath())}});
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
    if (service.editing().contains(row)) co_await service.release(row);
}

} // namespace velmora
