/*
 * Keeps a bounded list of recent activity, newest first, and mirrors it in a JSON file. add()
 * changes the list in memory, marks it dirty and starts a timer, and flush() later writes the
 * whole list, so a burst of entries costs one write. setFile() saves the old list before it loads
 * the one at the new path. serialize() and parse() are the two directions of the format, and a
 * file that parse() rejects is moved aside so that a fresh list can start.
 */
#include "common/activity_store.h"

#include "common/app_log.h"
#include "common/errors.h"
#include "common/json.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <array>
#include <utility>

namespace velmora {

namespace bj = boost::json;

namespace {

// Written by serialize(), but parse() does not compare it: changing the number alone does not turn
// older files away.
constexpr int kFormatVersion = 1;

using Kind = ActivityEntry::Kind;

// These names are the file format. Renaming one makes files that hold it unreadable, and a kind
// without a row would be written as an empty name that fromRecord() rejects.
constexpr std::array<std::pair<Kind, const char*>, 7> kKindNames{{
    {Kind::Uploaded, "uploaded"},
    {Kind::Downloaded, "downloaded"},
    {Kind::DeletedHere, "deleted_here"},
    {Kind::DeletedOnServer, "deleted_on_server"},
    {Kind::Moved, "moved"},
    {Kind::ConflictCopy, "conflict_copy"},
    {Kind::Failed, "failed"},
}};

bj::object toRecord(const ActivityEntry& e) {
    bj::object o;
    // Stored in UTC with milliseconds, so the file does not depend on the time zone: 10:30:00.250
    // at two hours ahead is written as 08:30:00.250Z.
    o["time"] = json::toJson(e.time.toUTC().toString(Qt::ISODateWithMs));
    o["kind"] = json::toJson(activityKindName(e.kind));
    o["path"] = json::toJson(e.path);
    if (!e.oldPath.isEmpty()) o["old_path"] = json::toJson(e.oldPath);
    if (!e.reason.isEmpty()) o["reason"] = json::toJson(e.reason);
    o["local"] = e.local;
    return o;
}

// Strict about time and kind, lenient about the rest: missing paths and reasons become empty, and
// a missing "local" counts as true. A throw here ends parse() as well, so one bad record rejects
// the whole file.
ActivityEntry fromRecord(const bj::value& v) {
    const bj::object& o = json::asObject(v, "entry");
    ActivityEntry e;
    e.time =
        QDateTime::fromString(json::optString(o, "time").value_or(QString()), Qt::ISODateWithMs);
    if (!e.time.isValid()) throw TypeError(QStringLiteral("entry: time is not a date"));
    const auto kind = activityKindFromName(json::optString(o, "kind").value_or(QString()));
    if (!kind) throw TypeError(QStringLiteral("entry: unknown kind"));
    e.kind = *kind;
    e.path = json::optString(o, "path").value_or(QString());
    e.oldPath = json::optString(o, "old_path").value_or(QString());
    e.reason = json::optString(o, "reason").value_or(QString());
    const bj::value* local = json::find(o, "local");
    if (local && !local->is_bool()) throw TypeError(QStringLiteral("entry: local is not a bool"));
    e.local = !local || local->as_bool();
    return e;
}

} // namespace

QString activityLabel(ActivityEntry::Kind kind) {
    switch (kind) {
    case Kind::Uploaded:
        return QCoreApplication::translate("velmora::Activity", "Subido");
    case Kind::Downloaded:
        return QCoreApplication::translate("velmora::Activity", "Descargado");
    case Kind::DeletedHere:
        return QCoreApplication::translate("velmora::Activity", "Borrado aquí");
    case Kind::DeletedOnServer:
        return QCoreApplication::translate("velmora::Activity", "Borrado en el servidor");
    case Kind::Moved:
        return QCoreApplication::translate("velmora::Activity", "Movido");
    case Kind::ConflictCopy:
        return QCoreApplication::translate("velmora::Activity", "Copia en conflicto");
    case Kind::Failed:
        return QCoreApplication::translate("velmora::Activity", "Error");
    }
    return {};
}

QString activityKindName(ActivityEntry::Kind kind) {
    for (const auto& [k, name] : kKindNames)
        if (k == kind) return QString::fromLatin1(name);
    return {};
}

std::optional<ActivityEntry::Kind> activityKindFromName(const QString& name) {
    for (const auto& [k, n] : kKindNames)
        if (name == QLatin1String(n)) return k;
    return std::nullopt;
}

ActivityStore::ActivityStore(QObject* parent)
    : QObject(parent) {
    _writeTimer.setSingleShot(true);
    _writeTimer.setInterval(kWriteDelay);
    connect(&_writeTimer, &QTimer::timeout, this, [this] { flush(); });
}

ActivityStore::~ActivityStore() {
    flush();
}

void ActivityStore::setFile(const QString& file) {
    if (file == _file) return;
    // Must come before _file changes, or the pending entries of the old file would be written to
    // the new one. Entries added while the path was empty are not carried over, because _load()
    // clears the list.
    flush();
    _file = file;
    _load();
    emit reset();
}

void ActivityStore::add(ActivityEntry entry) {
    // Taken before the list changes and passed on with added(), so that a listener knows the
    // oldest entry went as the new one came in.
    const bool full = _entries.size() >= kMaxEntries;
    if (full) _entries.removeLast();
    _entries.prepend(std::move(entry));
    _dirty = true;
    // The first entry of a burst sets the time; the ones after it join that write.
    if (!_writeTimer.isActive()) _writeTimer.start();
    emit added(_entries.constFirst(), full);
}

bool ActivityStore::flush() {
    _writeTimer.stop();
    // Nothing to write counts as success. With no file set the entries live in memory only and
    // stay dirty.
    if (!_dirty || _file.isEmpty()) return true;
    QDir().mkpath(QFileInfo(_file).absolutePath());
    // QSaveFile writes to a temporary file and replaces the target on commit(), so a failed write
    // leaves the previous list intact. _dirty then stays set, and the next flush() tries again
    // with the full list.
    QSaveFile out(_file);
    if (!out.open(QIODevice::WriteOnly) || out.write(serialize(_entries)) < 0 || !out.commit()) {
        AppLog::log(
            QStringLiteral("actividad: no se pudo escribir %1: %2").arg(_file, out.errorString()));
        return false;
    }
    _dirty = false;
    return true;
}

QByteArray ActivityStore::serialize(const QList<ActivityEntry>& entries) {
    bj::array list;
    list.reserve(size_t(entries.size()));
    for (const ActivityEntry& e : entries)
        list.push_back(toRecord(e));
    bj::object o;
    o["version"] = kFormatVersion;
    o["entries"] = std::move(list);
    return json::dump(o);
}

QList<ActivityEntry> ActivityStore::parse(const QByteArray& text) {
    const bj::value doc = json::parse(text);
    const bj::object& o = json::asObject(doc, "activity");
    const bj::value* list = json::find(o, "entries");
    if (!list) throw TypeError(QStringLiteral("activity: no entries"));
    QList<ActivityEntry> out;
    for (const bj::value& v : json::asArray(*list, "entries")) {
        // The list is stored newest first, so what is cut off beyond the limit is the oldest part.
        if (out.size() == kMaxEntries) break;
        out.append(fromRecord(v));
    }
    return out;
}

void ActivityStore::_load() {
    _entries.clear();
    _dirty = false;
    QFile in(_file);
    if (!in.exists()) return;
    try {
        if (!in.open(QIODevice::ReadOnly)) throw Error(in.errorString());
        _entries = parse(in.readAll());
    } catch (const std::exception& e) {
        // Kept for whoever wants to look: the next write would replace it.
        const QString aside = _file + QStringLiteral(".bad");
        in.close();
        // QFile::rename() does not overwrite, so an earlier .bad file has to go first; only the
        // latest unreadable file is kept.
        QFile::remove(aside);
        const bool kept = QFile::rename(_file, aside);
        AppLog::log(
            QStringLiteral("actividad: %1 no se pudo leer (%2); se empieza una lista "
                           "vacía%3")
                .arg(_file, errorText(e),
                     kept ? QStringLiteral(" y el archivo se guarda como ") + aside : QString()));
        _entries.clear();
    }
}

} // namespace velmora
