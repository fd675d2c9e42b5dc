/*
 * Checks the functions that turn file names, sizes, lock fields, sync status and permission codes
 * into the icons, colours and Spanish texts of the interface. Most tests come in pairs: a slot
 * ending in _data fills a table, and Qt Test then runs the slot of the same name once per row,
 * which fetches its columns by name. Many of them check the same expectation twice, first on the
 * plain function and then on the UiHelpers method that gives views the result as a string or a
 * QVariantMap. Tests share only constants; the one that changes the process-wide default locale
 * puts it back through a guard.
 */
#include "sync_engine/sync_state.h"
#include "ui/ui_helpers.h"

#include <QLocale>
#include <QTest>
#include <optional>

using namespace velmora;

// Makes the enum known to Qt's metatype system, which carries the values of a test table from the
// _data slot to QFETCH. The macro specialises a Qt template, so it stands at global scope, outside
// the unnamed namespace below.
Q_DECLARE_METATYPE(SyncStatus)

namespace {

// A MIME type column: a null QString stands for "no MIME type".
std::optional<QString> optionalText(const QString& s) {
    // The test is for null, not for empty: kNone gives nullopt, while "" gives an optional that
    // holds an empty string. The MIME, banner and avatar tables rely on this to tell "absent" from
    // "present but empty".
    return s.isNull() ? std::nullopt : std::optional<QString>(s);
}

// Must stay default-constructed. Initialised with "" it would be empty but not null, and
// optionalText would return a value where these rows mean nullopt.
const QString kNone; // null: no MIME type / no holder

// The icon and colour of each kind of file.
const IconInfo pdf{"picture_as_pdf", palette::red};
const IconInfo image{"image", palette::purple};
const IconInfo video{"video_file", palette::pink};
const IconInfo audio{"audio_file", palette::teal};
const IconInfo table{"table_chart", palette::green};
// Slots that fetch a column called text hide this constant with their own local variable.
// fileIconForViews has no such local, so text.icon there is this one.
const IconInfo text{"description", palette::blue};
const IconInfo archive{"folder_zip", palette::amber};
const IconInfo generic{"insert_drive_file", palette::grey};

// Restores the default locale when a test that changed it ends, even on failure.
struct DefaultLocaleGuard {
    // A default-constructed QLocale takes the default locale of that moment, so the guard has to
    // be created before QLocale::setDefault is called; created after it, the guard would save and
    // restore the changed locale.
    QLocale saved;
    ~DefaultLocaleGuard() { QLocale::setDefault(saved); }
};

} // namespace

// The class has no data members, so rows and tests pass nothing to each other; a UiHelpers is
// built inside each function that needs one. Several slots have the name of a function in
// namespace velmora, and inside the class the slot hides that function. This is why calls such as
// velmora::pendingText are written with the namespace.
class TstUiHelpers : public QObject {
    Q_OBJECT
private slots:
    // ---- file icon -----------------------------------------------------------

    void fileIcon_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QColor>("color");
        // Takes the expected icon and colour from one IconInfo, so a row names a kind of file and
        // the two columns can't drift apart. The order of the values must follow that of the
        // addColumn calls.
        auto row = [](const char* tag, const QString& name, const QString& mime,
                      const IconInfo& want) {
            QTest::newRow(tag) << name << mime << want.icon << want.color;
        };

        // By extension, lower-cased, taken after the last dot.
        row("pdf extension", "informe.pdf", kNone, pdf);
        row("pdf extension upper case", "INFORME.PDF", kNone, pdf);
        row("png upper case", "foto.PNG", kNone, image);
        // qPrintable points into a temporary string, which lives until the end of the full
        // statement and so covers the call that registers the row.
        for (const char* e : {"jpg", "jpeg", "gif", "svg", "webp"})
            row(qPrintable(QStringLiteral("image .%1").arg(e)), QStringLiteral("a.") + e, kNone,
                image);
        for (const char* e : {"mp4", "mov", "avi", "mkv"})
            row(qPrintable(QStringLiteral("video .%1").arg(e)), QStringLiteral("a.") + e, kNone,
                video);
        for (const char* e : {"mp3", "wav", "ogg"})
            row(qPrintable(QStringLiteral("audio .%1").arg(e)), QStringLiteral("a.") + e, kNone,
                audio);
        for (const char* e : {"xls", "xlsx", "csv"})
            row(qPrintable(QStringLiteral("table .%1").arg(e)), QStringLiteral("a.") + e, kNone,
                table);
        for (const char* e : {"doc", "docx", "txt", "rtf", "md"})
            row(qPrintable(QStringLiteral("text .%1").arg(e)), QStringLiteral("a.") + e, kNone,
                text);
        for (const char* e : {"zip", "rar", "7z", "tar", "gz"})
            row(qPrintable(QStringLiteral("archive .%1").arg(e)), QStringLiteral("a.") + e, kNone,
                archive);
        row("double extension: last one counts", "archivo.tar.gz", kNone, archive);
        // Tells the last part from an earlier one: "bak" is unknown, so the result is generic
        // although "png" also stands in the name. In the row above, tar and gz both lead to
        // archive.
        row("known extension not last", "foto.png.bak", kNone, generic);
        row("no dot", "LEEME", kNone, generic);
        // Without a dot there is no extension, even when the whole name spells a known one. A
        // trailing dot leaves an empty extension, and in ".gz" the text after the dot at position
        // 0 is still "gz".
        row("named like an extension, no dot", "pdf", kNone, generic);
        row("trailing dot", "foto.", kNone, generic);
        row("only an extension", ".gz", kNone, archive);
        row("unknown extension", "programa.exe", kNone, generic);

        // The MIME type and the order of the rules.
        row("pdf MIME beats document extension", "x.docx", "application/pdf", pdf);
        row("pdf anywhere in the MIME beats image extension", "scan.png", "application/x-pdf", pdf);
        row("pdf MIME without extension", "escaneo", "application/pdf", pdf);
        row("image MIME beats video extension", "clip.mp4", "image/png", image);
        row("image MIME without extension", "captura", "image/heic", image);
        row("video MIME beats audio extension", "tema.mp3", "video/mp4", video);
        row("audio MIME beats document extension", "nota.txt", "audio/ogg", audio);
        row("audio MIME beats archive extension", "sonido.zip", "audio/mpeg", audio);
        row("image extension beats video MIME", "poster.jpg", "video/mp4", image);
        row("video extension beats audio MIME", "grabacion.mkv", "audio/x-matroska", video);
        // Here "video" is in the MIME type but not at its start, and in the next row "imagery/x"
        // starts with "image" but not with "image/". Only the pdf rule looks anywhere in the text.
        row("MIME must start with the prefix", "x", "application/video", generic);
        row("prefix needs its slash", "x", "imagery/x", generic);
        // These three MIME types do name a spreadsheet, a document and an archive, yet without an
        // extension the result is generic, because those kinds have no MIME rule.
        row("spreadsheet only by extension", "datos", "application/vnd.ms-excel", generic);
        row("document only by extension", "carta", "text/plain", generic);
        row("archive only by extension", "paquete", "application/zip", generic);
        row("text MIME does not hide extension", "tabla.csv", "text/csv", table);
        // Passes "" and not kNone, so the function gets an optional that holds an empty string.
        // That must match no MIME rule and leave the decision to "mp3".
        row("empty MIME falls back to extension", "cancion.mp3", "", audio);

        // MIME comparisons keep case; the extension does not.
        row("MIME image prefix is case-sensitive", "foto", "Image/PNG", generic);
        row("MIME pdf is case-sensitive", "doc", "application/PDF", generic);
        row("MIME VIDEO is case-sensitive", "v", "VIDEO/mp4", generic);
        // The upper-case MIME type matches nothing, but it doesn't block the extension: "png"
        // alone still gives the image icon.
        row("upper-case MIME with known extension", "foto.png", "IMAGE/PNG", image);
    }
    void fileIcon() {
        QFETCH(QString, name);
        QFETCH(QString, mime);
        QFETCH(QString, icon);
        QFETCH(QColor, color);
        // The fetched string goes through optionalText, so a null column reaches the function as
        // nullopt.
        const IconInfo got = fileIconFor(name, optionalText(mime));
        QCOMPARE(got.icon, icon);
        QCOMPARE(got.color, color);
    }

    // Covers the step from a view's loosely typed value to the optional that fileIconFor takes.
    // The file is a .docx in both parts, so any difference in the result comes from the MIME
    // argument.
    void fileIconForViews() {
        UiHelpers ui;
        // A missing, null or empty MIME from the view is "no MIME type".
        for (const QVariant& none :
             {QVariant(), QVariant::fromValue(nullptr), QVariant(QString())}) {
            const QVariantMap m = ui.fileIcon(QStringLiteral("x.docx"), none);
            QCOMPARE(m.value("icon").toString(), text.icon);
            // The colour is read back by building a QColor from the string in the map, so that
            // entry must convert to a text QColor can parse.
            QCOMPARE(QColor(m.value("color").toString()), palette::blue);
        }
        // The same name with a real MIME type must change from the document icon to the pdf one,
        // which shows that the argument is passed on and not merely tolerated.
        const QVariantMap m =
            ui.fileIcon(QStringLiteral("x.docx"), QStringLiteral("application/pdf"));
        QCOMPARE(m.value("icon").toString(), pdf.icon);
        QCOMPARE(QColor(m.value("color").toString()), palette::red);
    }

    // ---- sizes ---------------------------------------------------------------

    void formatBytes_data() {
        // Three ranges are fixed here: plain bytes below 1024, KB with one decimal below 1048576,
        // and MB from there on, with no larger unit.
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("one") << qint64(1) << "1 B";
        QTest::newRow("last byte count") << qint64(1023) << "1023 B";
        QTest::newRow("1 KiB") << qint64(1024) << "1.0 KB";
        // 1075 / 1024 is 1.0498, which gives 1.0; one byte more, 1076 / 1024, is 1.0508 and gives
        // 1.1. The two rows hold the rounding point from both sides.
        QTest::newRow("rounds down below .05") << qint64(1075) << "1.0 KB";
        QTest::newRow("rounds up from .05") << qint64(1076) << "1.1 KB";
        QTest::newRow("one and a half") << qint64(1536) << "1.5 KB";
        QTest::newRow("rounds up to the next unit figure") << qint64(10239) << "10.0 KB";
        // The unit is chosen from the byte count before rounding: 1048575 is still below 1048576,
        // so it stays in KB, and 1023.999 is then rounded to 1024.0.
        QTest::newRow("last KB value") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("1 MiB") << qint64(1048576) << "1.0 MB";
        QTest::newRow("1.5 MiB") << qint64(1572864) << "1.5 MB";
        // The first factor is a qint64, so the whole product is worked out in 64 bits; 5368709120
        // would not fit a 32-bit int. Divided by 1048576 it gives 5120.
        QTest::newRow("5 GiB stays in MB") << qint64(5) * 1024 * 1024 * 1024 << "5120.0 MB";
        QTest::newRow("1 TiB stays in MB, no grouping") << (qint64(1) << 40) << "1048576.0 MB";
    }
    void formatBytes() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(sizeText(bytes), text);
        UiHelpers ui;
        QCOMPARE(ui.formatBytes(bytes), text);
    }

    void formatBytesIgnoresTheLocale() {
        // Comes before setDefault, so that it saves the old locale. Its destructor also runs when
        // a QCOMPARE below fails and returns early, which keeps German out of the tests that
        // follow.
        DefaultLocaleGuard guard;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        // Without this check the comparisons below would also pass if the default locale had not
        // changed, and would then prove nothing about ignoring it.
        QCOMPARE(QLocale().toString(1.5, 'f', 1), QStringLiteral("1,5")); // the locale took
        QCOMPARE(sizeText(1536), QStringLiteral("1.5 KB"));
        QCOMPARE(sizeText(qint64(5) * 1024 * 1024 * 1024), QStringLiteral("5120.0 MB"));
        QCOMPARE(sizeText(1023), QStringLiteral("1023 B"));
        // German formatting would group the digits as "1.500"; the expected text has them plain.
        QCOMPARE(velmora::pendingText(1500), QStringLiteral("1500 operaciones pendientes"));
    }

    // ---- folder filter -------------------------------------------------------

    void filter_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("kept");
        QTest::newRow("empty filter") << "informe.pdf"
                                      << "" << false << true;
        // A blank filter counts as no filter. The name holds no run of three spaces, so a plain
        // substring search would drop the file; the check for an active filter has to come first.
        QTest::newRow("blanks only keep everything") << "informe.pdf"
                                                     << "   " << false << true;
        QTest::newRow("tabs and spaces keep everything") << "informe.pdf"
                                                         << " \t " << false << true;
        QTest::newRow("upper-case filter") << "informe.pdf"
                                           << "INF" << true << true;
        QTest::newRow("upper-case name") << "INFORME.PDF"
                                         << "inf" << true << true;
        QTest::newRow("in the middle") << "mi informe.pdf"
                                       << "ORME" << true << true;
        QTest::newRow("no match") << "presupuesto.xlsx"
                                  << "inf" << true << false;
        // Blanks are ignored only when the filter has nothing else. With other characters it is
        // used untrimmed: " inf" isn't found in "informe.pdf", but it is in "mi informe.pdf" of
        // the next row.
        QTest::newRow("leading blank is matched as typed") << "informe.pdf"
                                                           << " inf" << true << false;
        QTest::newRow("leading blank matches a blank") << "mi informe.pdf"
                                                       << " inf" << true << true;
        QTest::newRow("trailing blank is matched as typed") << "informe.pdf"
                                                            << "inf " << true << false;
        // Needs case folding beyond ASCII: Ñ and ñ, and ú and Ú, have to compare equal.
        QTest::newRow("accented letters ignore case") << "Ñandú.txt"
                                                      << "ñANDÚ" << true << true;
        QTest::newRow("literal text, no wildcard") << "informe.pdf"
                                                   << "*.pdf" << true << false;
        QTest::newRow("dot is literal") << "informe.pdf"
                                        << "e.p" << true << true;
    }
    void filter() {
        QFETCH(QString, name);
        QFETCH(QString, filter);
        QFETCH(bool, active);
        QFETCH(bool, kept);
        // The two functions are checked on the same row because they must agree: where active is
        // false, the file is kept whatever its name.
        QCOMPARE(filterActive(filter), active);
        QCOMPARE(matchesFilter(name, filter), kept);
    }

    void emptyFolderText_data() {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("text");
        QTest::newRow("no filter") << ""
                                   << "Esta carpeta está vacía.";
        QTest::newRow("filter") << "abc"
                                << "Sin resultados para \"abc\".";
        // This text depends on the filter being empty, not on filterActive: three blanks are
        // inactive as a filter, yet they get the "Sin resultados" sentence with the blanks quoted.
        QTest::newRow("blanks only, kept between the quotes") << "   "
                                                              << "Sin resultados para \"   \".";
        QTest::newRow("untrimmed filter as typed") << " inf "
                                                   << "Sin resultados para \" inf \".";
        // The filter holds the same markers that QString::arg replaces. They must come out as
        // typed, so text already containing the filter can't go through another arg call.
        QTest::newRow("percent signs stay") << "50%1 %2"
                                            << "Sin resultados para \"50%1 %2\".";
    }
    void emptyFolderText() {
        QFETCH(QString, filter);
        QFETCH(QString, text);
        QCOMPARE(velmora::emptyFolderText(filter), text);
        UiHelpers ui;
        QCOMPARE(ui.emptyFolderText(filter), text);
    }

    // ---- file rows -----------------------------------------------------------

    void fileRow_data() {
        QTest::addColumn<bool>("lockKnown");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("ownedByMe");
        QTest::addColumn<QVariant>("lockedBy");
        QTest::addColumn<QString>("badge");
        QTest::addColumn<QColor>("badgeColor");
        QTest::addColumn<QString>("secondLine");
        QTest::addColumn<QColor>("secondLineColor");
        QTest::addColumn<bool>("showOpen");
        // Holds "lock", "release" or an empty string for no button. When it is empty, lockText
        // isn't compared, so those rows leave it as a null QString.
        QTest::addColumn<QString>("lockButton");
        QTest::addColumn<QString>("lockText");

        const QString size = QStringLiteral("1.5 KB"); // every row has 1536 bytes
        const QString checking = QStringLiteral("Comprobando\u2026");
        QTest::newRow("free") << true << false << false << QVariant() << "Disponible"
                              << palette::green << size << palette::grey << true << "lock"
                              << "Bloquear";
        // Ownership decides the button and the lock decides the badge: the file isn't locked, so
        // it shows "Disponible", but being mine it offers "release" and not "lock".
        QTest::newRow("free, mine") << true << false << true << QVariant() << "Disponible"
                                    << palette::green << size << palette::grey << true << "release"
                                    << "Dejar de editar";
        // A holder is given here but must not appear: for my own lock the second line remains the
        // size.
        QTest::newRow("editing it myself")
            << true << true << true << QVariant(QStringLiteral("Ana")) << "Editando"
            << palette::blue << size << palette::grey << true << "release"
            << "Dejar de editar";
        QTest::newRow("locked by someone else")
            << true << true << false << QVariant(QStringLiteral("Luis Gómez")) << "Bloqueado"
            << palette::red << "Editando: Luis Gómez" << palette::orangeText << false << ""
            << QString();
        // An invalid QVariant, and in the next row one that holds nullptr, both stand for a holder
        // without a name and lead to "otro usuario".
        QTest::newRow("locked by someone unnamed")
            << true << true << false << QVariant() << "Bloqueado" << palette::red
            << "Editando: otro usuario" << palette::orangeText << false << "" << QString();
        QTest::newRow("locked by someone, null holder")
            << true << true << false << QVariant::fromValue(nullptr) << "Bloqueado" << palette::red
            << "Editando: otro usuario" << palette::orangeText << false << "" << QString();
        // The holder only counts while the file is locked by someone else. With locked false, the
        // name "Luis" is ignored and the row looks like any free one.
        QTest::newRow("free with a stale holder shows the size")
            << true << false << false << QVariant(QStringLiteral("Luis")) << "Disponible"
            << palette::green << size << palette::grey << true << "lock"
            << "Bloquear";

        // Not known yet: neutral whatever the lock fields hold, never "Disponible".
        QTest::newRow("not known")
            << false << false << false << QVariant() << checking << palette::grey << size
            << palette::grey << true << "" << QString();
        // lockKnown is looked at before the other lock fields. These values would otherwise give
        // "Bloqueado" and hide the open button; instead the badge is grey, opening stays possible
        // and no lock button is offered.
        QTest::newRow("not known, lock fields say someone else")
            << false << true << false << QVariant(QStringLiteral("Luis")) << checking
            << palette::grey << size << palette::grey << true << "" << QString();
        QTest::newRow("not known, lock fields say mine")
            << false << true << true << QVariant(QStringLiteral("Ana")) << checking << palette::grey
            << size << palette::grey << true << "" << QString();
    }
    void fileRow() {
        QFETCH(bool, lockKnown);
        QFETCH(bool, locked);
        QFETCH(bool, ownedByMe);
        QFETCH(QVariant, lockedBy);
        QFETCH(QString, badge);
        QFETCH(QColor, badgeColor);
        QFETCH(QString, secondLine);
        QFETCH(QColor, secondLineColor);
        QFETCH(bool, showOpen);
        QFETCH(QString, lockButton);
        QFETCH(QString, lockText);

        UiHelpers ui;
        // The size is fixed at 1536 bytes, and 1536 / 1024 gives the "1.5 KB" that the table
        // expects as second line.
        const QVariantMap row = ui.fileRow(lockKnown, locked, ownedByMe, lockedBy, 1536);
        QCOMPARE(row.value("badge").toString(), badge);
        QCOMPARE(QColor(row.value("badgeColor").toString()), badgeColor);
        QCOMPARE(row.value("secondLine").toString(), secondLine);
        QCOMPARE(QColor(row.value("secondLineColor").toString()), secondLineColor);
        QCOMPARE(row.value("showOpen").toBool(), showOpen);
        QCOMPARE(row.value("lockButton").toString(), lockButton);
        if (!lockButton.isEmpty()) {
            QCOMPARE(row.value("lockText").toString(), lockText);
            // Closed padlock to lock, open padlock to stop editing.
            QCOMPARE(row.value("lockIcon").toString(),
                     lockButton == "lock" ? QStringLiteral("lock") : QStringLiteral("lock_open"));
        }

        // The plain helpers say the same.
        const RowState s = rowState(lockKnown, locked, ownedByMe);
        QCOMPARE(s.badge, badge);
        QCOMPARE(s.badgeColor, badgeColor);
        QCOMPARE(s.showOpen, showOpen);
        // The table has no column for this flag. Orange is expected only in rows locked by someone
        // else, so the colour stands in for it; a new row that uses orangeText for another reason
        // would break this comparison.
        QCOMPARE(s.lockedByOther, secondLineColor == palette::orangeText);
        // Turns the string the view receives into the enum of the plain helper, so one column
        // serves both checks. Any text other than "lock" or "release" counts as none.
        const LockButton button = lockButton == "lock"      ? LockButton::lock
                                  : lockButton == "release" ? LockButton::release
                                                            : LockButton::none;
        QCOMPARE(s.lockButton, button);
        // Does by hand what the view method has to do with its QVariant: an invalid one and one
        // holding nullptr both become nullopt, and anything else becomes its text.
        const std::optional<QString> by = lockedBy.isNull() || !lockedBy.isValid()
                                              ? std::nullopt
                                              : std::optional(lockedBy.toString());
        QCOMPARE(rowSecondLine(lockKnown, locked, ownedByMe, by, 1536), secondLine);
    }

    // What a screen reader hears of a row: the state the badge shows and, for
    // someone else's lock, who holds it (the second line says it to the eye).
    void fileRowName_data() {
        // The columns are in the order in which they decide. With lockShown false the text ends
        // after the size; with lockKnown false it ends in "Comprobando…"; only then do locked and
        // ownedByMe choose among the remaining endings.
        QTest::addColumn<bool>("lockShown");
        QTest::addColumn<bool>("lockKnown");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("ownedByMe");
        QTest::addColumn<QVariant>("lockedBy");
        QTest::addColumn<QString>("name");

        const QVariant marta(QStringLiteral("Marta Ruiz"));
        QTest::newRow("free") << true << true << false << false << QVariant()
                              << "plan.md, 12.0 KB, Disponible";
        QTest::newRow("locked by someone else") << true << true << true << false << marta
                                                << "plan.md, 12.0 KB, Bloqueado por Marta Ruiz";
        QTest::newRow("locked by someone unnamed")
            << true << true << true << false << QVariant()
            << "plan.md, 12.0 KB, Bloqueado por otro usuario";
        // For my own lock the holder isn't spoken, although the field has a name; only a lock of
        // someone else adds "por" and who holds it.
        QTest::newRow("editing it myself")
            << true << true << true << true << QVariant(QStringLiteral("Ana García"))
            << "plan.md, 12.0 KB, Editando";
        // Not known yet: never "Disponible", and no holder even if the fields name one.
        QTest::newRow("not known")
            << true << false << true << false << marta << "plan.md, 12.0 KB, Comprobando\u2026";
        // A search result shows no lock state: nothing is said of one.
        QTest::newRow("search result")
            << false << true << true << false << marta << "plan.md, 12.0 KB";
    }
    void fileRowName() {
        QFETCH(bool, lockShown);
        QFETCH(bool, lockKnown);
        QFETCH(bool, locked);
        QFETCH(bool, ownedByMe);
        QFETCH(QVariant, lockedBy);
        QFETCH(QString, name);
        UiHelpers ui;
        // 12 * 1024 bytes is 12288, which the size rule writes as "12.0 KB", the middle part of
        // the expected texts.
        QCOMPARE(ui.fileRowName(QStringLiteral("plan.md"), lockShown, lockKnown, locked, ownedByMe,
                                lockedBy, 12 * 1024),
                 name);
    }

    // ---- status card, pending line, banner, avatar -----------------------------

    void statusView_data() {
        QTest::addColumn<SyncStatus>("status");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QString>("title");
        QTest::newRow("synced") << SyncStatus::synced << "check_circle" << palette::green
                                << "Sincronizado";
        // Syncing and connecting share icon and colour, so the title is the only thing that tells
        // them apart.
        QTest::newRow("syncing") << SyncStatus::syncing << "sync" << palette::blue
                                 << "Sincronizando\u2026";
        QTest::newRow("connecting")
            << SyncStatus::connecting << "sync" << palette::blue << "Conectando\u2026";
        QTest::newRow("paused") << SyncStatus::paused << "pause_circle" << palette::amber
                                << "Pausado";
        QTest::newRow("error") << SyncStatus::error << "error" << palette::red << "Error";
        QTest::newRow("disconnected")
            << SyncStatus::disconnected << "cloud_off" << palette::grey << "Desconectado";
    }
    void statusView() {
        QFETCH(SyncStatus, status);
        QFETCH(QString, icon);
        QFETCH(QColor, color);
        QFETCH(QString, title);
        const StatusView v = velmora::statusView(status);
        QCOMPARE(v.icon, icon);
        QCOMPARE(v.color, color);
        QCOMPARE(v.title, title);

        // The view asks by the status's name.
        UiHelpers ui;
        // The status goes through its name and back inside the view method, so a name that
        // syncStatusName writes but the method doesn't recognise would show up here as a wrong
        // icon, colour or title.
        const QVariantMap m = ui.status(syncStatusName(status));
        QCOMPARE(m.value("icon").toString(), icon);
        QCOMPARE(QColor(m.value("color").toString()), color);
        QCOMPARE(m.value("title").toString(), title);
        QCOMPARE(m.value("message").toString(), QString());
        // Without a folder every status is the same invitation.
        const QVariantMap none = ui.status(syncStatusName(status), false);
        QCOMPARE(none.value("title").toString(),
                 QStringLiteral("Elige una carpeta para sincronizar"));
        QVERIFY(none.value("message").toString().contains("Elige abajo la carpeta"));
    }

    // The buttons by status, folder and whether the engine runs: "Pausar"
    // whenever the folder is synced, "Sincronizar ahora" beside it, and
    // nothing before there is a folder (the folder card chooses one).
    void statusButtons_data() {
        // Three questions are settled in order. Without a folder there are no buttons; with a
        // folder but no running engine there is just "Reintentar", whatever the status; only with
        // both does the status choose.
        QTest::addColumn<SyncStatus>("status");
        QTest::addColumn<bool>("hasFolder");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QStringList>("texts");
        const QStringList pauseAndSync{"Pausar", "Sincronizar ahora"};
        const QStringList retry{"Reintentar"};
        QTest::newRow("synced") << SyncStatus::synced << true << true << pauseAndSync;
        QTest::newRow("syncing") << SyncStatus::syncing << true << true << pauseAndSync;
        QTest::newRow("connecting") << SyncStatus::connecting << true << true << pauseAndSync;
        QTest::newRow("paused") << SyncStatus::paused << true << true << QStringList{"Reanudar"};
        QTest::newRow("error while watching")
            << SyncStatus::error << true << true << QStringList{"Reintentar", "Pausar"};
        QTest::newRow("start failed") << SyncStatus::error << true << false << retry;
        QTest::newRow("stopped") << SyncStatus::disconnected << true << false << retry;
        // The status still says synced, but with running false it no longer counts: pausing needs
        // an engine that runs, so the only button is "Reintentar".
        QTest::newRow("synced by an engine since stopped")
            << SyncStatus::synced << true << false << retry;
        for (SyncStatus s : {SyncStatus::disconnected, SyncStatus::synced, SyncStatus::error})
            QTest::addRow("no folder, %s", qPrintable(syncStatusName(s)))
                << s << false << false << QStringList{};
    }
    void statusButtons() {
        QFETCH(SyncStatus, status);
        QFETCH(bool, hasFolder);
        QFETCH(bool, running);
        QFETCH(QStringList, texts);
        QStringList shown;
        for (const StatusButtonView& b : velmora::statusButtons(status, hasFolder, running)) {
            shown << b.text;
            // The action must survive being written as a name and read back. An action missing
            // from either conversion gives nullopt or another action and fails here.
            QCOMPARE(statusActionFromName(statusActionName(b.action)), std::optional(b.action));
            QVERIFY(!b.icon.isEmpty());
        }
        // Lists compare equal only with the same texts in the same order, so this also fixes which
        // button comes first.
        QCOMPARE(shown, texts);
    }

    void pendingText_data() {
        QTest::addColumn<int>("pending");
        QTest::addColumn<QString>("text");
        // Zero gives an empty text, not "0 operaciones pendientes", and exactly one takes the
        // singular of both words.
        QTest::newRow("none") << 0 << "";
        QTest::newRow("one, singular") << 1 << "1 operación pendiente";
        QTest::newRow("two") << 2 << "2 operaciones pendientes";
        QTest::newRow("several") << 12 << "12 operaciones pendientes";
        QTest::newRow("no grouping") << 12345 << "12345 operaciones pendientes";
    }
    void pendingText() {
        QFETCH(int, pending);
        QFETCH(QString, text);
        QCOMPARE(velmora::pendingText(pending), text);
    }

    void uploadProgressText_data() {
        QTest::addColumn<qint64>("sent");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("text");
        const qint64 mib = 1048576;
        QTest::newRow("nothing sent yet")
            << qint64(0) << 1536 * mib << "Subiendo «v.mp4»: 0 B de 1536.0 MB (0 %)";
        // 512 / 1536 is 33.3 %, shown as 33. The next row shows that the fraction is cut off and
        // not rounded.
        QTest::newRow("a third") << 512 * mib << 1536 * mib
                                 << "Subiendo «v.mp4»: 512.0 MB de 1536.0 MB (33 %)";
        // The two figures are rounded differently. One byte less than 1536 MB still reads "1536.0
        // MB" with one decimal, but the percentage is cut down to 99, so 100 % appears only when
        // all bytes are sent.
        QTest::newRow("a byte short is not all")
            << 1536 * mib - 1 << 1536 * mib << "Subiendo «v.mp4»: 1536.0 MB de 1536.0 MB (99 %)";
        QTest::newRow("all") << 1536 * mib << 1536 * mib
                             << "Subiendo «v.mp4»: 1536.0 MB de 1536.0 MB (100 %)";
        // A total of zero must be caught before the percentage is worked out, since it would be
        // the divisor; the expected result is 0 %.
        QTest::newRow("no size") << qint64(0) << qint64(0) << "Subiendo «v.mp4»: 0 B de 0 B (0 %)";
    }
    void uploadProgressText() {
        QFETCH(qint64, sent);
        QFETCH(qint64, total);
        QFETCH(QString, text);
        QCOMPARE(velmora::uploadProgressText(QStringLiteral("v.mp4"), sent, total), text);
    }

    void bannerText_data() {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("never connected") << kNone << "Tiempo real desconectado";
        QTest::newRow("with the failure") << "Connection refused"
                                          << "Tiempo real: Connection refused";
        // An empty error is still an error: "" becomes an optional with a value, so the prefix is
        // written with nothing after it, while the null of the first row gives the disconnected
        // text.
        QTest::newRow("empty failure text") << ""
                                            << "Tiempo real: ";
    }
    void bannerText() {
        QFETCH(QString, error);
        QFETCH(QString, text);
        QCOMPARE(velmora::bannerText(optionalText(error)), text);
    }

    // Names refused before anything is sent, in the server's own words; the
    // rest (a name taken there) only the server can tell.
    void nameProblem_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("problem"); // empty: none
        const QString slash = QStringLiteral("El nombre no puede contener «/» ni «\\»");
        QTest::newRow("plain") << "Informes" << QString();
        QTest::newRow("a slash") << "a/b" << slash;
        QTest::newRow("a backslash") << "a\\b" << slash;
        QTest::newRow("dot") << "."
                             << "El nombre no puede ser «.» ni «..»";
        QTest::newRow("dot dot") << ".."
                                 << "El nombre no puede ser «.» ni «..»";
        // Only the exact names "." and ".." are refused. Three dots, or a dot in front of other
        // text as in the next row, are accepted.
        QTest::newRow("three dots") << "..." << QString();
        QTest::newRow("leading dot") << ".oculto" << QString();
        QTest::newRow("a tab") << "a\tb"
                               << "El nombre no puede contener caracteres de control";
        // DEL is 0x7f, above the printable ASCII range, so a check that only looks for codes below
        // 0x20 would miss it. The tab in the row above is 0x09.
        QTest::newRow("DEL") << QStringLiteral("a\x7f")
                             << "El nombre no puede contener caracteres "
                                "de control";
        // 255 bytes of UTF-8 at most: "ñ" takes two.
        QTest::newRow("255 bytes") << QString(127, u'ñ') + u'a' << QString();
        QTest::newRow("256 bytes")
            << QString(128, u'ñ') << "El nombre es demasiado largo (máximo 255 bytes)";
    }
    void nameProblem() {
        QFETCH(QString, name);
        QFETCH(QString, problem);
        // A name without a problem gives nullopt, which value_or turns into the empty string that
        // the table uses for "none".
        QCOMPARE(velmora::nameProblem(name).value_or(QString()), problem);
    }

    void avatarLetter_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("letter");
        // A missing name and an empty one give the same "?", so the first letter may only be read
        // after both cases are ruled out.
        QTest::newRow("no name") << kNone << "?";
        QTest::newRow("empty name") << ""
                                    << "?";
        QTest::newRow("capitalised") << "Ana Pérez"
                                     << "A";
        QTest::newRow("lower case") << "ana"
                                    << "A";
        QTest::newRow("accented") << "élodie"
                                  << "É";
        QTest::newRow("eñe") << "ñandú"
                             << "Ñ";
        QTest::newRow("digit") << "9 Vidas"
                               << "9";
        // This character takes two UTF-16 units in a QString. Taking just the first unit would
        // give half a pair; the whole code point has to be read and then put in upper case, from
        // U+10428 to U+10400.
        QTest::newRow("outside the BMP stays whole") << "\U00010428x"
                                                     << "\U00010400";
    }
    void avatarLetter() {
        QFETCH(QString, name);
        QFETCH(QString, letter);
        QCOMPARE(velmora::avatarLetter(optionalText(name)), letter);
        // The view method is given a plain string here, not an optional, so the row for a missing
        // name is checked on the plain function alone.
        if (!name.isNull()) {
            UiHelpers ui;
            QCOMPARE(ui.avatarLetter(name), letter);
        }
    }

    // ---- share permissions ---------------------------------------------------

    void permissionLabel_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("label");
        QTest::newRow("VIEW") << "VIEW"
                              << "Ver";
        QTest::newRow("DOWNLOAD") << "DOWNLOAD"
                                  << "Descargar";
        QTest::newRow("UPLOAD") << "UPLOAD"
                                << "Crear / Subir";
        QTest::newRow("EDIT") << "EDIT"
                              << "Editar";
        QTest::newRow("DELETE") << "DELETE"
                                << "Eliminar";
        QTest::newRow("MOVE") << "MOVE"
                              << "Mover";
        QTest::newRow("SHARE") << "SHARE"
                               << "Compartir";
        QTest::newRow("MANAGE") << "MANAGE"
                                << "Administrar";
        // A code without a label is returned unchanged, so an unknown permission still shows
        // something. The lookup is case-sensitive: "view" isn't "VIEW" and falls into the same
        // rule, as does the empty code.
        QTest::newRow("unknown code as itself") << "OWNER"
                                                << "OWNER";
        QTest::newRow("codes keep case") << "view"
                                         << "view";
        QTest::newRow("empty code") << ""
                                    << "";
    }
    void permissionLabel() {
        QFETCH(QString, code);
        QFETCH(QString, label);
        QCOMPARE(velmora::permissionLabel(code), label);
    }

    void permissionCodesInDisplayOrder() {
        const QStringList order{"VIEW",   "DOWNLOAD", "UPLOAD", "EDIT",
                                "DELETE", "MOVE",     "SHARE",  "MANAGE"};
        // The comparison covers order as well as content, so adding or moving a code means
        // changing this list too.
        QCOMPARE(permissionCodes(), order);
        UiHelpers ui;
        QCOMPARE(ui.codes(), order);
    }
};

// The class with Q_OBJECT is defined in this source file, so its meta-object code is included
// here, after the class, which has to be complete by then.
QTEST_MAIN(TstUiHelpers)
#include "tst_ui_helpers.moc"
