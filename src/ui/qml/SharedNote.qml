import QtQuick
import QtQuick.Controls
import Velmora

// The line under a folder that another person shares with this user: whose
// it is, and "solo lectura" when nothing may be added or changed in it
// (whatever is saved there stays on this computer only). Empty and hidden
// for the user's own folders.
Label {
    property var folder

    visible: text !== ""
    text: !folder || !folder.sharedBy ? ""
          : folder.readOnly ? qsTr("Compartida por %1 · solo lectura").arg(folder.sharedBy)
                            : qsTr("Compartida por %1").arg(folder.sharedBy)
    color: Theme.textMuted
    font.pixelSize: 12
    elide: Text.ElideRight
    maximumLineCount: 1
}
