import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmora

// A push held back many deletions on the server: the user deletes them there
// or has the files brought back. Closing it decides nothing (the sync waits).
Dialog {
    id: dialog
    property var page
    readonly property int files: page ? page.pendingMassDeletion : 0
    title: qsTr("¿Eliminar %1 archivos del servidor?").arg(files)
    modal: true
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(480, parent ? parent.width - 48 : 480)
    onFilesChanged: if (files > 0) open(); else close()
    // The choice that loses nothing first.
    onOpened: restore.forceActiveFocus(Qt.TabFocusReason)

    Label {
        objectName: "massDeletionMessage"
        width: parent.width
        text: qsTr("Faltan %1 archivos en tu carpeta de sincronización. Si los borraste tú, "
                   + "elimínalos también del servidor; si no (un disco desconectado, una carpeta "
                   + "movida), restáuralos desde el servidor.").arg(dialog.files)
        wrapMode: Text.Wrap
        color: Theme.textDark
    }
    footer: DialogButtonBox {
        Button {
            id: restore
            objectName: "massDeletionRestore"
            Accessible.onPressAction: clicked() // Qt 6.4 buttons ignore a screen reader's "press"
            text: qsTr("Restaurar archivos")
            flat: true
            onClicked: { dialog.close(); dialog.page.restoreMassDeletion() }
        }
        Button {
            id: remove
            objectName: "massDeletionConfirm"
            Accessible.onPressAction: clicked() // Qt 6.4 buttons ignore a screen reader's "press"
            text: qsTr("Eliminar en el servidor")
            highlighted: true
            Material.background: Theme.red
            onClicked: { dialog.close(); dialog.page.confirmMassDeletion() }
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
