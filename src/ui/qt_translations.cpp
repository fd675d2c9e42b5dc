#include "qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <cstring>

namespace velmora {

QString qtTranslationsDir() {
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

QStringList installQtSpanishTexts(QCoreApplication& app, const QString& translationsDir) {
    QStringList missing;
    const QLocale spanish(QLocale::Spanish, QLocale::Spain);
    for (const char* catalog : {"qtbase", "qtdeclarative"}) {
        auto* translator = new QTranslator(&app);
        if (translator->load(spanish, QString::fromLatin1(catalog), QStringLiteral("_"),
                             translationsDir)) {
            QCoreApplication::installTranslator(translator);
        } else {
            missing << QString::fromLatin1(catalog);
            delete translator;
        }
    }
    QCoreApplication::installTranslator(new PickerTexts(&app));
    return missing;
}

QString PickerTexts::translate(const char* context, const char* sourceText,
                               const char* /*disambiguation*/, int /*n*/) const {
    // The QML files of Qt's pickers are their own contexts (the file names);
    // the default filter is QFileDialog's.
    struct Text {
        const char* context;
        const char* source;
        const char* spanish;
    };
    static constexpr Text texts[] = {
        {"FileDialog", "Filter", "Filtro"},
        {"FileDialog", "File name", "Nombre del archivo"},
        // Qt's catalog says "ficheros"; the window says "archivos" everywhere.
        {"QFileDialog", "All Files (*)", "Todos los archivos (*)"},
    };
    if (!context || !sourceText) return {};
    for (const Text& t : texts)
        if (std::strcmp(context, t.context) == 0 && std::strcmp(sourceText, t.source) == 0)
            return QString::fromUtf8(t.spanish);
    return {};
}

} // namespace velmora
