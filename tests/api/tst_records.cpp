// The server's records as the client reads them: what each reader takes, what
// it leaves out, and that a list never loses an element.

#include "api/records.h"
#include "common/errors.h"

#include <QTest>

using namespace velmora;

namespace {

// Takes the parsed object out as a value, so the readers under test can be given it directly. The
// text has to hold a JSON object; as_object() refuses a list or a bare number.
bj::object obj(const char* text) {
    return json::parse(text).as_object();
}

// A file record in one line: the members read, "-" for none.
QString describe(const RemoteFile& f) {
    // Turns one optional member into text. The if constexpr is needed because the lambda is
    // instantiated for texts and numbers alike, and QString::number would not compile for a
    // QString.
    auto opt = [](const auto& v) {
        if (!v) return QStringLiteral("-");
        if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, QString>)
            return *v;
        else
            return QString::number(*v);
    };
    // The order here is the order of the "read" column in file_data(): id, uuid, name, size, type,
    // folder, hash. The uuid goes in without opt() because a record always has one.
    return QStringList{opt(f.id),       f.uuid,          opt(f.name), opt(f.size),
                       opt(f.mimeType), opt(f.folderId), opt(f.hash)}
        .join(u'|');
}

} // namespace

// Qt Test finds the private slots through the meta object and pairs them by name: file_data()
// fills the table, then file() runs once per row. Renaming one of a pair without the other
// separates a test from its rows.
class TstRecords : public QObject {
    Q_OBJECT
private slots:
    // "none": no record; "TypeError": a member of the wrong kind.
    void file_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("read");
        // The id 7.9 comes out as 7: a file's id loses its fraction, whereas the sharing records
        // in sharingIds_data() take 12.5 as no id at all.
        QTest::newRow("full")
            << R"({"id":7.9,"uuid":"u","name":"n","size":3,"mime_type":"x/y","folder_id":2,"hash_sha256":"ab"})"
            << "7|u|n|3|x/y|2|ab";
        QTest::newRow("only the uuid") << R"({"uuid":"u"})"
                                       << "-|u|-|-|-|-|-";
        // An explicit null reads the same as a member left out, also for the members that are
        // strict about their kind.
        QTest::newRow("nulls") << R"({"uuid":"u","name":null,"folder_id":null,"hash_sha256":null})"
                               << "-|u|-|-|-|-|-";
        // A missing uuid gives no record even though id and name are there; a uuid of the wrong
        // kind, in the next row, raises instead.
        QTest::newRow("no uuid") << R"({"id":1,"name":"n"})"
                                 << "none";
        QTest::newRow("uuid a number") << R"({"uuid":5,"name":"n"})"
                                       << "TypeError";
        QTest::newRow("name a number") << R"({"uuid":"u","name":1})"
                                       << "TypeError";
        QTest::newRow("folder id a text") << R"({"uuid":"u","folder_id":"2"})"
                                          << "TypeError";
        QTest::newRow("hash a number") << R"({"uuid":"u","hash_sha256":1})"
                                       << "TypeError";
        // Only shown: of another kind, or out of range, they count as not given.
        QTest::newRow("lenient view members") << R"({"uuid":"u","id":"7","size":"3","mime_type":1})"
                                              << "-|u|-|-|-|-|-";
        QTest::newRow("negative size") << R"({"uuid":"u","size":-1})"
                                       << "-|u|-|-|-|-|-";
        // 1e308 is a valid double but far beyond any 64-bit integer, and converting it unchecked
        // would be undefined behaviour. The range has to be tested before the conversion.
        QTest::newRow("id out of range") << R"({"uuid":"u","id":1e308})"
                                         << "-|u|-|-|-|-|-";
    }
    void file() {
        QFETCH(QString, json);
        QFETCH(QString, read);
        QString got;
        try {
            const std::optional<RemoteFile> f = RemoteFile::fromJson(obj(json.toUtf8()));
            got = f ? describe(*f) : QStringLiteral("none");
        } catch (const TypeError&) {
            // The exception becomes a value of the "read" column, so raising and returning nothing
            // stay distinct outcomes. Other exceptions are not caught and fail the test.
            got = QStringLiteral("TypeError");
        }
        QCOMPARE(got, read);
    }

    void changeEvent_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("read"); // resource, deletion, what it names, label, uuid
        QTest::newRow("file created")
            << R"({"id":3,"event_type":"file_created","resource_type":"file","metadata":{"name":"a","uuid":"u"}})"
            << "file|change|file a|a|u";
        // Without a resource_type the event counts as one about a file. The event_type does not
        // decide it, as the next row shows: "folder_deleted" still reads as a file.
        QTest::newRow("file deleted")
            << R"({"id":3,"event_type":"file_deleted","metadata":{"name":"a","uuid":"u"}})"
            << "file|deletion|file a|a|u";
        // A deletion word of the other kind of resource is a change.
        QTest::newRow("folder_deleted on a file")
            << R"({"id":3,"event_type":"folder_deleted","metadata":{"name":"a","uuid":"u"}})"
            << "file|change|file a|a|u";
        QTest::newRow("folder moved")
            << R"({"id":4,"event_type":"folder_updated","resource_type":"folder","metadata":{"id":9,"name":"B","parent_id":2}})"
            << "folder|change|folder B in 2|B|";
        // The name is what makes a file record here. Without it the label falls back to "evento"
        // and the event's id, while the uuid is still told.
        QTest::newRow("file without a name")
            << R"({"id":5,"event_type":"file_created","metadata":{"uuid":"u"}})"
            << "file|change|nothing|evento 5|u";
        // Null metadata means there is nothing to name, which is different from metadata that is
        // there but cannot be read, as in the next row.
        QTest::newRow("no metadata") << R"({"id":6,"event_type":"file_created","metadata":null})"
                                     << "file|change|nothing|evento 6|";
        QTest::newRow("metadata a list") << R"({"id":7,"metadata":[1]})"
                                         << "file|change|unreadable|evento 7|";
        QTest::newRow("name of the wrong kind, uuid still told")
            << R"({"id":8,"metadata":{"name":2,"uuid":"u"}})"
            << "file|change|unreadable|evento 8|u";
        QTest::newRow("no id") << R"({"event_type":"file_created"})"
                               << "none";
        // Digits in a text are no id for an event, though the sharing records accept them.
        QTest::newRow("id a text") << R"({"id":"8"})"
                                   << "none";
    }
    void changeEvent() {
        QFETCH(QString, json);
        QFETCH(QString, read);
        const std::optional<ChangeEvent> e = ChangeEvent::fromJson(obj(json.toUtf8()));
        // An event without a usable id has no fields to look at, so the row ends here, before e is
        // dereferenced.
        if (!e) {
            QCOMPARE(QStringLiteral("none"), read);
            return;
        }
        QString names = QStringLiteral("nothing");
        // Tested first, so an event marked unreadable is reported as such whatever else it holds.
        // Bad metadata sets this mark rather than raising, so the event itself is kept.
        if (e->unreadable)
            names = QStringLiteral("unreadable");
        else if (e->file)
            names = QStringLiteral("file ") + e->file->name.value_or(QStringLiteral("?"));
        else if (e->folder)
            names = QStringLiteral("folder %1 in %2")
                        .arg(e->folder->name)
                        .arg(e->folder->parentId.value_or(-1));
        // Five parts, as listed at the "read" column. A folder event has an empty uuid, hence the
        // trailing bar in "folder|change|folder B in 2|B|".
        const QString got =
            QStringList{e->resource == ChangeEvent::Resource::Folder ? "folder" : "file",
                        e->deletion ? "deletion" : "change", names, e->label, e->fileUuid}
                .join(u'|');
        QCOMPARE(got, read);
    }

    // Ids of the sharing records: numbers, or texts of digits; anything
    // else (a fraction, out of range) is no id.
    void sharingIds_data() {
        // Raw JSON, pasted unquoted into the body: 12 arrives as a number, while "12" with its own
        // quotes arrives as a text.
        QTest::addColumn<QString>("id");
        QTest::addColumn<qint64>("read"); // -1: none
        QTest::newRow("number") << "12" << qint64(12);
        QTest::newRow("whole double") << "12.0" << qint64(12);
        QTest::newRow("text") << R"("12")" << qint64(12);
        QTest::newRow("fraction") << "12.5" << qint64(-1);
        QTest::newRow("huge") << "1e308" << qint64(-1);
        QTest::newRow("infinite") << "-1e999" << qint64(-1);
        // This is 2^64 - 1, which fits an unsigned 64-bit integer but not qint64. Wrapped, it
        // would become -1, the table's own mark for none; the check of link.id against 0 tells the
        // two apart.
        QTest::newRow("beyond int64") << "18446744073709551615" << qint64(-1);
        QTest::newRow("text not a number") << R"("x")" << qint64(-1);
    }
    void sharingIds() {
        QFETCH(QString, id);
        QFETCH(qint64, read);
        // arg() replaces every %1, so one value reaches three places and a single body serves all
        // three readers.
        const QByteArray text =
            QStringLiteral(R"({"id":%1,"resource_id":%1,"users":[{"id":%1}]})").arg(id).toUtf8();
        const bj::object o = obj(text);
        const ShareLink link = ShareLink::fromJson(o);
        QCOMPARE(link.resourceId.value_or(-1), read);
        // The record's own id is a plain number with 0 for none, unlike the optional resourceId
        // above, so the -1 of the table is translated.
        QCOMPARE(link.id, read < 0 ? 0 : read);
        QCOMPARE(Permission::fromJson(o).id, read < 0 ? 0 : read);
        // value(0) gives a default user if the list is empty, so the row does not crash when no
        // user was read.
        QCOMPARE(People::fromJson(o).users.value(0).id.value_or(-1), read);
    }

    // Every element of a list is either read or kept as unreadable, in order.
    void listsKeepEveryElement() {
        // Five elements: two good folders, a bare number, an id that is no number, and an object
        // without an id.
        const bj::array list = json::parse(
                                   R"([{"id":1,"name":"A"},7,{"id":"x","name":"B"},{"name":"C"},
                                       {"id":2,"name":"D","parent_id":1}])")
                                   .as_array();
        const Records<RemoteFolder> folders = readFolders(list);
        // The count covers both halves: 2 items and 3 unreadable make the 5 elements given.
        QCOMPARE(folders.count(), qsizetype(5));
        QCOMPARE(folders.items.size(), qsizetype(2));
        QCOMPARE(folders.items.at(1), (RemoteFolder{2, QStringLiteral("D"), 1, {}, {}}));
        QCOMPARE(folders.unreadable.size(), qsizetype(3));
        QCOMPARE(folders.unreadable.at(0).excerpt, QStringLiteral("7"));
        // No element has a uuid, so none can become a file, yet all five must still be counted.
        QCOMPARE(readFiles(list).count(), qsizetype(5));
        // Events need just the id, so the elements without metadata are still read.
        QCOMPARE(readChangeEvents(list).items.size(), qsizetype(2)); // ids 1 and 2
    }

    // A folder of another's area says whose it is and whether the user may
    // write there; the members only views show are read leniently.
    void sharedFolders_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("sharedBy"); // empty: the user's own
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QStringList>("permissions");
        // Left open on purpose: each row adds its members and the closing brace.
        const QByteArray base = R"({"id":3,"name":"Proyectos","parent_id":null)";
        QTest::newRow("own") << base + "}" << QString() << false << QStringList();
        QTest::newRow("seen and downloaded")
            << base + R"(,"owner_name":"Ana","permissions":["VIEW","DOWNLOAD"]})"
            << QStringLiteral("Ana") << true << QStringList{"VIEW", "DOWNLOAD"};
        QTest::newRow("may upload")
            << base + R"(,"owner_name":"Ana","permissions":["VIEW","UPLOAD"]})"
            << QStringLiteral("Ana") << false << QStringList{"VIEW", "UPLOAD"};
        QTest::newRow("manages") << base + R"(,"owner_name":"Ana","permissions":["MANAGE"]})"
                                 << QStringLiteral("Ana") << false << QStringList{"MANAGE"};
        // With an owner but no permissions, writing is not assumed.
        QTest::newRow("no permissions given")
            << base + R"(,"owner_name":"Ana"})" << QStringLiteral("Ana") << true << QStringList();
        // The 8 and the null are dropped one by one; the remaining "EDIT" is enough to allow
        // writing.
        QTest::newRow("codes that are not text left out")
            << base + R"(,"owner_name":"Ana","permissions":[8,"EDIT",null]})"
            << QStringLiteral("Ana") << false << QStringList{"EDIT"};
        // An owner that is not text counts as none, so the folder passes for the user's own and is
        // writable although the list says just "VIEW".
        QTest::newRow("owner not text") << base + R"(,"owner_name":5,"permissions":["VIEW"]})"
                                        << QString() << false << QStringList{"VIEW"};
    }
    void sharedFolders() {
        QFETCH(QByteArray, json);
        QFETCH(QString, sharedBy);
        QFETCH(bool, readOnly);
        QFETCH(QStringList, permissions);
        const std::optional<RemoteFolder> f = RemoteFolder::fromJson(obj(json.constData()));
        QVERIFY(f);
        QCOMPARE(f->sharedBy.value_or(QString()), sharedBy);
        // Needed beside the line above, where a missing owner and an empty one would compare
        // equal.
        QCOMPARE(f->sharedBy.has_value(), !sharedBy.isEmpty());
        QCOMPARE(f->readOnly(), readOnly);
        QCOMPARE(f->permissions, permissions);
        // What the command line prints reads back the same.
        QCOMPARE(RemoteFolder::fromJson(toJson(*f).as_object()), f);
    }

    void lockStatusCountsOnlyTrue() {
        // The 1 is not taken for true, and the numeric locked_by is left out without raising.
        const LockStatus s =
            LockStatus::fromJson(obj(R"({"locked":1,"locked_by":5,"owned_by_me":true})"));
        QVERIFY(!s.locked);
        QVERIFY(!s.lockedBy);
        QVERIFY(s.ownedByMe);
    }

    // What the answer to a move says: moved only when it shows the new place.
    void moveAnswer_data() {
        using O = MoveAnswer::Outcome;
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("folder");
        // Kept as int so that -1 can stand for no answer at all, beside the values of the enum.
        QTest::addColumn<int>("outcome"); // -1: raised as any other failure
        // Matches what moveAnswer() asks for: folder 6 and the name "b.txt". Both must agree for
        // Moved.
        const QByteArray movedFile = R"({"data":{"id":4,"name":"b.txt","folder_id":6}})";
        QTest::newRow("file at the new place") << 200 << movedFile << false << int(O::Moved);
        QTest::newRow("folder at the new place")
            << 200 << QByteArray(R"({"data":{"id":5,"name":"b.txt","parent_id":6}})") << true
            << int(O::Moved);
        QTest::newRow("old place: the member was ignored")
            << 200 << QByteArray(R"({"data":{"id":4,"name":"b.txt","folder_id":3}})") << false
            << int(O::Unsupported);
        QTest::newRow("old name") << 200
                                  << QByteArray(R"({"data":{"id":4,"name":"a.txt","folder_id":6}})")
                                  << false << int(O::Unsupported);
        // A success status alone proves nothing: without the new folder in the body the move
        // counts as unsupported.
        QTest::newRow("no place in the answer")
            << 200 << QByteArray(R"({"data":{"id":4,"name":"b.txt"}})") << false
            << int(O::Unsupported);
        QTest::newRow("no data") << 204 << QByteArray() << false << int(O::Unsupported);
        // The body is not JSON, and the status must settle the outcome without a parse error
        // getting out.
        QTest::newRow("405, an HTML page")
            << 405 << QByteArray("<html>no</html>") << false << int(O::Unsupported);
        QTest::newRow("404") << 404 << QByteArray(R"({"message":"No encontrado"})") << false
                             << int(O::Unsupported);
        QTest::newRow("422") << 422 << QByteArray(R"({"message":"No se puede mover"})") << false
                             << int(O::Unsupported);
        QTest::newRow("403: refused")
            << 403 << QByteArray(R"({"message":"No tienes permiso"})") << false << int(O::Refused);
        QTest::newRow("423: locked")
            << 423 << QByteArray(R"({"message":"Bloqueado"})") << false << int(O::Refused);
        // Gives no MoveAnswer, which leaves the failure to the caller's ordinary handling, as does
        // 401.
        QTest::newRow("500: not a move answer")
            << 500 << QByteArray(R"({"message":"x"})") << false << -1;
        QTest::newRow("401: not a move answer")
            << 401 << QByteArray(R"({"message":"x"})") << false << -1;
    }
    void moveAnswer() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, folder);
        QFETCH(int, outcome);
        // Files and folders name their place differently, so the member to compare is passed in.
        const auto got = MoveAnswer::fromReply(status, body, folder ? "parent_id" : "folder_id", 6,
                                               QStringLiteral("b.txt"));
        QCOMPARE(got.has_value(), outcome >= 0);
        // Rows with -1 have no outcome to compare; the line above has already checked that none
        // came back.
        if (got) QCOMPARE(int(got->outcome), outcome);
    }
};

// Starts a core application without a GUI, so the tests need no display. The moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TstRecords)
#include "tst_records.moc"
