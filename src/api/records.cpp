/*
 * Turns the server's JSON into the client's records and writes some of them back as JSON. Lists go
 * through readEach, which files every element either as a readable item or as an unreadable one
 * with a reason, so one bad record does not cost the rest. The readers differ in how they treat a
 * gap: some return nothing without their key field, UploadStarted raises TypeError, and others
 * fill in defaults. MoveAnswer is the exception, judging a reply from its HTTP status and raw body
 * together. The toJson overloads for folders, files, locks and finished uploads use the same keys
 * their readers look up.
 */
#include "api/records.h"

#include "common/errors.h"

namespace velmora {

namespace {

// Keeps at most 200 UTF-16 units of the dumped value, so a huge bad record adds only a short text
// to the unreadable list.
QString excerpt(const bj::value& v) {
    return json::dumpText(v).left(200);
}

// A JSON number, or a text of digits, as an integer (ids the share dialog
// reads: some servers send them as text).
std::optional<qint64> looseInt(const bj::value* v) {
    // A null pointer means the field is absent, which lets callers pass the result of json::find
    // straight in.
    if (!v) return std::nullopt;
    if (v->is_string()) {
        bool ok = false;
        // The whole text has to be a number that fits 64 bits: "42" gives 42, while "", "7.5" and
        // "12a" give none.
        const qint64 n = json::toQString(v->get_string()).toLongLong(&ok);
        return ok ? std::optional(n) : std::nullopt;
    }
    // A whole number only: 7.5 is no id (toInt bounds the range first).
    const std::optional<qint64> n = json::toInt(*v);
    // A double survives only if converting the integer back gives the same value, so 7.0 is
    // accepted as 7.
    if (n && v->is_double() && double(*n) != v->get_double()) return std::nullopt;
    return n;
}

// Tolerant where readEach is strict: a missing or non-array list gives an empty result and
// elements that are not objects are skipped without a trace. A person without a usable id is still
// kept, with the id empty and absent texts as empty strings.
QList<Person> people(const bj::value* list) {
    QList<Person> out;
    if (!list || !list->is_array()) return out;
    for (const bj::value& v : list->get_array()) {
        if (!v.is_object()) continue;
        const bj::object& o = v.get_object();
        out.append(Person{looseInt(json::find(o, "id")),
                          json::stringIf(o, "name").value_or(QString()),
                          json::stringIf(o, "email").value_or(QString())});
    }
    return out;
}

// `read` returns nothing when a record lacks what it needs, and `missing` is then the reason
// stored. Both result lists keep the server's order, but an item's position no longer matches its
// index in `list` once something was unreadable.
template <class T, class Read>
Records<T> readEach(const bj::array& list, Read read, const char* what, const QString& missing) {
    Records<T> out;
    out.items.reserve(qsizetype(list.size()));
    for (const bj::value& v : list) {
        try {
            if (std::optional<T> item = read(json::asObject(v, what)))
                out.items.append(std::move(*item));
            else
                out.unreadable.append(UnreadableRecord{excerpt(v), missing});
        } catch (const TypeError& e) {
            // Only TypeError is confined to its record; any other exception leaves the function
            // and the whole list is lost with it.
            out.unreadable.append(UnreadableRecord{excerpt(v), errorText(e)});
        }
    }
    return out;
}

} // namespace

// Id and name are both required. The other fields may be absent without making the folder
// unreadable.
std::optional<RemoteFolder> RemoteFolder::fromJson(const bj::object& o) {
    const std::optional<qint64> id = json::optInt(o, "id");
    std::optional<QString> name = json::optString(o, "name");
    if (!id || !name) return std::nullopt;
    RemoteFolder f;
    f.id = *id;
    f.name = std::move(*name);
    f.parentId = json::intIf(o, "parent_id");
    f.sharedBy = json::stringIf(o, "owner_name");
    // Entries that are not strings are dropped, and a missing or non-array value leaves the
    // permissions empty, which makes a shared folder read-only.
    if (const bj::value* codes = json::find(o, "permissions"); codes && codes->is_array())
        for (const bj::value& code : codes->get_array())
            if (code.is_string()) f.permissions.append(json::toQString(code.get_string()));
    return f;
}

// A folder without an owner name is writable whatever its permissions say. A shared one needs at
// least one of the three codes, matched exactly: ["EDIT"] is writable, [] or ["edit"] is
// read-only.
bool RemoteFolder::readOnly() const {
    if (!sharedBy) return false;
    for (const char* writes : {"UPLOAD", "EDIT", "MANAGE"})
        if (permissions.contains(QLatin1String(writes))) return false;
    return true;
}

// Only the uuid is required. The name may be absent here, so callers that need one check it
// themselves, as ChangeEvent does.
std::optional<RemoteFile> RemoteFile::fromJson(const bj::object& o) {
    std::optional<QString> uuid = json::optString(o, "uuid");
    std::optional<QString> name = json::optString(o, "name");
    RemoteFile f;
    f.id = json::intIf(o, "id");
    f.mimeType = json::stringIf(o, "mime_type");
    f.folderId = json::optInt(o, "folder_id");
    f.hash = json::optString(o, "hash_sha256");
    // Tested after the reads above, so a TypeError raised by one of them is reported in preference
    // to the missing uuid.
    if (!uuid) return std::nullopt;
    f.uuid = std::move(*uuid);
    f.name = std::move(name);
    f.size = json::intIf(o, "size");
    // A negative size counts as unknown; 0 stays, being a valid empty file.
    if (f.size && *f.size < 0) f.size.reset();
    return f;
}

// Nothing is returned only when the id is missing. An event whose metadata cannot be read still
// comes back with its id, with the reason in `unreadable`.
std::optional<ChangeEvent> ChangeEvent::fromJson(const bj::object& o) {
    const std::optional<qint64> id = json::intIf(o, "id");
    if (!id) return std::nullopt;
    ChangeEvent e;
    e.id = *id;
    // Anything but "folder", an absent type included, is taken as a file.
    e.resource = json::stringIf(o, "resource_type") == QStringLiteral("folder") ? Resource::Folder
                                                                                : Resource::File;
    const QString type = json::stringIf(o, "event_type").value_or(QString());
    // The event type must agree with the resource: "file_deleted" on a folder event is not a
    // deletion.
    e.deletion = type == (e.resource == Resource::Folder ? QStringLiteral("folder_deleted")
                                                         : QStringLiteral("file_deleted"));
    e.label = QStringLiteral("evento %1").arg(*id);
    const bj::value* md = json::find(o, "metadata");
    // Label and uuid are taken before the full read below, so they are still set when that read
    // fails.
    if (md && md->is_object()) {
        const bj::object& m = md->get_object();
        if (auto name = json::stringIf(m, "name")) e.label = *name;
        e.fileUuid = json::stringIf(m, "uuid").value_or(QString());
    }
    try {
        // Absent or null metadata is no error. A file without a uuid or name, or a folder without
        // an id or name, leaves `file` or `folder` empty and sets no reason.
        if (md && !md->is_null()) {
            const bj::object& m = json::asObject(*md, "metadata");
            if (e.resource == Resource::Folder)
                e.folder = RemoteFolder::fromJson(m);
            else if (auto file = RemoteFile::fromJson(m); file && file->name)
                e.file = std::move(file);
        }
    } catch (const TypeError& err) {
        e.unreadable = errorText(err);
    }
    return e;
}

LockStatus LockStatus::fromJson(const bj::object& o) {
    // Only a JSON true counts; a missing key, 1 or "true" all read as false.
    auto isTrue = [&](const char* key) {
        const bj::value* v = json::find(o, key);
        return v && v->is_bool() && v->get_bool();
    };
    return LockStatus{isTrue("locked"), json::stringIf(o, "locked_by"), isTrue("owned_by_me")};
}

People People::fromJson(const bj::object& o) {
    return People{people(json::find(o, "users")), people(json::find(o, "groups"))};
}

// Never rejects a record: an id that is missing or not a whole number becomes 0, so 0 has to be
// read as "no id".
Permission Permission::fromJson(const bj::object& o) {
    Permission p;
    p.id = looseInt(json::find(o, "id")).value_or(0);
    p.subjectName = json::stringIf(o, "subject_name").value_or(QString());
    p.subjectType = json::stringIf(o, "subject_type").value_or(QString());
    p.subjectId = looseInt(json::find(o, "subject_id"));
    if (const bj::value* codes = json::find(o, "permissions"); codes && codes->is_array())
        for (const bj::value& code : codes->get_array())
            if (code.is_string()) p.codes.append(json::toQString(code.get_string()));
    return p;
}

// As with Permission, an unusable id becomes 0, while an unusable resource id stays empty.
ShareLink ShareLink::fromJson(const bj::object& o) {
    ShareLink l;
    l.id = looseInt(json::find(o, "id")).value_or(0);
    l.resourceType = json::stringIf(o, "resource_type").value_or(QString());
    l.resourceId = looseInt(json::find(o, "resource_id"));
    l.url = json::stringIf(o, "url").value_or(QString());
    l.token = json::stringIf(o, "token").value_or(QString());
    return l;
}

RealtimeSettings RealtimeSettings::fromJson(const bj::object& o) {
    return RealtimeSettings{json::stringIf(o, "host"), json::intIf(o, "port"),
                            json::stringIf(o, "key"), json::stringIf(o, "scheme")};
}

// Takes the object by value because the user keeps the whole record, including members not read
// here.
User User::fromJson(bj::object o) {
    User u;
    if (const bj::value* id = json::find(o, "id")) u.id = json::toInt(*id);
    u.name = json::stringIf(o, "name");
    if (const bj::object* company = json::objectIf(o, "company"))
        u.companyName = json::stringIf(*company, "name");
    if (const bj::object* rt = json::objectIf(o, "realtime"))
        u.realtime = RealtimeSettings::fromJson(*rt);
    // Must stay last: `company` and `rt` point into `o`, and moving it earlier would leave the
    // reads above with an emptied object.
    u._record = std::move(o);
    return u;
}

// Raises instead of returning nothing, so a caller that gets a result always has an upload uuid.
UploadStarted UploadStarted::fromJson(const bj::object& o) {
    std::optional<QString> uuid = json::optString(o, "upload_uuid");
    if (!uuid) throw TypeError(QStringLiteral("upload_uuid: falta en la respuesta"));
    return UploadStarted{std::move(*uuid)};
}

// No field is required; an empty object gives a result with nothing set.
UploadDone UploadDone::fromJson(const bj::object& o) {
    return UploadDone{json::optString(o, "uuid"), json::intIf(o, "id"),
                      json::stringIf(o, "hash_sha256")};
}

// Returns nothing for a status that says nothing about moves, such as 401 or 500, leaving that
// failure to the caller. An empty `place` is a real destination, matched by a JSON null under
// `placeKey`.
std::optional<MoveAnswer> MoveAnswer::fromReply(int status, const QByteArray& body,
                                                const char* placeKey, std::optional<qint64> place,
                                                const QString& name) {
    using Outcome = MoveAnswer::Outcome;
    // An HTML error page, or nothing at all, is as good as no answer of a
    // server that knows moves.
    std::optional<bj::object> reply;
    // A parse failure is swallowed on purpose: `reply` stays empty, and the status alone decides,
    // with an empty message.
    try {
        bj::value parsed = json::parseOnce(QByteArrayView(body), QStringLiteral("La respuesta"));
        if (parsed.is_object()) reply = std::move(parsed.get_object());
    } catch (const std::exception&) {
    }
    auto message = [&]() -> QString {
        if (!reply) return {};
        return json::stringIf(*reply, "message").value_or(QString());
    };
    if (status >= 200 && status < 300) {
        // Only an answer that shows the item where it was asked to go counts:
        // a server that ignores the members it does not know answers with the
        // old place.
        const bj::value* data = reply ? json::find(*reply, "data") : nullptr;
        // A success without a data object, such as a 204 with no body, does not prove the move.
        if (!data || !data->is_object()) return MoveAnswer{Outcome::Unsupported, status, {}};
        const bj::object& item = data->get_object();
        const bj::value* at = json::find(item, placeKey);
        const std::optional<qint64> shownPlace =
            at && !at->is_null() ? json::toInt(*at) : std::optional<qint64>();
        // Tells a null place from an absent key, since both leave `shownPlace` empty. Without it,
        // a move to an empty `place` would pass on an answer that never mentions the place.
        const bool placeShown = at != nullptr && (at->is_null() || shownPlace);
        // Place and name must both match. Asked for place 12 and name "a.txt", an answer with 12
        // and "a.txt" is Moved; 7 and "a.txt", or 12 and "b.txt", is Unsupported.
        const bool moved = placeShown && shownPlace == place &&
                           json::stringIf(item, "name").value_or(QString()) == name;
        return MoveAnswer{moved ? Outcome::Moved : Outcome::Unsupported, status, {}};
    }
    switch (status) {
    case 400:
    case 404:
    case 405:
    case 409: // the name is taken there on the server
    case 422:
    case 501:
        return MoveAnswer{Outcome::Unsupported, status, message()};
    case 403:
    case 423:
        return MoveAnswer{Outcome::Refused, status, message()};
    default:
        return std::nullopt;
    }
}

Records<RemoteFile> readFiles(const bj::array& list) {
    return readEach<RemoteFile>(list, &RemoteFile::fromJson, "file",
                                QStringLiteral("falta el uuid"));
}

Records<RemoteFolder> readFolders(const bj::array& list) {
    return readEach<RemoteFolder>(list, &RemoteFolder::fromJson, "folder",
                                  QStringLiteral("falta el id o el nombre"));
}

Records<ChangeEvent> readChangeEvents(const bj::array& list) {
    return readEach<ChangeEvent>(list, &ChangeEvent::fromJson, "event",
                                 QStringLiteral("sin un id numérico"));
}

bj::value toJson(const RemoteFolder& f) {
    bj::object o{
        {"id", f.id}, {"name", json::toJson(f.name)}, {"parent_id", json::orNull(f.parentId)}};
    if (f.sharedBy) o["owner_name"] = json::toJson(*f.sharedBy);
    // A shared folder gets the key even with no codes, as an empty array; for an unshared folder
    // without codes it is left out. Either way RemoteFolder::fromJson reads back an empty list.
    if (f.sharedBy || !f.permissions.isEmpty()) {
        bj::array codes;
        for (const QString& c : f.permissions)
            codes.push_back(json::toJson(c));
        o["permissions"] = std::move(codes);
    }
    return o;
}

bj::value toJson(const RemoteFile& f) {
    return bj::object{{"id", json::orNull(f.id)},
                      {"uuid", json::toJson(f.uuid)},
                      {"name", json::orNull(f.name)},
                      {"size", json::orNull(f.size)},
                      {"mime_type", json::orNull(f.mimeType)},
                      {"folder_id", json::orNull(f.folderId)},
                      {"hash_sha256", json::orNull(f.hash)}};
}

bj::value toJson(const FolderListing& l) {
    bj::array folders;
    for (const RemoteFolder& f : l.folders)
        folders.push_back(toJson(f));
    bj::array files;
    for (const RemoteFile& f : l.files)
        files.push_back(toJson(f));
    return bj::object{{"folders", std::move(folders)}, {"files", std::move(files)}};
}

// Writes the readable items only; the unreadable entries and their reasons are not part of the
// output.
bj::value toJson(const Records<RemoteFile>& r) {
    bj::array out;
    for (const RemoteFile& f : r.items)
        out.push_back(toJson(f));
    return out;
}

bj::value toJson(const LockStatus& s) {
    return bj::object{{"locked", s.locked},
                      {"locked_by", json::orNull(s.lockedBy)},
                      {"owned_by_me", s.ownedByMe}};
}

bj::value toJson(const UploadDone& d) {
    return bj::object{{"uuid", json::orNull(d.uuid)},
                      {"id", json::orNull(d.id)},
                      {"hash_sha256", json::orNull(d.hash)}};
}

} // namespace velmora
