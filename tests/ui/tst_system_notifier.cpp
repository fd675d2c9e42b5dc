// What becomes a system notification: a script of events, window changes,
// setting changes and clock steps against the notifications a fake sink got.
#include "sync_engine/sync_names.h"
#include "ui/system_notifier.h"

#include <QTest>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// Stands in for the desktop: each call adds one "title: text" string, so comparing a single list
// checks the titles, the texts, their order and their number.
struct RecordingSink : NotificationSink {
    QStringList shown;
    void show(const QString& title, const QString& text) override {
        shown << title + QStringLiteral(": ") + text;
    }
};

// One step of a script, words split by '|':
//   at|SECONDS          the clock reads this
//   hide, show          the window is hidden or shown
//   off, on             the setting
//   edit|KEY|NAME|WHO   someone else started editing a file
//   lost|KEY|NAME       this user's lock of a file was lost
//   status|NAME|MESSAGE the sync status now
//   conflicts|A|B…      the originals of the conflicted copies there are now
void run(SystemNotifier& n, std::chrono::milliseconds& now, const QString& step) {
    // A script word cannot itself contain '|'. Empty words are kept, so at(0) exists even for an
    // empty step, which then ends as an unknown one.
    const QStringList w = step.split(u'|');
    const QString& verb = w.at(0);
    if (verb == "at") {
        // Fractions of a second are allowed: "59.9" becomes about 59900 ms, still short of a full
        // minute. The notifier's clock reads this same variable, so its next look at the time sees
        // the new value.
        now = std::chrono::milliseconds(qint64(w.at(1).toDouble() * 1000));
    } else if (verb == "hide" || verb == "show") {
        n.setWindowHidden(verb == "hide");
    } else if (verb == "off" || verb == "on") {
        n.setEnabled(verb == "on");
    } else if (verb == "edit") {
        n.editingStarted(w.at(1), w.at(2), w.at(3));
    } else if (verb == "lost") {
        n.lockLost(w.at(1), w.at(2));
    } else if (verb == "status") {
        // A name that matches none of the five below, a misspelt one included, is sent as
        // disconnected and does not fail the step.
        SyncStatus status = SyncStatus::disconnected;
        for (SyncStatus s : {SyncStatus::connecting, SyncStatus::syncing, SyncStatus::synced,
                             SyncStatus::paused, SyncStatus::error})
            if (syncStatusName(s) == w.at(1)) status = s;
        // value() gives an empty message when the step has none, as in "status|syncing", where
        // at(2) would be out of range.
        n.syncStatus(status, w.value(2));
    } else if (verb == "conflicts") {
        // A bare "conflicts" step still makes the call, with an empty list. That differs from
        // leaving the step out, because the first list given is the one later lists are measured
        // against.
        QList<ConflictedCopy> copies;
        for (const QString& original : w.mid(1))
            copies << ConflictedCopy{original, conflictedCopyPath(original)};
        n.conflicts(copies);
    } else {
        // QFAIL marks the test as failed but returns from this function only, so the caller has to
        // check for the failure after each step.
        QFAIL(qPrintable("unknown step " + step));
    }
}

} // namespace

class TstSystemNotifier : public QObject {
    Q_OBJECT

private slots:
    void notifications_data() {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QStringList>("shown");
        const QString editing = "Velmora Cloud: Ana está editando \"plan.txt\"";

        QTest::newRow("editing, window hidden")
            << QStringList{"hide", "edit|u1|plan.txt|Ana"} << QStringList{editing};
        QTest::newRow("editing, window shown")
            << QStringList{"show", "edit|u1|plan.txt|Ana"} << QStringList{};
        QTest::newRow("editing, notifications off")
            << QStringList{"hide", "off", "edit|u1|plan.txt|Ana"} << QStringList{};
        // The edit made while off is dropped, not kept for later, and does not start the file's
        // minute: the same edit is told right after "on", with the clock unmoved.
        QTest::newRow("turned on again")
            << QStringList{"hide", "off", "edit|u1|plan.txt|Ana", "on", "edit|u1|plan.txt|Ana"}
            << QStringList{editing};
        // The limit goes by the file's key, whoever edits and whatever the event: Luis's edit and
        // the lost lock at 30 are both held back. At 59.9 it is still too early, at exactly 60 it
        // is allowed. The events held back do not restart the minute, or the one at 60 would be
        // silent too.
        QTest::newRow("one per file per minute") << QStringList{"hide",
                                                                "at|0",
                                                                "edit|u1|plan.txt|Ana",
                                                                "at|30",
                                                                "edit|u1|plan.txt|Luis",
                                                                "lost|u1|plan.txt",
                                                                "at|59.9",
                                                                "edit|u1|plan.txt|Ana",
                                                                "at|60",
                                                                "edit|u1|plan.txt|Ana"}
                                                 << QStringList{editing, editing};
        // u1 and u2 share the name plan.txt, so this row would lose its second notification if the
        // limit went by name instead of key.
        QTest::newRow("other files are not held back")
            << QStringList{"hide", "edit|u1|plan.txt|Ana", "edit|u2|plan.txt|Luis",
                           "lost|u3|acta.odt"}
            << QStringList{editing, "Velmora Cloud: Luis está editando \"plan.txt\"",
                           "Velmora Cloud: Has perdido el bloqueo de \"acta.odt\""};
        // Only a notification really shown starts the minute. The edit at 0 met a visible window,
        // so the one at 1 is told.
        QTest::newRow("held back while shown does not count")
            << QStringList{"show", "at|0", "edit|u1|plan.txt|Ana",
                           "hide", "at|1", "edit|u1|plan.txt|Ana"}
            << QStringList{editing};

        const QString stopped = "La sincronización se ha detenido: Sin conexión";
        QTest::newRow("sync stopped with an error")
            << QStringList{"hide", "status|syncing", "status|error|Sin conexión"}
            << QStringList{stopped};
        QTest::newRow("still in error says nothing more")
            << QStringList{"hide", "status|error|Sin conexión", "at|120",
                           "status|error|Sin conexión"}
            << QStringList{stopped};
        // The error at 10 falls within the minute begun at 0 and is dropped. The one at 61 counts
        // from 0, not from 10, or only 51 seconds would have passed and it would be dropped as
        // well.
        QTest::newRow("error again after recovering, a minute later")
            << QStringList{"hide",          "at|0",  "status|error|Sin conexión",
                           "status|synced", "at|10", "status|error|Sin conexión",
                           "status|synced", "at|61", "status|error|Sin conexión"}
            << QStringList{stopped, stopped};
        // Hiding the window afterwards does not bring up what was passed over while it was
        // visible.
        QTest::newRow("error while shown")
            << QStringList{"show", "status|error|Sin conexión", "hide"} << QStringList{};
        // Sync errors and files have separate limits, so neither uses up the other's minute.
        QTest::newRow("sync error and a file in the same minute")
            << QStringList{"hide", "status|error|Sin conexión", "edit|u1|plan.txt|Ana"}
            << QStringList{stopped, editing};

        QTest::newRow("the copies there are at first are not new")
            << QStringList{"hide", "conflicts|a.txt|b.txt"} << QStringList{};
        QTest::newRow("one new conflict")
            << QStringList{"hide", "conflicts|a.txt", "conflicts|a.txt|Ventas/b.docx"}
            << QStringList{"Velmora Cloud: Nuevo conflicto en \"Ventas/b.docx\""};
        // The empty first list makes all three copies new. Arriving in one call, they give one
        // notification with their number instead of three with names.
        QTest::newRow("several new conflicts")
            << QStringList{"hide", "conflicts", "conflicts|a.txt|b.txt|c.txt"}
            << QStringList{"Velmora Cloud: 3 conflictos nuevos"};
        QTest::newRow("a conflict resolved is not news")
            << QStringList{"hide", "conflicts|a.txt|b.txt", "conflicts|a.txt"} << QStringList{};
        // The list is remembered even while nothing is told, so a.txt is already known when the
        // same list comes again with the window hidden.
        QTest::newRow("conflicts made while shown are not told later")
            << QStringList{"show", "conflicts", "conflicts|a.txt", "hide", "conflicts|a.txt"}
            << QStringList{};
        // b.txt comes 20 seconds after a.txt was told and is held back, yet it counts as known
        // from then on. At 80 only c.txt is new, so the text names it alone and does not say two.
        QTest::newRow("conflicts, one per minute")
            << QStringList{"hide",      "at|0",
                           "conflicts", "conflicts|a.txt",
                           "at|20",     "conflicts|a.txt|b.txt",
                           "at|80",     "conflicts|a.txt|b.txt|c.txt"}
            << QStringList{"Velmora Cloud: Nuevo conflicto en \"a.txt\"",
                           "Velmora Cloud: Nuevo conflicto en \"c.txt\""};
    }
    void notifications() {
        QFETCH(QStringList, script);
        QFETCH(QStringList, shown);
        RecordingSink sink;
        // Rows without an "at" step play all their events at this one instant.
        std::chrono::milliseconds now = 1000s;
        // The sink and the clock variable are handed over by address and by reference, so both are
        // declared first and outlive the notifier.
        SystemNotifier notifier(&sink, [&now] { return now; });
        for (const QString& step : script) {
            run(notifier, now, step);
            if (QTest::currentTestFailed()) return;
        }
        // The whole list is compared, so a notification too many fails a row just as a missing one
        // does.
        QCOMPARE(sink.shown, shown);
    }
};

// No GUI application is needed: whether the window is hidden is only a flag that the script sets.
QTEST_GUILESS_MAIN(TstSystemNotifier)
#include "tst_system_notifier.moc"
