import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmora

// "¿Eliminar …?": Cancelar or Eliminar; any other dismissal is a no.
Dialog {
    id: dialog
    property string message
    // What the affirmative button says (and does).
    property string yesText: qsTr("Eliminar")
    property var onYes: null
    modal: true
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(440, parent ? parent.width - 48 : 440)

    function ask(title, text, action) {
        dialog.title = title
        message = text
        onYes = action
        open()
    }

    Label {
        objectName: "confirmMessage"
        width: parent.width
        text: dialog.message
        wrapMode: Text.Wrap
        color: Theme.textDark
    }
    footer: DialogButtonBox {
        Button {
            id: no
            objectName: "confirmCancel"
            Accessible.onPressAction: clicked() // Qt 6.4 buttons ignore a screen reader's "press"
            text: qsTr("Cancelar")
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            id: yes
            objectName: "confirmYes"
            Accessible.onPressAction: clicked() // Qt 6.4 buttons ignore a screen reader's "press"
            text: dialog.yesText
            highlighted: true
            Material.background: Theme.red
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            contentItem: Label {
                text: yes.text
                color: Theme.onFill
                font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
    }
    onAccepted: {
        const action = onYes
        onYes = null
        if (action) action()
    }
    onRejected: onYes = null
    // The safe answer first: Enter or Space on it keeps the item.
    onOpened: no.forceActiveFocus(Qt.TabFocusReason)
}
