#include "picker_support.h"

#include "common/app_log.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>

namespace velmora {

namespace {

QString errorsOf(const QQmlComponent& component) {
    QStringList lines;
    for (const QQmlError& e : component.errors())
        lines << e.toString();
    return lines.join(QLatin1Char('\n'));
}

} // namespace

QUrl PickerSupport::qtPickerUrl(Picker picker) {
    return QUrl(
        picker == FilePicker
            ? QStringLiteral(
                  "qrc:/qt-project.org/imports/QtQuick/Dialogs/quickimpl/qml/FileDialog.qml")
            : QStringLiteral("qrc:/qt-project.org/imports/QtQuick/Dialogs/quickimpl/qml/"
                             "FolderDialog.qml"));
}

QString PickerSupport::problemText(Picker picker, const QString& qtErrors) {
    // 'module "Qt.labs.folderlistmodel" is not installed', a module whose
    // plugin is missing ('module "X" plugin "y" not found'), or the same in
    // Qt's Spanish once its catalog is loaded ('el módulo «X» no está instalado').
    static const QRegularExpression missingModule(
        QStringLiteral("(?:module|módulo) [\"«]([^\"»]+)[\"»]"));
    const QRegularExpressionMatch m = missingModule.match(qtErrors);
    if (picker == FilePicker) {
        if (m.hasMatch())
            return tr("No se puede abrir el selector de archivos: falta el módulo de Qt \"%1\". "
                      "Vuelve a instalar Velmora Cloud.")
                .arg(m.captured(1));
        return tr("No se puede abrir el selector de archivos: sus componentes de Qt no se "
                  "pudieron cargar (detalles en el registro de actividad).");
    }
    if (m.hasMatch())
        return tr("No se puede abrir el selector de carpetas: falta el módulo de Qt \"%1\". "
                  "Vuelve a instalar Velmora Cloud.")
            .arg(m.captured(1));
    return tr("No se puede abrir el selector de carpetas: sus componentes de Qt no se "
              "pudieron cargar (detalles en el registro de actividad).");
}

QString PickerSupport::problemIn(QQmlEngine& engine, Picker picker) {
    // Whether the platform would show a native picker instead is the platform
    // theme's private answer; Qt's own picker is what the package guarantees,
    // so it is the one checked. First the dialogs module itself (it also
    // brings the library that holds Qt's picker QML), then that QML with all
    // it imports, as Qt compiles it when it builds the picker.
    QQmlComponent dialogs(&engine);
    dialogs.setData(picker == FilePicker ? "import QtQuick.Dialogs\nFileDialog {}\n"
                                         : "import QtQuick.Dialogs\nFolderDialog {}\n",
                    QUrl(QStringLiteral("qrc:/velmora/picker-check.qml")));
    QString errors = dialogs.isError() ? errorsOf(dialogs) : QString();
    if (errors.isEmpty()) {
        QQmlComponent impl(&engine, qtPickerUrl(picker));
        if (impl.isError()) errors = errorsOf(impl);
    }
    if (errors.isEmpty()) return {};
    const QString line =
        QStringLiteral("selector de %1: no se puede abrir: %2")
            .arg(picker == FilePicker ? QStringLiteral("archivos") : QStringLiteral("carpetas"),
                 errors);
    AppLog::log(line);
    qWarning("%s", qUtf8Printable(line));
    return problemText(picker, errors);
}

QString PickerSupport::problem(Picker picker) {
    QQmlEngine* engine = qmlEngine(this);
    if (!engine) return {};
    return problemIn(*engine, picker);
}

} // namespace velmora
