import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmora

// The server's deletions would take many files from this computer at once:
// the user has them deleted here (to the system's trash) or keeps them (they
// go up to the server again). Closing it decides nothing (the sync waits).
Dialog {
    id: dialog
    property var page
    readonly property int files: page ? page.pendingDeletionHere : 0
    title: qsTr("¿Eliminar %1 archivos de este equipo?").arg(files)
    modal: true
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(480, parent ? parent.width - 48 : 480)
    onFilesChanged: if (files > 0) open(); else close()
    // The choice that loses nothing first.
    onOpened: keep.forceActiveFocus(Qt.TabFocusReason)

    Label {
        objectName: "deletionHereMessage"
        width: parent.width
        text: qsTr("Se borraron en el servidor %1 archivos que están en tu carpeta de "
                   + "sincronización. Si es lo que querías, elimínalos también de este equipo "
                   + "(van a la papelera); si no, consérvalos y se volverán a subir.")
                  .arg(dialog.files)
        wrapMode: Text.Wrap
        color: Theme.textDark
    }
    footer: DialogButtonBox {
        Button {
            id: keep
            objectName: "deletionHereKeep"
            Accessible.onPressAction: clicked() // Qt 6.4 buttons ignore a screen reader's "press"
            text: qsTr("Conservar archivos")
            flat: true
            onClicked: { dialog.close(); dialog.page.keepFilesHere() }
        }
        Button {
            id: remove
            objectName: "deletionHereConfirm"
            Accessible.onPressAction: clicked() // Qt 6.4 buttons ignore a screen reader's "press"
            text: qsTr("Eliminar en este equipo")
            highlighted: true
            Material.background: Theme.red
            onClicked: { dialog.close(); dialog.page.confirmDeletionHere() }
            contentItem: Label {
                text: remove.text
                color: Theme.onFill
                font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
    }
}
