// The views, loaded from the program's own QML, with controllers on
// scripted data (offscreen).
#include "qml_fixture.h"

#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQuickTest>

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        _fixture = std::make_unique<QmlFixture>();
    }
    void qmlEngineAvailable(QQmlEngine* engine) { _fixture->expose(*engine); }
    void cleanupTestCase() { _fixture.reset(); }

private:
    std::unique_ptr<QmlFixture> _fixture;
};

QUICK_TEST_MAIN_WITH_SETUP(tst_views, Setup)
#include "tst_views.moc"
