import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// A dialog asking for one name (rename, new folder). Enter in the field is
// the accept button; Escape cancels.
Dialog {
    id: dialog
    property string fieldLabel
    property string acceptText
    property var onName: null
    modal: true
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(420, parent ? parent.width - 48 : 420)

    // `keepExtension`: a file's new name is typed over its name without the
    // extension (the part from its last "."), which stays unless the user
    // selects it too; a name that starts with its only "." is all name.
    function ask(title, label, initial, accept, action, keepExtension) {
        dialog.title = title
        fieldLabel = label
        acceptText = accept
        field.text = initial
        onName = action
        open()
        field.forceActiveFocus()
        selectName(keepExtension === true)
    }
    function selectName(keepExtension) {
        const dot = field.text.lastIndexOf(".")
        if (keepExtension && dot > 0)
            field.select(0, dot)
        else
            field.selectAll()
    }

    ColumnLayout {
        width: parent.width
        spacing: 6
        Label {
            text: dialog.fieldLabel
            color: Theme.textDark
            font.pixelSize: 13
            font.weight: Font.DemiBold
        }
        TextField {
            id: field
            objectName: "nameField"
            Layout.fillWidth: true
            selectByMouse: true
            Accessible.name: dialog.fieldLabel
            onAccepted: dialog.accept()
        }
    }
    footer: DialogButtonBox {
        Button {
            text: qsTr("Cancelar")
            Accessible.onPressAction: clicked() // Qt 6.4 buttons ignore a screen reader's "press"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: "nameAccept"
            Accessible.onPressAction: clicked() // Qt 6.4 buttons ignore a screen reader's "press"
            text: dialog.acceptText
            highlighted: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
    onAccepted: {
        const action = onName
        onName = null
        if (action) action(field.text.trim())
    }
    onRejected: onName = null
    onOpened: field.forceActiveFocus()
}
