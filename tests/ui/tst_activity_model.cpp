/*
 * Checks the list of recent sync activity: its time texts, what its rows open, and how it keeps up
 * with its store. Entries go into an ActivityStore, the ActivityModel set on that store shows them
 * newest first, and signal spies or model roles tell what a view would see. Opening goes through a
 * replaceable opener, so the tests compare recorded paths and no desktop program starts.
 */
#include "ui/activity_model.h"

#include "platform/default_app.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;
using Kind = ActivityEntry::Kind;

namespace {

// Records what it was asked to open.
class RecordingOpener : public DefaultAppOpener {
public:
    // The list is borrowed, so it has to exist whenever open() runs.
    explicit RecordingOpener(QStringList* opened)
        : _opened(opened) {}
    QCoro::Task<bool> open(QString absolutePath) override {
        *_opened << absolutePath;
        // Nothing is awaited before this point, so the path is already in the list when the call
        // returns and the test can compare without an event loop.
        co_return true;
    }

private:
    QStringList* _opened;
};

ActivityEntry entry(Kind kind, const QString& path, bool local = true) {
    return ActivityEntry{QDateTime::currentDateTime(), kind, path, {}, {}, local};
}

} // namespace

class TstActivityModel : public QObject {
    Q_OBJECT

private slots:
    void timeText_data() {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("text");
        // A fixed day keeps the expected texts independent of the clock.
        const QDate today(2027, 1, 2);
        QTest::newRow("today") << QDateTime(today, QTime(9, 5)) << "09:05";
        // The calendar day decides, not the hours elapsed: 23:59 of the day before already gets
        // its day and month.
        QTest::newRow("yesterday") << QDateTime(today.addDays(-1), QTime(23, 59)) << "01/01 23:59";
        QTest::newRow("last year") << QDateTime(QDate(2026, 12, 24), QTime(8, 0)) << "24/12 08:00";
    }
    void timeText() {
        QFETCH(QDateTime, time);
        QFETCH(QString, text);
        QCOMPARE(ActivityModel::timeText(time, QDate(2027, 1, 2)), text);
    }

    // Opening reaches only a file that is there; the folder of a local entry
    // is the nearest one still there. A server entry opens nothing.
    void rowActionsOpenWhatIsThere() {
        QTemporaryDir root;
        QDir().mkpath(root.filePath("Carpeta"));
        QFile(root.filePath("Carpeta/a.txt")).open(QIODevice::WriteOnly);
        ActivityStore store;
        // Added first, so it ends up as row 2; the upload added last is row 0.
        store.add(entry(Kind::DeletedOnServer, "Ventas/plan.txt", false));
        store.add(entry(Kind::DeletedHere, "Ida/sub/b.txt"));
        store.add(entry(Kind::Uploaded, "Carpeta/a.txt"));
        ActivityModel model;
        QStringList opened;
        model.setOpener(std::make_unique<RecordingOpener>(&opened));
        model.setStore(&store);
        model.setRootFolder(root.path());
        QCOMPARE(model.rowCount(), 3);
        const auto canOpen = [&](int row) {
            return model.data(model.index(row), ActivityModel::CanOpenRole).toBool();
        };
        QCOMPARE((QList<bool>{canOpen(0), canOpen(1), canOpen(2)}),
                 (QList<bool>{true, false, false}));
        for (int row = 0; row < 3; ++row) {
            model.open(row);
            model.showInFolder(row);
        }
        // Six calls leave three paths: row 0 gives the file and its folder, row 1 only the root,
        // since neither Ida/sub nor Ida exists, and row 2 nothing.
        QCOMPARE(opened, (QStringList{root.filePath("Carpeta/a.txt"), root.filePath("Carpeta"),
                                      root.path()}));

        // The file goes: the row no longer offers to open it once told.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QFile::remove(root.filePath("Carpeta/a.txt"));
        store.add(entry(Kind::DeletedHere, "Carpeta/a.txt"));
        QVERIFY(!changed.isEmpty());
        // The deletion just added took row 0, which moved the upload to row 1.
        QVERIFY(!canOpen(1));
    }

    // The model follows the store: an addition at the top, the oldest row
    // out once the list is full, another file loaded as a whole.
    void followsTheStore() {
        QTemporaryDir dir;
        ActivityStore store;
        for (int i = 0; i < ActivityStore::kMaxEntries; ++i)
            store.add(entry(Kind::Downloaded, QStringLiteral("f%1").arg(i)));
        ActivityModel model;
        model.setStore(&store);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        store.add(entry(Kind::Uploaded, "nuevo"));
        QCOMPARE(removed.size(), 1);
        // The index is that of the last row before the addition, so the oldest row has to leave
        // before the new one goes in.
        QCOMPARE(removed.at(0).at(1).toInt(), ActivityStore::kMaxEntries - 1);
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(model.rowCount(), ActivityStore::kMaxEntries);
        QCOMPARE(model.data(model.index(0), ActivityModel::PathRole).toString(), "nuevo");
        QCOMPARE(model.data(model.index(0), ActivityModel::AccessibleNameRole).toString(),
                 "Subido: nuevo");
        // f0 was the oldest and made room for the new entry, which leaves f1 last.
        QCOMPARE(model.data(model.index(model.rowCount() - 1), ActivityModel::PathRole).toString(),
                 "f1");
        // No such file exists in the fresh folder, so the store loads empty and the old rows must
        // go.
        store.setFile(dir.filePath("otro.json"));
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TstActivityModel)
#include "tst_activity_model.moc"
