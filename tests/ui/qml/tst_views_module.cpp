// The QML module Velmora as a whole: its views take every colour from Theme
// and read only names its singletons have; each engine gets its own Session.
#include "sync_engine/sync_state.h"
#include "ui/palette.h"
#include "ui/session.h"
#include "ui/theme.h"
#include "ui/ui_helpers.h"
#include "ui/ui_module.h"

#include <QColor>
#include <QDirIterator>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QTest>
#include <memory>

using namespace velmora;

namespace {

struct View {
    QString name;
    QStringList lines;
};

// The module's QML files as the program has them (its resources).
QList<View> views() {
    QList<View> out;
    // qrc:/path as a file name is :/path.
    const QString dir = QString::fromLatin1(kModuleImportPath).remove(QStringLiteral("qrc")) +
                        QStringLiteral("/Velmora");
    QDirIterator it(dir, {QStringLiteral("*.qml")}, QDir::Files);
    while (it.hasNext()) {
        QFile f(it.next());
        if (!f.open(QIODevice::ReadOnly)) continue;
        out << View{it.fileName(), QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))};
    }
    return out;
}

// Every property and method name of a type.
QSet<QString> members(const QMetaObject& meta) {
    QSet<QString> out;
    for (int i = 0; i < meta.propertyCount(); ++i)
        out << QString::fromLatin1(meta.property(i).name());
    for (int i = 0; i < meta.methodCount(); ++i)
        out << QString::fromLatin1(meta.method(i).name());
    return out;
}

std::unique_ptr<QObject> create(QQmlEngine& engine, const QByteArray& qml) {
    QQmlComponent component(&engine);
    component.setData(qml, QUrl());
    std::unique_ptr<QObject> object(component.create());
    if (!object) qWarning().noquote() << component.errorString();
    return object;
}

// What a view sees of the singletons.
const QByteArray kProbe = "import QtQuick\n"
                          "import Velmora\n"
                          "Item {\n"
                          "    property var app: Session.appState\n"
                          "    property var sync: Session.syncState\n"
                          "    property var realtime: Session.realtime\n"
                          "    property var syncSession: Session.syncSession\n"
                          "    property var shell: Session.shell\n"
                          "    property color accent: Theme.accent\n"
                          "}\n";

} // namespace

class TstViewsModule : public QObject {
    Q_OBJECT
private slots:
    // A colour written in a view (a hex code or a colour's name) would be a
    // second palette: each file's string literals are checked; "transparent"
    // and the texts given to qsTr() are no colour.
    void viewsHaveNoColourOfTheirOwn() {
        const QList<View> files = views();
        QVERIFY2(files.size() > 10, "the module's views are not in the resources");
        static const QRegularExpression literal(QStringLiteral("\"([^\"\\\\]*)\"|'([^'\\\\]*)'"));
        QStringList found;
        for (const View& view : files)
            for (qsizetype n = 0; n < view.lines.size(); ++n)
                for (const auto& m : literal.globalMatch(view.lines[n])) {
                    const QString text = m.hasCaptured(1) ? m.captured(1) : m.captured(2);
                    // A text for the user is no colour, whatever it spells
                    // ("Red", the network section).
                    const bool shownText = view.lines[n]
                                               .left(m.capturedStart())
                                               .trimmed()
                                               .endsWith(QLatin1String("qsTr("));
                    if (!shownText && text != QLatin1String("transparent") &&
                        QColor::isValidColorName(text))
                        found << QStringLiteral("%1:%2: %3").arg(view.name).arg(n + 1).arg(text);
                }
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
    }

    // A name a singleton does not have reads as undefined: a colour that
    // silently falls back, a binding that never updates.
    void viewsReadOnlyNamesTheSingletonsHave_data() {
        QTest::addColumn<QString>("singleton");
        QTest::addColumn<const QMetaObject*>("meta");
        QTest::newRow("Theme") << "Theme" << &Theme::staticMetaObject;
        QTest::newRow("Session") << "Session" << &Session::staticMetaObject;
        QTest::newRow("Ui") << "Ui" << &UiHelpers::staticMetaObject;
    }
    void viewsReadOnlyNamesTheSingletonsHave() {
        QFETCH(QString, singleton);
        QFETCH(const QMetaObject*, meta);
        const QSet<QString> known = members(*meta);
        const QRegularExpression use(QStringLiteral("(?<![\\w.])%1\\.(\\w+)").arg(singleton));
        int uses = 0;
        QStringList unknown;
        for (const View& view : views())
            for (qsizetype n = 0; n < view.lines.size(); ++n)
                for (const auto& m : use.globalMatch(view.lines[n])) {
                    ++uses;
                    if (!known.contains(m.captured(1)))
                        unknown << QStringLiteral("%1:%2: %3.%4")
                                       .arg(view.name)
                                       .arg(n + 1)
                                       .arg(singleton, m.captured(1));
                }
        QVERIFY2(uses > 0, "the views read nothing of it: the search is broken");
        QVERIFY2(unknown.isEmpty(), qPrintable(unknown.join(QLatin1Char('\n'))));
    }

    // Two engines, two sessions: each view reads its own engine's objects,
    // the ones not given read as null, a second set-up changes nothing, and
    // Theme is the palette.
    void eachEngineHasItsSession() {
        SyncState first;
        SyncState second;
        QQmlEngine a;
        QQmlEngine b;
        setUpEngine(a, {nullptr, &first});
        setUpEngine(b, {nullptr, &second});
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("has a session already"));
        setUpEngine(a, {nullptr, &second});

        const auto inA = create(a, kProbe);
        const auto inB = create(b, kProbe);
        QVERIFY(inA && inB);
        QCOMPARE(inA->property("sync").value<QObject*>(), &first);
        QCOMPARE(inB->property("sync").value<QObject*>(), &second);
        for (const char* name : {"app", "realtime", "syncSession", "shell"})
            QVERIFY2(!inA->property(name).value<QObject*>(), name);
        QCOMPARE(inA->property("accent").value<QColor>(), palette::accent);
    }

    // An engine the program forgot to set up: a warning that says so, and
    // views that read nulls instead of a crash.
    void anEngineNeverSetUpReadsNulls() {
        QQmlEngine engine;
        engine.addImportPath(QString::fromLatin1(kModuleImportPath));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not set up with a session"));
        const auto probe = create(engine, kProbe);
        QVERIFY(probe);
        for (const char* name : {"app", "sync", "realtime", "shell"})
            QVERIFY2(!probe->property(name).value<QObject*>(), name);
    }
};

QTEST_MAIN(TstViewsModule)
#include "tst_views_module.moc"
