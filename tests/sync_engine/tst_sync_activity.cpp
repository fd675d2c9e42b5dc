// What the engine reports of each file operation it carries out (the recent
// activity), against the scripted company server.
#include "async_test.h"
#include "common/app_log.h"
#include "engine_rig.h"
#include "platform/app_paths.h"
#include "temp_world.h"

#include <QTest>

using namespace velmora;
using namespace velmora::test;

namespace {

enum class Scenario {
    Upload,
    Download,
    ServerDeletion,
    LocalDeletion,
    ServerMove,
    Conflict,
    FailedDownload,
    FailedUpload
};

// "KIND PATH", with " <- OLD" for a move and " (REASON)" for a failure.
QString describe(const ActivityEntry& e) {
    QString s = activityKindName(e.kind) + u' ' + e.path;
    if (!e.oldPath.isEmpty()) s += QStringLiteral(" <- ") + e.oldPath;
    if (!e.reason.isEmpty()) s += QStringLiteral(" (") + e.reason + u')';
    return s;
}

void setUp(Rig& r, Scenario scenario) {
    using F = FakeCloud;
    switch (scenario) {
    case Scenario::Upload:
        r.write("Carpeta/nuevo.txt", "mío");
        break;
    case Scenario::Download:
        r.cloud.feed << bj::array{r.cloud.serverFile(1, "suyo.txt", "u1", "suyo")};
        break;
    case Scenario::ServerDeletion:
        r.write("doc.txt", "v1");
        r.record({{"doc.txt", "u1", Sha256::of("v1"), 2}});
        r.cloud.feed << bj::array{
            F::fileEvent(1, "file_deleted", "doc.txt", "u1", std::nullopt, std::nullopt)};
        break;
    case Scenario::LocalDeletion:
        r.write("ida.txt", "ida");
        r.record({{"ida.txt", "u1", Sha256::of("ida"), 3}});
        break;
    case Scenario::ServerMove:
        r.write("viejo.txt", "contenido");
        r.record({{"viejo.txt", "u1", Sha256::of("contenido"), 9}});
        r.cloud.feed << bj::array{F::fileEvent(1, "file_renamed", "nuevo.txt", "u1",
                                               Sha256::of("contenido"), std::nullopt)};
        break;
    case Scenario::Conflict:
        r.write("Informe.docx", "mi edición");
        r.record({{"Informe.docx", "u1", Sha256::of("base"), 4}});
        r.cloud.feed << bj::array{r.cloud.serverFile(1, "Informe.docx", "u1", "su edición")};
        break;
    case Scenario::FailedDownload:
        r.cloud.feed << bj::array{r.cloud.serverFile(1, "roto.txt", "u1", "x")};
        r.cloud.failingDownloads.insert("u1");
        break;
    case Scenario::FailedUpload:
        r.write("grande.txt", "no cabe");
        r.cloud.failChunkWith = "no cabe";
        break;
    }
}

// What happens here between the first cycle and the second.
void meanwhile(Rig& r, Scenario scenario) {
    if (scenario == Scenario::LocalDeletion) QFile::remove(r.path("ida.txt"));
}

} // namespace

Q_DECLARE_METATYPE(Scenario)

class TstSyncActivity : public QObject {
    Q_OBJECT
    TempWorld _world;

private slots:
    void initTestCase() { AppLog::init(logDirectory()); }

    // A start and a cycle: the entries in the order the operations were done.
    void eachOperationIsReportedOnce_data() {
        QTest::addColumn<Scenario>("scenario");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("upload") << Scenario::Upload << QStringList{"uploaded Carpeta/nuevo.txt"};
        QTest::newRow("download") << Scenario::Download << QStringList{"downloaded suyo.txt"};
        QTest::newRow("server deletion")
            << Scenario::ServerDeletion << QStringList{"deleted_here doc.txt"};
        QTest::newRow("local deletion")
            << Scenario::LocalDeletion << QStringList{"deleted_on_server ida.txt"};
        QTest::newRow("server move")
            << Scenario::ServerMove << QStringList{"moved nuevo.txt <- viejo.txt"};
        // The copy keeps the local edit, the server's version takes the name,
        // and the copy goes up as a new file.
        QTest::newRow("conflict") << Scenario::Conflict
                                  << QStringList{"conflict_copy Informe (conflicted copy).docx",
                                                 "downloaded Informe.docx",
                                                 "uploaded Informe (conflicted copy).docx"};
        QTest::newRow("failed download")
            << Scenario::FailedDownload << QStringList{"failed roto.txt (Error al descargar)"};
        QTest::newRow("failed upload")
            << Scenario::FailedUpload << QStringList{"failed grande.txt (disco lleno)"};
    }
    void eachOperationIsReportedOnce() {
        QFETCH(Scenario, scenario);
        QFETCH(QStringList, expected);
        Rig r;
        QStringList reported;
        bool timed = true;
        r.engine->onActivity = [&](const ActivityEntry& e) {
            reported << describe(e);
            timed = timed && e.time.isValid() && e.local;
        };
        setUp(r, scenario);
        AWAIT_DONE(r.engine->start());
        meanwhile(r, scenario);
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(reported, expected);
        QVERIFY(timed);
        // A cycle with nothing new reports nothing, not even a failure that
        // is tried again.
        reported.clear();
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(reported, QStringList{});
        AWAIT_DONE(r.engine->stop());
    }
};

QTEST_GUILESS_MAIN(TstSyncActivity)
#include "tst_sync_activity.moc"
