// The window's file and folder pickers: whether Qt's own pickers can open
// (the QML they are made of, with everything it imports), and Qt's texts of
// those pickers in Spanish.
#include "ui/picker_support.h"
#include "ui/qt_translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;

Q_DECLARE_METATYPE(PickerSupport::Picker)

namespace {

// Qt's QML directory without one module, as on a system that lacks its
// package: `dir` mirrors Qt's directory with links, leaving out `module`'s
// folder. (A module present but broken is no fixture: Qt then looks further
// along the import path and finds the real one.)
bool mirrorWithout(const QString& from, const QString& to, QStringList modulePath) {
    const QString skip = modulePath.takeFirst();
    for (const QFileInfo& entry :
         QDir(from).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.fileName() != skip) {
            if (!QFile::link(entry.absoluteFilePath(), target)) return false;
        } else if (!modulePath.isEmpty()) {
            if (!QDir().mkpath(target) ||
                !mirrorWithout(entry.absoluteFilePath(), target, modulePath))
                return false;
        }
    }
    return true;
}

} // namespace

class TstPickers : public QObject {
    Q_OBJECT
private slots:
    void availability_data();
    void availability();
    void problemText_data();
    void problemText();
    void qtTexts_data();
    void qtTexts();
    void missingCatalogs();
};

void TstPickers::availability_data() {
    QTest::addColumn<PickerSupport::Picker>("picker");
    QTest::addColumn<QString>("missingModule"); // empty: the system's modules as installed
    QTest::addColumn<QString>("expected");      // empty: the picker can open

    // A module that an earlier row loaded stays loaded in the process (and
    // importable without its folder): each missing module's rows come before
    // any row that loads it, the dialogs module first of all.
    QTest::newRow("folder picker without the dialogs module")
        << PickerSupport::FolderPicker << "QtQuick.Dialogs"
        << "No se puede abrir el selector de carpetas: falta el módulo de Qt "
           "\"QtQuick.Dialogs\". Vuelve a instalar Velmora Cloud.";
    QTest::newRow("file picker without the folder list model")
        << PickerSupport::FilePicker << "Qt.labs.folderlistmodel"
        << "No se puede abrir el selector de archivos: falta el módulo de Qt "
           "\"Qt.labs.folderlistmodel\". Vuelve a instalar Velmora Cloud.";
    QTest::newRow("folder picker without the folder list model")
        << PickerSupport::FolderPicker << "Qt.labs.folderlistmodel"
        << "No se puede abrir el selector de carpetas: falta el módulo de Qt "
           "\"Qt.labs.folderlistmodel\". Vuelve a instalar Velmora Cloud.";
    // What the package installs is enough for both.
    QTest::newRow("file picker") << PickerSupport::FilePicker << ""
                                 << "";
    QTest::newRow("folder picker") << PickerSupport::FolderPicker << ""
                                   << "";
}

void TstPickers::availability() {
    QFETCH(PickerSupport::Picker, picker);
    QFETCH(QString, missingModule);
    QFETCH(QString, expected);
    QTemporaryDir imports;
    QVERIFY(imports.isValid());
    QQmlEngine engine;
    if (!missingModule.isEmpty()) {
        QVERIFY(mirrorWithout(QLibraryInfo::path(QLibraryInfo::QmlImportsPath), imports.path(),
                              missingModule.split(QLatin1Char('.'))));
        // Qt's directory leaves the path; its built-in modules stay.
        QStringList paths = engine.importPathList();
        paths.removeAll(QLibraryInfo::path(QLibraryInfo::QmlImportsPath));
        paths.prepend(imports.path());
        engine.setImportPathList(paths);
    }
    QCOMPARE(PickerSupport::problemIn(engine, picker), expected);
}

// Qt's report in the forms it takes, English or (its catalog loaded) Spanish.
void TstPickers::problemText_data() {
    QTest::addColumn<QString>("qtErrors");
    QTest::addColumn<QString>("expected");
    const QString named = QStringLiteral("No se puede abrir el selector de archivos: falta el "
                                         "módulo de Qt \"Qt.labs.folderlistmodel\". "
                                         "Vuelve a instalar Velmora Cloud.");
    QTest::newRow("not installed")
        << "qrc:/x/FileDialog.qml:4:1: module \"Qt.labs.folderlistmodel\" is not installed"
        << named;
    QTest::newRow("not installed, Qt in Spanish")
        << "qrc:/x/FileDialog.qml:4:1: el módulo «Qt.labs.folderlistmodel» no está instalado"
        << named;
    QTest::newRow("plugin missing")
        << "qrc:/x/FileDialog.qml:4:1: module \"Qt.labs.folderlistmodel\" plugin "
           "\"qmlfolderlistmodelplugin\" not found"
        << named;
    QTest::newRow("anything else")
        << "qrc:/x/FileDialog.qml:20:5: Cannot assign to non-existent property \"foo\""
        << "No se puede abrir el selector de archivos: sus componentes de Qt no se pudieron cargar "
           "(detalles en el registro de actividad).";
}

void TstPickers::problemText() {
    QFETCH(QString, qtErrors);
    QFETCH(QString, expected);
    QCOMPARE(PickerSupport::problemText(PickerSupport::FilePicker, qtErrors), expected);
}

void TstPickers::qtTexts_data() {
    QTest::addColumn<QByteArray>("context");
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("spanish");
    // The standard buttons of both pickers (Qt's catalogs).
    QTest::newRow("open") << QByteArray("QPlatformTheme") << QByteArray("Open") << "Abrir";
    QTest::newRow("cancel") << QByteArray("QPlatformTheme") << QByteArray("Cancel") << "Cancelar";
    // The file picker's own texts (no catalog of Qt 6.4 has them), and the
    // filter of every file in the window's words.
    QTest::newRow("filter") << QByteArray("FileDialog") << QByteArray("Filter") << "Filtro";
    QTest::newRow("all files") << QByteArray("QFileDialog") << QByteArray("All Files (*)")
                               << "Todos los archivos (*)";
}

void TstPickers::qtTexts() {
    QFETCH(QByteArray, context);
    QFETCH(QByteArray, source);
    QFETCH(QString, spanish);
    static const QStringList missing =
        installQtSpanishTexts(*QCoreApplication::instance(), qtTranslationsDir());
    QCOMPARE(missing, QStringList());
    QCOMPARE(QCoreApplication::translate(context.constData(), source.constData()), spanish);
}

// A system without Qt's catalogs: each one is named (for the log), and the
// pickers' own texts are Spanish all the same.
void TstPickers::missingCatalogs() {
    QTemporaryDir empty;
    QVERIFY(empty.isValid());
    QCOMPARE(installQtSpanishTexts(*QCoreApplication::instance(), empty.path()),
             QStringList({"qtbase", "qtdeclarative"}));
    QCOMPARE(QCoreApplication::translate("FileDialog", "Filter"), QStringLiteral("Filtro"));
}

QTEST_MAIN(TstPickers)
#include "tst_pickers.moc"
