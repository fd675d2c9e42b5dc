#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;

namespace velmora {

// Whether the window's file and folder pickers can open. Where the platform
// has no native picker (a window manager without a desktop), Qt draws its own
// from QML modules that a system may lack; Qt 6.4 then crashes on open()
// (the file picker) or shows nothing (the folder picker). So the views ask
// first and tell the person what is missing instead.
class PickerSupport : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    enum Picker { FilePicker, FolderPicker };
    Q_ENUM(Picker)

    explicit PickerSupport(QObject* parent = nullptr)
        : QObject(parent) {}

    // Empty when the picker can open; otherwise the Spanish text to show
    // (Qt's own report goes to the activity log).
    Q_INVOKABLE QString problem(velmora::PickerSupport::Picker picker);

    // The same for any engine: Qt's QML picker of that kind (the one Qt
    // builds when the platform has no native picker) compiled in `engine`.
    static QString problemIn(QQmlEngine& engine, Picker picker);
    // The text for a picker whose QML could not be compiled, from Qt's
    // report (which names the missing module when one is missing).
    static QString problemText(Picker picker, const QString& qtErrors);
    // Where Qt 6.4 keeps the QML of its own pickers (inside its dialogs
    // library); the file selector of the engine picks the style's variant.
    static QUrl qtPickerUrl(Picker picker);
};

} // namespace velmora
