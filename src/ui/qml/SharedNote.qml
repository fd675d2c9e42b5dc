import QtQuick
import QtQuick.Controls
import Velmora

// The line under a folder that another person shares with this user: whose
// it is, and "solo lectura" when nothing may be added or changed in it.
// Empty and hidden for the user's own folders. `compact` (a grid card) shows
// only the owner's name; `full` is the whole note, for tooltips and readers.
Label {
    property var folder
    property bool compact: false
    readonly property string full: !folder || !folder.sharedBy ? ""
          : folder.readOnly ? qsTr("Compartida por %1 · solo lectura").arg(folder.sharedBy)
                            : qsTr("Compartida por %1").arg(folder.sharedBy)

    visible: text !== ""
    text: compact && full !== "" ? folder.sharedBy : full
    color: Theme.textMuted
    font.pixelSize: 12
    elide: Text.ElideRight
    maximumLineCount: 1
}
