// The dev server's file list (GET /files) page by page: every answer is the
// one a plain count and LIMIT … OFFSET over the files in their order gives,
// byte for byte, whatever was asked before it and whatever changed between
// two pages. The reference below is that plain reading, kept here as the
// server had it before it remembered anything between pages.
#include "common/json.h"
#include "store/store.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <boost/json.hpp>

using namespace velmora::server;
namespace bj = boost::json;

namespace {

// The list as the server answered it when every page counted the files and
// counted off the ones before it.
bj::object plainListing(Store& store, const User& me, const QString& q, qint64 page,
                        qint64 perPage) {
    // The reference reads through the store's own Database, so both answers see the same rows at
    // the same moment.
    Database& db = store.db();
    // A plain list takes in folders shared with the Content right, while a search takes in shares
    // with some right in All. The same mask must serve the check for shares below and the query
    // that uses them, or the two would disagree about which folders count.
    const int mask = q.isEmpty() ? int(perm::Content) : int(perm::All);
    const bool shares = db.scalar(QStringLiteral("SELECT 1 FROM shared_view WHERE user_id = ? "
                                                 "AND (rights & ?) != 0 LIMIT 1"),
                                  {me.id, mask})
                            .isValid();
    std::vector<qint64> ids;
    qint64 total = 0;
    // With no share and no search, SQL can count and cut the page by itself. The other cases go
    // through the branch below, which reads the whole list first.
    if (!shares && q.isEmpty()) {
        total = db.scalar(QStringLiteral("SELECT count(*) FROM files WHERE owner_id = ? AND "
                                         "trashed_at IS NULL"),
                          {me.id})
                    .toLongLong();
        // The id after the name makes the order total: without it, names that NOCASE holds equal
        // could change places between two queries, and a file could turn up on two pages or on
        // none. Pages count from 1, so page 3 of 6 is LIMIT 6 OFFSET 12.
        Database::Rows rows = db.exec(QStringLiteral("SELECT id FROM files WHERE owner_id = ? AND "
                                                     "trashed_at IS NULL ORDER BY name COLLATE "
                                                     "NOCASE, id LIMIT ? OFFSET ?"),
                                      {me.id, perPage, (page - 1) * perPage});
        while (rows.next())
            ids.push_back(rows.value(0).toLongLong());
    } else {
        // The outer parentheses matter: AND binds tighter than OR, so without them the trashed_at
        // test would apply to the shared files alone and one's own trashed files would be listed.
        const QString mine =
            shares ? QStringLiteral("(owner_id = ? OR folder_id IN (SELECT folder_id FROM "
                                    "shared_view WHERE user_id = ? AND (rights & ?) != 0))")
                   : QStringLiteral("owner_id = ?");
        // The values follow the order of the question marks in the clause above: the owner, then,
        // with shares only, the user and the mask.
        QVariantList whose{me.id};
        if (shares) whose << me.id << mask;
        std::vector<qint64> all;
        Database::Rows rows =
            db.exec(QStringLiteral("SELECT id, name FROM files WHERE %1 AND trashed_at IS NULL "
                                   "ORDER BY name COLLATE NOCASE, id")
                        .arg(mine),
                    whose);
        // Searching is done on the QString and not in SQL: Qt folds accented letters too, so
        // "ÁRBOL" finds "árbol.txt", and takes % and _ literally. The rows arrive sorted, so what
        // is kept stays in order.
        while (rows.next())
            if (q.isEmpty() || rows.value(1).toString().contains(q, Qt::CaseInsensitive))
                all.push_back(rows.value(0).toLongLong());
        // The total is taken after the search, so it counts matches and not files read.
        total = qint64(all.size());
        // The upper bound cuts the last page short and leaves later ones empty. With 20 files and
        // 6 a page, page 4 runs over 18 and 19, and page 5 would start at 24 and adds nothing.
        for (qint64 i = (page - 1) * perPage; i < std::min(total, page * perPage); ++i)
            ids.push_back(all[size_t(i)]);
    }
    bj::array data;
    // The row is fetched by id in the order found; an id that no longer gives a row is left out.
    for (const qint64 id : ids)
        if (auto f = store.fileRowById(id)) data.push_back(Store::fileJson(*f));
    bj::object out;
    // A boost::json object keeps its keys in the order they were inserted, and the answers are
    // compared as text, so these lines must stay in the order the server writes them.
    out["data"] = std::move(data);
    out["current_page"] = page;
    out["per_page"] = perPage;
    out["total"] = total;
    // Rounds up, and an empty list still has one page: 50 files at 7 a page give 56 / 7 = 8, and 0
    // files give 0, raised to 1.
    out["last_page"] = std::max<qint64>(1, (total + perPage - 1) / perPage);
    return out;
}

// Names whose order is easy to get wrong: letter case (SQLite folds ASCII
// only), accents, digits, LIKE's wildcards, names equal but for case (in
// different folders: their order is their id's).
const QStringList kNames = {
    QStringLiteral("b.txt"),    QStringLiteral("a.txt"),    QStringLiteral("A.TXT"),
    QStringLiteral("Zeta"),     QStringLiteral("zeta"),     QStringLiteral("árbol.txt"),
    QStringLiteral("Árbol.md"), QStringLiteral("ñandú"),    QStringLiteral("10.txt"),
    QStringLiteral("9.txt"),    QStringLiteral("_x%y.txt"), QStringLiteral("nota final.txt"),
    QStringLiteral("NOTA"),     QStringLiteral("aB"),       QStringLiteral("ab.txt"),
};

// Users with files: Ana (her own files, and a folder Luis shares with her),
// Luis (only his own) and Eva (none).
struct Fixture {
    // Declared before the store so that it is destroyed after it: the directory is removed only
    // once the store is gone.
    QTemporaryDir dir;
    std::unique_ptr<Store> store;
    User ana, luis, eva;
    qint64 luisShared = 0; // Luis's folder shared with Ana
    // Id of the grant made by the last "share" step, which "unshare" then revokes; 0 until there
    // is one.
    qint64 shareEntry = 0;
    // Added to the bytes of each upload, so two files of the same name do not have the same
    // content. It keeps counting across a reopen.
    int serial = 0;

    Fixture() { open(); }
    // Serves the first start and a restart alike. On a directory already in use the users log in
    // and keep their ids and files; on a new one they are created.
    void open() {
        store = std::make_unique<Store>(dir.path());
        const auto user = [&](const char* email, const char* name) {
            const QString e = QString::fromLatin1(email);
            if (auto u = store->authenticate(e, QStringLiteral("password-123"))) return *u;
            return store->addUser(QStringLiteral("Co"), e, QString::fromLatin1(name),
                                  QStringLiteral("password-123"));
        };
        ana = user("ana@co.test", "Ana");
        luis = user("luis@co.test", "Luis");
        eva = user("eva@co.test", "Eva");
    }
    // Each name goes into three folders of each user, so the list is full of equal names that only
    // the id puts in order, and page ends fall among them.
    void fill() {
        for (const User* u : {&ana, &luis}) {
            const qint64 docs = store->createFolder(*u, QStringLiteral("Docs"), std::nullopt).id;
            const qint64 sub = store->createFolder(*u, QStringLiteral("Sub"), docs).id;
            for (const std::optional<qint64> folder : {std::optional<qint64>(), {docs}, {sub}})
                for (const QString& name : kNames)
                    put(*u, folder, name);
        }
        // The folder is filled here but not yet shared: Ana sees its files only after a "share"
        // step.
        luisShared = store->createFolder(luis, QStringLiteral("Común"), std::nullopt).id;
        for (const QString& name : kNames.mid(0, 6))
            put(luis, luisShared, name);
        // Some of each are gone.
        trash(ana, QStringLiteral("zeta"));
        // Only the copy with the lowest id goes; those in the other folders stay listed.
        trash(luis, QStringLiteral("ñandú"));
    }
    // Takes a file through the store's whole upload sequence, so whatever the store keeps up to
    // date when an upload finishes is kept up to date here too. The content is sent in a single
    // chunk.
    FileRow put(const User& u, std::optional<qint64> folder, const QString& name) {
        const QByteArray bytes = name.toUtf8() + QByteArray::number(++serial);
        const UploadRow started = store->initiateUpload(
            u, name, bytes.size(), QStringLiteral("text/plain"), 1 << 20, std::nullopt, folder);
        store->putChunk(u, started.uuid, 0, bytes.constData(), bytes.size());
        // Read again because the row in started was taken before the chunk was stored.
        const UploadRow up = store->requireUpload(u, started.uuid);
        // Has to be a named local: it then lasts until finishUpload has returned, where an unnamed
        // temporary would end at its semicolon.
        const Store::Completion frozen(*store, up.uuid);
        store->readyToComplete(u, up);
        return store->finishUpload(u, up, store->uploadDigest(up).sha256);
    }
    // The first listed file of that name.
    std::optional<FileRow> named(const User& u, const QString& name) {
        // Several folders hold the same name, so the lowest id decides, and a step picks the same
        // file on each run.
        Database::Rows q = store->db().exec(
            QStringLiteral("SELECT id FROM files WHERE owner_id = ? AND name = ? AND trashed_at "
                           "IS NULL ORDER BY id LIMIT 1"),
            {u.id, name});
        if (!q.next()) return std::nullopt;
        return store->fileRowById(q.value(0).toLongLong());
    }
    // A name with no listed file changes nothing, whereas "rename" and "new-version" fail the test
    // on one.
    void trash(const User& u, const QString& name) {
        if (auto f = named(u, name)) store->trashFile(u, *f);
    }
    // Anything other than "ana" or "luis" means Eva. The reference is to the fixture's own member,
    // so it stays good when open() assigns the users again.
    User& who(const QString& name) {
        return name == QLatin1String("ana") ? ana : name == QLatin1String("luis") ? luis : eva;
    }
    // One step of a row: "page N PER", or a change made between pages.
    void step(const QString& userName, const QString& q, const QString& text) {
        // Words are split at spaces. "add" and "trash" join the rest again, so "add luis 0
        // primero.txt" adds "0 primero.txt"; "rename" and "new-version" read single words, so
        // their names can't hold a space.
        const QStringList w = text.split(u' ');
        User& u = who(userName);
        const QString& verb = w[0];
        if (verb == QLatin1String("page")) {
            const qint64 page = w[1].toLongLong(), perPage = w[2].toLongLong();
            // The store answers first and the reference second, with no change between them.
            // Comparing the serialized text makes key order and number format count as well as the
            // values.
            const std::string got = bj::serialize(store->searchFiles(u, q, page, perPage));
            const std::string want = bj::serialize(plainListing(*store, u, q, page, perPage));
            QVERIFY2(got == want, qPrintable(QStringLiteral("%1:\n got  %2\n want %3")
                                                 .arg(text, QString::fromStdString(got),
                                                      QString::fromStdString(want))));
        } else if (verb == QLatin1String("add")) {
            // No folder is given, so the file lands at the top level.
            put(who(w[1]), std::nullopt, w.mid(2).join(u' '));
        } else if (verb == QLatin1String("trash")) {
            trash(who(w[1]), w.mid(2).join(u' '));
        } else if (verb == QLatin1String("rename")) {
            const auto f = named(who(w[1]), w[2]);
            QVERIFY(f);
            store->updateFile(who(w[1]), f->id, w[3], std::nullopt);
        } else if (verb == QLatin1String("new-version")) {
            const auto f = named(who(w[1]), w[2]);
            QVERIFY(f);
            const QByteArray bytes = "otra versión " + QByteArray::number(++serial);
            // Unlike put(), this passes the uuid and folder of the file found, which ties the
            // upload to that file instead of starting a new one.
            const UploadRow started =
                store->initiateUpload(who(w[1]), f->name, bytes.size(),
                                      QStringLiteral("text/plain"), 1 << 20, f->uuid, f->folderId);
            store->putChunk(who(w[1]), started.uuid, 0, bytes.constData(), bytes.size());
            const UploadRow up = store->requireUpload(who(w[1]), started.uuid);
            const Store::Completion frozen(*store, up.uuid);
            store->readyToComplete(who(w[1]), up);
            store->finishUpload(who(w[1]), up, store->uploadDigest(up).sha256);
        } else if (verb == QLatin1String("share")) {
            // Luis grants and Ana receives, whoever's list the row is asking for. A second "share"
            // replaces the id kept here.
            shareEntry = store
                             ->grantAcl(luis, luisShared, QStringLiteral("user"), ana.id,
                                        {QStringLiteral("VIEW"), QStringLiteral("DOWNLOAD")})
                             .at("id")
                             .as_int64();
        } else if (verb == QLatin1String("unshare")) {
            store->revokeAcl(luis, shareEntry);
        } else if (verb == QLatin1String("reopen")) {
            // The old store must go first: make_unique in open() builds the new one before the
            // assignment would release the old, and both would have the directory open at once.
            store.reset();
            open();
        } else {
            // A mistyped verb fails the row instead of being passed over.
            QFAIL(qPrintable("unknown step " + text));
        }
    }
};

// "page FROM-TO PER" written out one page at a time.
QStringList pages(qint64 from, qint64 to, qint64 perPage) {
    QStringList out;
    // Both ends are included and the direction follows from them: pages(8, 1, 7) gives "page 8 7"
    // down to "page 1 7".
    for (qint64 p = from; from <= to ? p <= to : p >= to; p += from <= to ? 1 : -1)
        out << QStringLiteral("page %1 %2").arg(p).arg(perPage);
    return out;
}

} // namespace

class TestServerListing : public QObject {
    Q_OBJECT

private slots:
    // Column names and types have to match the QFETCH lines of sameAnswers().
    void sameAnswers_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("q");
        QTest::addColumn<bool>("shared"); // Luis's folder shared with Ana first
        QTest::addColumn<QStringList>("steps");
        const QString all;
        // The whole list of one's own files, page after page (what a full
        // comparison asks), and past its end.
        QTest::newRow("own, pages in order") << "luis" << all << false << pages(1, 8, 7);
        // With one file a page, a page ends between every two neighbours, equal names included.
        QTest::newRow("own, one file a page") << "luis" << all << false << pages(1, 50, 1);
        QTest::newRow("own, one page holds all") << "luis" << all << false << pages(1, 2, 1000);
        // The later pages come first, so none is asked after the page before it.
        QTest::newRow("own, pages backwards") << "luis" << all << false << pages(8, 1, 7);
        QTest::newRow("own, pages skipped and asked again")
            << "luis" << all << false
            << QStringList{"page 1 5", "page 4 5", "page 2 5", "page 9 5", "page 4 5", "page 3 5"};
        // These pages start at 0, 4, 3, 8, 6 and 6: the last two begin at the same file but differ
        // in length, so a place found for one page size is not taken for another's.
        QTest::newRow("own, page sizes mixed")
            << "luis" << all << false
            << QStringList{"page 1 4", "page 2 4", "page 2 3", "page 3 4", "page 3 3", "page 2 6"};
        QTest::newRow("nobody's files") << "eva" << all << false << pages(1, 2, 10);
        // Changes between two pages: the next page is where the files are
        // now, as counting them off would find it.
        QTest::newRow("own, a file added before where the page ended")
            << "luis" << all << false
            << QStringList{"page 1 6", "page 2 6", "add luis 0 primero.txt",
                           "page 3 6", "page 4 6", "add luis zzz.txt",
                           "page 8 6", "page 9 6"};
        // "10.txt" sorts near the front, so its going moves the files behind it up by one: page 3
        // now starts with the file that was fourteenth, not thirteenth.
        QTest::newRow("own, a file of the page gone")
            << "luis" << all << false
            << QStringList{"page 1 6", "page 2 6", "trash luis 10.txt", "page 3 6", "page 4 6"};
        // The files shift both ways: "zz" sends one towards the end, and "000", which sorts before
        // "10.txt", brings a late one to the very front.
        QTest::newRow("own, a file renamed across the page's end")
            << "luis" << all << false
            << QStringList{
                   "page 1 6", "page 2 6", "rename luis aB zz", "page 3 6", "rename luis zeta 000",
                   "page 4 6", "page 5 6"};
        QTest::newRow("own, a new version between pages")
            << "luis" << all << false
            << QStringList{"page 1 6", "page 2 6", "new-version luis b.txt", "page 3 6",
                           "page 2 6"};
        // "0.txt" would come first in Luis's list if Ana's files counted there.
        QTest::newRow("own, another user's files change between pages")
            << "luis" << all << false
            << QStringList{"page 1 6", "add ana 0.txt", "trash ana b.txt", "page 2 6", "page 3 6"};
        // Page 3 is the first thing the new store is asked, so it can't lean on pages answered
        // before the restart.
        QTest::newRow("own, the server restarted between pages")
            << "luis" << all << false << QStringList{"page 1 6", "page 2 6",       "reopen",
                                                     "page 3 6", "add luis 0.txt", "page 4 6"};
        // Searches: matched here, any letter case, literally.
        QTest::newRow("search, pages in order") << "luis"
                                                << "TXT" << false << pages(1, 9, 4);
        QTest::newRow("search, accents and case") << "luis"
                                                  << "ÁRBOL" << false << pages(1, 3, 2);
        // Read as a LIKE pattern, "_x%" inside a name would match the "tx" of "b.txt" and so find
        // every .txt file.
        QTest::newRow("search, LIKE's wildcards are letters") << "luis"
                                                              << "_x%" << false << pages(1, 2, 2);
        QTest::newRow("search, nothing found") << "luis"
                                               << "nada" << false << pages(1, 2, 5);
        // The set of matches changes as well as the order: "aaa.txt" joins it, a file renamed to
        // "zzz" has no "a" and drops out, and a trashed "aB" goes too. Page 3 is asked on both
        // sides of the rename.
        QTest::newRow("search, files change between pages")
            << "luis"
            << "a" << false << QStringList{"page 1 5",
                                           "page 2 5",
                                           "add luis aaa.txt",
                                           "page 3 5",
                                           "rename luis ab.txt zzz",
                                           "page 3 5",
                                           "trash luis aB",
                                           "page 4 5"};
        // A list with a folder shared: one's own and the shared folder's
        // files in one order.
        QTest::newRow("shared, pages in order") << "ana" << all << true << pages(1, 10, 6);
        QTest::newRow("shared, searched") << "ana"
                                          << "b" << true << pages(1, 5, 3);
        QTest::newRow("shared, the sharer's files change between pages")
            << "ana" << all << true << QStringList{"page 1 6", "page 2 6", "trash luis b.txt",
                                                   "page 3 6", "page 4 6", "rename luis a.txt 0",
                                                   "page 5 6"};
        // Pages 3 and 4 hold Ana's own files only, so the reference answers them from its plain
        // branch; from page 5 on the shared folder is back in the order.
        QTest::newRow("shared, then no longer")
            << "ana" << all << true << QStringList{"page 1 6", "page 2 6", "unshare",  "page 3 6",
                                                   "page 4 6", "share",    "page 5 6", "page 6 6"};
        QTest::newRow("own, then shared")
            << "ana" << all << false
            << QStringList{"page 1 6", "page 2 6", "share", "page 3 6", "page 4 6"};
    }
    void sameAnswers() {
        QFETCH(QString, user);
        QFETCH(QString, q);
        QFETCH(bool, shared);
        QFETCH(QStringList, steps);
        // Each row gets its own directory and store, so no row sees what another changed or asked.
        Fixture fx;
        fx.fill();
        if (shared) fx.step(user, q, QStringLiteral("share"));
        for (const QString& s : steps) {
            fx.step(user, q, s);
            // A failed QVERIFY returns from step() only, so the loop has to look for the failure
            // itself or it would run on with the remaining steps.
            if (QTest::currentTestFailed()) return;
        }
    }

    // A data directory of a server from before the files were counted: its
    // files are counted when the store opens it, trashed ones aside.
    void countsOfAnEarlierServer() {
        Fixture fx;
        fx.fill();
        // The store is closed before a second connection changes the schema of its database.
        fx.store.reset();
        {
            // The connection lives in its own block because removeDatabase() wants no QSqlDatabase
            // object still using it; the one here is gone by the closing brace.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "earlier");
            db.setDatabaseName(fx.dir.filePath("velmora.sqlite"));
            QVERIFY(db.open());
            // DROP without IF EXISTS fails on a name that isn't there, so this list has to match
            // the triggers and table the store creates. The statement doubles as the failure
            // message.
            for (const char* stmt :
                 {"DROP TRIGGER file_counts_insert", "DROP TRIGGER file_counts_delete",
                  "DROP TRIGGER file_counts_update", "DROP TRIGGER file_counts_view_insert",
                  "DROP TRIGGER file_counts_view_delete", "DROP TRIGGER file_counts_view_update",
                  "DROP TABLE file_counts"})
                QVERIFY2(QSqlQuery(db).exec(QString::fromLatin1(stmt)), stmt);
            db.close();
        }
        QSqlDatabase::removeDatabase("earlier");
        fx.open();
        // The first round checks the totals counted at opening; the added file and the second
        // round check that the count goes on following changes from there.
        const QStringList steps = pages(1, 4, 13) << "add luis 0.txt" << pages(1, 4, 13);
        for (const QString& s : steps) {
            fx.step(QStringLiteral("luis"), {}, s);
            if (QTest::currentTestFailed()) return;
        }
    }
};

// The test runs with a QCoreApplication and needs no display.
QTEST_GUILESS_MAIN(TestServerListing)
#include "tst_server_listing.moc"
