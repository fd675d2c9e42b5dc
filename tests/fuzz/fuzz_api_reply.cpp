// libFuzzer target: the readers of the server's REST answers. The first byte
// picks the HTTP status, the rest is the body. decodeReply() fails with one of our
// errors or yields `data`, which is read the way the client reads pages and
// records: every object in it through the member readers and the file-row
// reader, every name through QString and back.
#include "api/api_client.h"
#include "common/errors.h"
#include "realtime/listed_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace velmora;
namespace bj = boost::json;

namespace {

// The low four bits of the first byte pick the status: a seed reads "0{...}"
// for 200, "5{...}" for 400, ">{...}" for 500.
constexpr int kStatuses[16] = {200, 201, 204, 302, 399, 400, 401, 403,
                               404, 409, 410, 422, 423, 429, 500, 503};

// Members the client reads from answers, pages, records and feed events.
constexpr const char* kKeys[] = {
    "id",       "uuid",      "name",     "hash_sha256", "folder_id",     "parent_id",
    "size",     "mime_type", "version",  "data",        "total",         "last_page",
    "children", "path",      "metadata", "event_type",  "resource_type", "upload_uuid",
    "token",    "user",      "realtime", "locked",      "locked_by",     "owned_by_me",
    "message",  "folders",   "files",    "current_page"};

[[noreturn]] void fault(const char* what, const QString& detail = {}) {
    std::fprintf(stderr, "fuzz_api_reply: %s %s\n", what, detail.toUtf8().constData());
    std::abort();
}

// A text read from the server goes back as the same bytes (names are sent
// back on renames, paths end up in the manifest), but for one leading U+FEFF:
// Qt drops it from JSON text and from file names alike, so a name and its
// file still agree.
void checkText(bj::string_view s) {
    const QString text = json::toQString(s);
    bj::string_view expected = s;
    if (expected.starts_with("\xEF\xBB\xBF")) expected.remove_prefix(3);
    if (json::toJson(text).get_string() != expected) fault("text changes through QString:", text);
}

void readMember(const bj::object& o, bj::string_view key) {
    try {
        json::optString(o, key);
    } catch (const TypeError&) {
    }
    try {
        json::optInt(o, key);
    } catch (const TypeError&) {
    }
    json::stringIf(o, key);
    json::intIf(o, key);
    json::objectIf(o, key);
}

void readRecord(const bj::object& o) {
    for (const char* key : kKeys)
        readMember(o, key);
    for (const auto& member : o) {
        checkText(member.key());
        readMember(o, member.key());
    }
    // Every record reader: each either reads the record or raises TypeError.
    const auto tryRead = [&](auto read) {
        try {
            read();
        } catch (const TypeError&) {
        }
    };
    tryRead([&] {
        if (const auto f = RemoteFile::fromJson(o); f && f->id) ListedFile::fromRemote(*f);
    });
    tryRead([&] { RemoteFolder::fromJson(o); });
    tryRead([&] { ChangeEvent::fromJson(o); });
    tryRead([&] { UploadStarted::fromJson(o); });
    tryRead([&] { UploadDone::fromJson(o); });
    LockStatus::fromJson(o);
    People::fromJson(o);
    Permission::fromJson(o);
    ShareLink::fromJson(o);
    RealtimeSettings::fromJson(o);
    User::fromJson(o);
}

// Every value below `v` (the parser bounds the depth).
void walk(const bj::value& v) {
    json::toInt(v);
    if (v.is_string()) checkText(v.get_string());
    if (v.is_object()) {
        readRecord(v.get_object());
        for (const auto& member : v.get_object())
            walk(member.value());
    }
    if (v.is_array()) {
        for (const bj::value& item : v.get_array())
            walk(item);
    }
}

// A page of the file listing, as filesPage() reads it, and the same list read
// as folders and as events: every element ends up read or unreadable.
void readPage(const bj::value& data) {
    const bj::array records = ApiClient::listOrPage(data);
    if (data.is_object()) {
        (void)json::intIf(data.get_object(), "total").value_or(qint64(records.size()));
        (void)json::intIf(data.get_object(), "last_page").value_or(1);
    }
    const qsizetype n = qsizetype(records.size());
    if (readFiles(records).count() != n || readFolders(records).count() != n ||
        readChangeEvents(records).count() != n)
        fault("a list reader lost an element");
    for (const bj::value& record : records) {
        try {
            readRecord(json::asObject(record, "record"));
        } catch (const TypeError&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int status = kStatuses[data[0] & 0xf];
    const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    bj::value reply;
    try {
        reply = ApiClient::decodeReply(status, body);
    } catch (const ApiException&) {
        if (status < 400) fault("a success status raised ApiException");
        return 0;
    } catch (const Error&) {
        return 0;
    }
    if (status >= 400) fault("a failure status yielded data");
    readPage(reply);
    walk(reply);
    return 0;
}
