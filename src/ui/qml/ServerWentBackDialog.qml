import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmora

// The server has less than this computer already synchronised (restored from
// an older copy, or replaced): the sync stopped and deleted nothing. The way
// on is to join the folder with the server as it is; closing it decides
// nothing (the sync stays stopped).
Dialog {
    id: dialog
    property var page
    readonly property bool wentBack: page ? page.serverWentBack : false
    title: qsTr("El servidor ha vuelto atrás")
    modal: true
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(480, parent ? parent.width - 48 : 480)
    onWentBackChanged: if (wentBack) open(); else close()
    onOpened: join.forceActiveFocus(Qt.TabFocusReason)

    Label {
        objectName: "serverWentBackMessage"
        width: parent.width
        text: qsTr("El servidor tiene menos de lo que este equipo ya sincronizó: parece "
                   + "restaurado de una copia anterior o sustituido por otro. No se borró nada. "
                   + "Si sigues, se conserva todo lo de esta carpeta, se sube al servidor lo que "
                   + "le falta y, donde los dos tengan contenidos distintos, se guarda una copia "
                   + "en conflicto.")
        wrapMode: Text.Wrap
        color: Theme.textDark
    }
    footer: DialogButtonBox {
        Button {
            objectName: "serverWentBackWait"
            Accessible.onPressAction: clicked() // Qt 6.4 buttons ignore a screen reader's "press"
            text: qsTr("Ahora no")
            flat: true
            onClicked: dialog.close()
        }
        Button {
            id: join
            objectName: "serverWentBackJoin"
            Accessible.onPressAction: clicked() // Qt 6.4 buttons ignore a screen reader's "press"
            text: qsTr("Unir con el servidor")
            highlighted: true
            onClicked: { dialog.close(); dialog.page.acceptServerState() }
        }
    }
}
