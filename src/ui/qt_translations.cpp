/*
 * Answers Qt's lookups for its own texts in Spanish, from a small built-in table first and then
 * from two catalogs read from a directory. A catalog that fails to load is reported by name, and
 * the translator is installed all the same, because the table needs no file.
 */
#include "qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <cstring>

namespace velmora {

namespace {

// The QML files of Qt's pickers are their own contexts (the file names); the
// default filter is QFileDialog's.
struct Text {
    const char* context;
    const char* source;
    const char* spanish;
};
constexpr Text kOwnTexts[] = {
    {"FileDialog", "Filter", "Filtro"},
    {"FileDialog", "File name", "Nombre del archivo"},
    {"QFileDialog", "All Files (*)", "Todos los archivos (*)"},
};

} // namespace

QString qtTranslationsDir() {
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

QtSpanishTexts::QtSpanishTexts(QObject* parent)
    : QTranslator(parent) {}

QStringList QtSpanishTexts::load(const QString& dir) {
    const QLocale spanish(QLocale::Spanish, QLocale::Spain);
    QStringList missing;
    if (!_base.load(spanish, QStringLiteral("qtbase"), QStringLiteral("_"), dir))
        missing << QStringLiteral("qtbase");
    if (!_declarative.load(spanish, QStringLiteral("qtdeclarative"), QStringLiteral("_"), dir))
        missing << QStringLiteral("qtdeclarative");
    return missing;
}

QString QtSpanishTexts::translate(const char* context, const char* sourceText,
                                  const char* disambiguation, int n) const {
    if (!context || !sourceText) return {};
    for (const Text& t : kOwnTexts)
        if (std::strcmp(context, t.context) == 0 && std::strcmp(sourceText, t.source) == 0)
            return QString::fromUtf8(t.spanish);
    // A null string means "not found" and lets Qt ask the next translator, while an empty one that
    // is not null counts as an answer; so the test for going on to the second catalog is isNull,
    // not isEmpty.
    QString text = _base.translate(context, sourceText, disambiguation, n);
    if (text.isNull()) text = _declarative.translate(context, sourceText, disambiguation, n);
    return text;
}

QStringList installQtSpanishTexts(QCoreApplication& app, const QString& translationsDir) {
    // The application is the parent because installTranslator takes no ownership, and the object
    // has to live as long as texts are looked up.
    auto* texts = new QtSpanishTexts(&app);
    const QStringList missing = texts->load(translationsDir);
    QCoreApplication::installTranslator(texts);
    return missing;
}

} // namespace velmora
