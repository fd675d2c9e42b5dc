#pragma once

#include <QStringList>
#include <QTranslator>

class QCoreApplication;

namespace velmora {

// Qt's own texts in Spanish: the standard buttons ("Abrir", "Cancelar") and
// the texts of Qt's file and folder pickers, from the catalogs the system
// ships (qtbase_es, qtdeclarative_es), whatever the system's language, since
// every other text of the window is Spanish too. The catalogs of Qt 6.4 lack
// the few texts of Qt's QML pickers and say "ficheros" where the window says
// "archivos"; QtSpanishTexts answers those first.
// Returns the catalogs that could not be loaded (their texts stay English).
QStringList installQtSpanishTexts(QCoreApplication& app, const QString& translationsDir);
// The directory Qt's catalogs are installed in.
QString qtTranslationsDir();

// One translator for all of Qt's texts: the window's own words first, then
// the catalogs. The translator installed last is asked first, and a
// QQmlApplicationEngine installs Qt's catalog of the default locale when it
// loads: install this one after the engine's load.
class QtSpanishTexts : public QTranslator {
public:
    explicit QtSpanishTexts(QObject* parent = nullptr);
    // Loads the catalogs from `dir`; the names of those missing.
    QStringList load(const QString& dir);
    QString translate(const char* context, const char* sourceText, const char* disambiguation,
                      int n) const override;
    bool isEmpty() const override { return false; }

private:
    QTranslator _base;
    QTranslator _declarative;
};

} // namespace velmora
