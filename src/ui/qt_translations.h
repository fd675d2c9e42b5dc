#pragma once

#include <QStringList>
#include <QTranslator>

class QCoreApplication;

namespace velmora {

// Qt's own texts in Spanish: the standard buttons ("Abrir", "Cancelar") and
// the texts of Qt's file and folder pickers ("Todos los archivos"), from the
// catalogs the system ships (qtbase_es, qtdeclarative_es), whatever the
// system's language, since every other text of the window is Spanish too.
// The catalogs shipped for Qt 6.4 lack the few texts of Qt's QML pickers;
// those come from PickerTexts below.
// Returns the catalogs that could not be loaded (each one's texts stay English).
QStringList installQtSpanishTexts(QCoreApplication& app, const QString& translationsDir);
// The directory Qt's catalogs are installed in.
QString qtTranslationsDir();

// The texts of Qt's QML file picker that no catalog of Qt 6.4 translates.
class PickerTexts : public QTranslator {
public:
    using QTranslator::QTranslator;
    QString translate(const char* context, const char* sourceText, const char* disambiguation,
                      int n) const override;
    bool isEmpty() const override { return false; }
};

} // namespace velmora
