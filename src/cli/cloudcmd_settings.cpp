// The commands on the settings: `config` (the keys the window has),
// `selective` (the server folders left out of the sync here) and `ignore`
// (the names never sent from here).
#include "api/api_client.h"
#include "app/app_state.h"
#include "cli/cloudcmd.h"
#include "cli/usage_error.h"
#include "common/errors.h"
#include "common/json.h"
#include "sync_engine/ignore_rules.h"
#include "sync_engine/sync_selection.h"

#include <QCoreApplication>
#include <QHash>
#include <QSet>
#include <QSettings>
#include <functional>
#include <limits>

namespace velmora {

namespace bj = boost::json;

namespace {

// CloudCmd is no QObject, so this free function stands in for the usual tr(). All texts here share
// the context "CloudCmd"; one without a translation comes back as written.
QString tr(const char* text) {
    return QCoreApplication::translate("CloudCmd", text);
}

// One key of `config`: how it is read, set and put back to its default.
// The value read is what may be shown: a proxy's password lives in the
// keychain and never comes out here.
struct ConfigKey {
    // Compared exactly with what the user types, and also the member name in the object `config
    // list` prints.
    QString name;
    std::function<bj::value(AppState&)> get;
    std::function<QCoro::Task<void>(AppState&, QString)> set; // throws Error on a bad value
    // Goes through `set` like typed text, so it must be a value that `set` accepts: "0" for a
    // count, "false" for a switch.
    QString unsetValue;                                       // what `unset` sets
};

// Case and surrounding blanks don't matter: " ON " becomes "on" and reads as true. Anything
// outside the two lists throws rather than counting as false, and the error quotes the text as it
// was typed.
bool parseSwitch(const QString& key, const QString& text) {
    const QString t = text.trimmed().toLower();
    if (t == u"true" || t == u"1" || t == u"on" || t == u"sí" || t == u"si") return true;
    if (t == u"false" || t == u"0" || t == u"off" || t == u"no") return false;
    throw Error(tr("%1 es un interruptor: true o false, no «%2»").arg(key, text));
}

// Read as 64 bits and compared before narrowing, so 3000000000 parses but is refused for exceeding
// an int instead of wrapping to a negative number. Empty text, "12.5" and "-1" are refused too.
int parseCount(const QString& key, const QString& text, const QString& unit) {
    bool ok = false;
    const qint64 n = text.trimmed().toLongLong(&ok);
    if (!ok || n < 0 || n > std::numeric_limits<int>::max())
        throw Error(tr("%1 es un número entero de %2 (0 o más), no «%3»").arg(key, unit, text));
    return int(n);
}

// The installation's settings file through a handle of its own, for the
// keys AppState does not keep itself.
std::unique_ptr<QSettings> ownHandle(const AppState& app) {
    // Same file name and format, so what is written here is what app.settings() reads: Qt lets
    // QSettings objects on one file in the same process see each other's changes.
    return std::make_unique<QSettings>(app.settings().fileName(), app.settings().format());
}

// Built on the first call and kept until the program ends, so references to its entries stay valid
// while a command is suspended. The order here is the order in which the error for an unknown key
// names them.
const QList<ConfigKey>& configKeys() {
    const auto task = [](std::function<void(AppState&, const QString&)> f) {
        // Wraps a plain setter as a coroutine, so that every key is awaited alike and an Error
        // from `f` surfaces at the caller's co_await. `f` lives in the closure, not in the
        // coroutine's frame; it outlasts the task because the table is static. `v` is taken by
        // value for the frame to own.
        return [f](AppState& app, QString v) -> QCoro::Task<void> {
            f(app, v);
            co_return;
        };
    };
    static const QList<ConfigKey> keys = {
        {QStringLiteral("proxy"),
         [](AppState& app) { return json::toJson(app.networkSettings().proxy.text()); },
         [](AppState& app, QString v) -> QCoro::Task<void> { co_await app.setProxy(v); },
         QStringLiteral("system")},
        {QStringLiteral("ca_file"),
         [](AppState& app) { return json::toJson(app.networkSettings().caFile); },
         [](AppState& app, QString v) -> QCoro::Task<void> { co_await app.setCaFile(v); },
         QString()},
        {QStringLiteral("upload_limit_kbps"),
         [](AppState& app) { return bj::value(app.uploadLimitKBps()); },
         task([](AppState& app, const QString& v) {
             // Both limits are set in one call, so the other one is read and handed back
             // unchanged. A bad number throws while the arguments are evaluated, before any limit
             // is touched.
             app.setSpeedLimits(
                 parseCount(QStringLiteral("upload_limit_kbps"), v, QStringLiteral("KB/s")),
                 app.downloadLimitKBps());
         }),
         QStringLiteral("0")},
        {QStringLiteral("download_limit_kbps"),
         [](AppState& app) { return bj::value(app.downloadLimitKBps()); },
         task([](AppState& app, const QString& v) {
             app.setSpeedLimits(
                 app.uploadLimitKBps(),
                 parseCount(QStringLiteral("download_limit_kbps"), v, QStringLiteral("KB/s")));
         }),
         QStringLiteral("0")},
        {QStringLiteral("start_hidden"), [](AppState& app) { return bj::value(app.startHidden()); },
         task([](AppState& app, const QString& v) {
             app.setStartHidden(parseSwitch(QStringLiteral("start_hidden"), v));
         }),
         QStringLiteral("false")},
        {QStringLiteral("notifications"),
         [](AppState& app) { return bj::value(app.systemNotifications()); },
         task([](AppState& app, const QString& v) {
             app.setSystemNotifications(parseSwitch(QStringLiteral("notifications"), v));
         }),
         QStringLiteral("true")},
        {QString::fromLatin1(SelectionStore::kBigFolderLimitKey),
         [](AppState& app) {
             // The limit is read in bytes but shown in MB, the unit `set` takes: 524288000 bytes
             // prints as 500.
             return bj::value(bigFolderLimitBytes(app.settings()) / (1024 * 1024));
         },
         task([](AppState& app, const QString& v) {
             // Parsed before the handle is opened, so a bad value leaves the settings file as it
             // was.
             const int mb = parseCount(QString::fromLatin1(SelectionStore::kBigFolderLimitKey), v,
                                       QStringLiteral("MB"));
             auto s = ownHandle(app);
             s->setValue(QString::fromLatin1(SelectionStore::kBigFolderLimitKey),
                         QString::number(mb));
             s->sync();
         }),
         QString::number(SelectionStore::kDefaultBigFolderLimitMb)},
    };
    return keys;
}

// Never returns without a match: an unknown name throws with the full list of keys, so callers can
// use the reference unchecked.
const ConfigKey& configKey(const QString& name) {
    for (const ConfigKey& k : configKeys())
        if (k.name == name) return k;
    QStringList names;
    for (const ConfigKey& k : configKeys())
        names << k.name;
    throw UsageError{tr("No hay ninguna clave «%1»; las claves son: %2")
                         .arg(name, names.join(QStringLiteral(", ")))};
}

// A folder as the user writes it ("/Fotos/2024/") as a relative path.
QString folderArgument(const QString& text) {
    // Only the ends are stripped, however many slashes they have: "//Fotos/2024/" gives
    // "Fotos/2024". A lone "/" ends up empty, which _selective refuses.
    QString p = text.trimmed();
    while (p.startsWith(u'/'))
        p.remove(0, 1);
    while (p.endsWith(u'/'))
        p.chop(1);
    return p;
}

QStringList userPatterns(const AppState& app) {
    return ignorePatterns(app.settings());
}

// Replaces the whole stored list, so callers pass the complete one, not just the change.
void storePatterns(const AppState& app, const QStringList& patterns) {
    auto s = ownHandle(app);
    s->setValue(QString::fromLatin1(SelectionStore::kIgnorePatternsKey), patterns);
    s->sync();
}

} // namespace

// `inv` is held by reference across the co_await, so the caller must keep it alive until the task
// ends. `unset` has no path of its own: it is a `set` with the key's default.
QCoro::Task<int> CloudCmd::_config(const Invocation& inv) {
    // value() gives an empty string for a missing argument, so a bare `config` ends in the usage
    // error below instead of reading out of range.
    const QString action = inv.arguments.value(0);
    const QString key = inv.arguments.value(1);
    if (action == u"list") {
        if (inv.arguments.size() > 1) throw UsageError{tr("config list no lleva más argumentos")};
        bj::object all;
        for (const ConfigKey& k : configKeys())
            all[k.name.toStdString()] = k.get(_app);
        _print(all);
        co_return kExitDone;
    }
    if (action != u"get" && action != u"set" && action != u"unset")
        throw UsageError{tr("ACCIÓN es list, get, set o unset, no «%1»").arg(action)};
    if (key.isEmpty()) throw UsageError{tr("config %1 necesita CLAVE").arg(action)};
    const ConfigKey& k = configKey(key);
    if (action == u"get") {
        if (inv.arguments.size() > 2) throw UsageError{tr("config get no lleva VALOR")};
        _print(k.get(_app));
    } else if (action == u"set") {
        // The count is tested, not the text, so an explicitly empty value still reaches the key's
        // setter, which decides whether to take it.
        if (inv.arguments.size() < 3) throw UsageError{tr("config set necesita VALOR")};
        co_await k.set(_app, inv.arguments[2]);
    } else {
        if (inv.arguments.size() > 2) throw UsageError{tr("config unset no lleva VALOR")};
        co_await k.set(_app, k.unsetValue);
    }
    co_return kExitDone;
}

// `add` brings folders back into the sync and `remove` leaves them out. Usage, account and sync
// folder are checked first, so those errors need no request to the server.
QCoro::Task<int> CloudCmd::_selective(const Invocation& inv) {
    const QString action = inv.arguments.value(0);
    if (action != u"list" && action != u"add" && action != u"remove")
        throw UsageError{tr("ACCIÓN es list, add o remove, no «%1»").arg(action)};
    if (action == u"list" && inv.arguments.size() > 1)
        throw UsageError{tr("selective list no lleva CARPETA")};
    if (action != u"list" && inv.arguments.size() < 2)
        throw UsageError{tr("selective %1 necesita al menos una CARPETA").arg(action)};
    const auto key = _app.accountKey();
    if (!key) throw Error(tr("No se sabe qué usuario ha iniciado sesión; vuelve a iniciarla"));
    if (!_app.rootFolder())
        throw Error(tr("No hay carpeta de sincronización: elígela con «velmora-cloudcmd sync "
                       "CARPETA»"));
    // The choice belongs to one account and one sync folder, hence both are needed to open the
    // store.
    SelectionStore store(_app.settings(), *key, *_app.rootFolder());

    // Needed by all three actions: `list` prints these folders, the others check names against
    // them. If the request throws, nothing has been stored yet.
    const Records<RemoteFolder> tree = co_await _api()->folderTree();
    const QList<QPair<qint64, QString>> paths = serverFolderPaths(tree.items);
    const auto known = [&](const QString& p) {
        return std::any_of(paths.begin(), paths.end(),
                           [&](const auto& x) { return x.second == p; });
    };

    if (action == u"list") {
        const FolderSelection s = store.read();
        const QSet<QString> excluded(s.excluded.begin(), s.excluded.end());
        QHash<QString, qint64> waiting;
        for (const WaitingFolder& w : s.waiting)
            waiting.insert(w.path, w.bytes);
        bj::array rows;
        for (const auto& [id, path] : paths) {
            bj::object row;
            row["id"] = id;
            row["path"] = json::toJson(path);
            // Gives the left-out folder responsible, which may be the folder itself or one above
            // it. With "Fotos" left out, "Fotos/2024" yields "Fotos" and takes its state from
            // there.
            const auto by = leftOutBy(path, s.leftOut());
            if (!by) {
                row["sync"] = "yes";
            } else if (waiting.contains(*by)) {
                row["sync"] = "waiting";
                // The size belongs to the waiting folder, so the folders beneath it show "waiting"
                // without one.
                if (*by == path) row["bytes"] = waiting[*by];
            } else {
                row["sync"] = "no";
            }
            rows.push_back(row);
        }
        _print(rows);
        co_return kExitDone;
    }
    // Checked whole before anything is stored: a list with one wrong name
    // changes nothing. A folder left out here may be taken back though the
    // server no longer has it under that path (renamed, moved or deleted
    // there): otherwise its choice, and the copy kept here because it held
    // what the server never had, would stay out of the sync for good.
    const QSet<QString> leftOutHere = store.read().leftOut();
    QStringList folders;
    for (const QString& arg : inv.arguments.mid(1)) {
        const QString p = folderArgument(arg);
        const bool takenBack = action == u"add" && leftOutHere.contains(p);
        // The name must match a server path exactly once its outer slashes are gone; the error
        // quotes it as typed.
        if (p.isEmpty() || (!known(p) && !takenBack))
            throw Error(tr("No hay ninguna carpeta «%1» en el servidor").arg(arg));
        folders << p;
    }
    if (action == u"add") {
        const QSet<QString> outNow = store.read().leftOut();
        for (const QString& p : folders) {
            // A folder can't come back while one above it stays out. With "Fotos" left out, `add
            // Fotos/2024` throws, but `add Fotos Fotos/2024` passes in either order because the
            // parent comes back in the same command.
            const auto by = leftOutBy(p, outNow);
            if (by && *by != p && !folders.contains(*by))
                throw Error(
                    tr("«%1» está dentro de «%2», que no se sincroniza: añade «%2»").arg(p, *by));
        }
        for (const QString& p : folders)
            store.include(p);
    } else {
        for (const QString& p : folders)
            store.exclude(p);
    }
    co_return kExitDone;
}

// Works on the local settings alone. `add` and `remove` both read the user's list, change the copy
// and write it back whole; an error on the way throws before the write.
QCoro::Task<int> CloudCmd::_ignore(const Invocation& inv) {
    const QString action = inv.arguments.value(0);
    if (action != u"list" && action != u"add" && action != u"remove")
        throw UsageError{tr("ACCIÓN es list, add o remove, no «%1»").arg(action)};
    if (action == u"list") {
        if (inv.arguments.size() > 1) throw UsageError{tr("ignore list no lleva PATRÓN")};
        bj::object o;
        bj::array builtIn, user;
        for (const QString& p : IgnoreRules::builtInPatterns())
            builtIn.push_back(json::toJson(p));
        for (const QString& p : userPatterns(_app))
            user.push_back(json::toJson(p));
        // Kept apart because only the `user` names can be taken away with `ignore remove`.
        o["built_in"] = std::move(builtIn);
        o["user"] = std::move(user);
        _print(o);
        co_return kExitDone;
    }
    if (inv.arguments.size() < 2) throw UsageError{tr("ignore %1 necesita PATRÓN").arg(action)};
    // Trimmed so that the same pattern typed with stray blanks is found again by `remove` and not
    // added twice.
    const QString pattern = inv.arguments[1].trimmed();
    QStringList patterns = userPatterns(_app);
    if (action == u"add") {
        if (const auto problem = IgnoreRules::patternError(pattern)) throw Error(*problem);
        if (IgnoreRules::builtInPatterns().contains(pattern))
            throw Error(tr("«%1» ya se ignora siempre").arg(pattern));
        // Adding a pattern already in the list is no error: the list stays the same and the
        // command succeeds.
        if (!patterns.contains(pattern)) patterns << pattern;
    } else {
        if (!patterns.removeOne(pattern))
            throw Error(tr("«%1» no está entre tus patrones").arg(pattern));
    }
    storePatterns(_app, patterns);
    co_return kExitDone;
}

} // namespace velmora
