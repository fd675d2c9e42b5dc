import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// A dialog asking for one name (rename, new folder). The accept button (or
// Enter in the field) hands the name to the action; the dialog stays open
// until the page says it was taken (nameDone), and shows under the field why
// it was not (the page's nameError: a name the server would refuse, or its
// refusal).
Dialog {
    id: dialog
    property var page: null
    property string fieldLabel
    property string acceptText
    property var onName: null
    readonly property string error: page ? page.nameError : ""
    readonly property bool busy: page ? page.nameBusy : false
    modal: true
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(420, parent ? parent.width - 48 : 420)

    // `keepExtension`: a file's new name is typed over its name without the
    // extension (the part from its last "."), which stays unless the user
    // selects it too; a name that starts with its only "." is all name.
    function ask(title, label, initial, accept, action, keepExtension) {
        if (page) page.clearNameError()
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
    function submit() {
        if (busy || !onName) return
        if (!page) {
            // No page to say whether the name was taken: done at once.
            const action = onName
            onName = null
            close()
            action(field.text.trim())
            return
        }
        onName(field.text.trim())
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
            Accessible.description: dialog.error
            // The error is about the name as it was: typing anew clears it.
            onTextEdited: if (dialog.error.length > 0 && dialog.page) dialog.page.clearNameError()
            onAccepted: dialog.submit()
        }
        Label {
            objectName: "nameError"
            Layout.fillWidth: true
            visible: text.length > 0
            text: dialog.error
            color: Theme.red
            font.pixelSize: 12
            wrapMode: Text.Wrap
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }
    footer: DialogButtonBox {
        Button {
            objectName: "nameCancel"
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
            enabled: !dialog.busy
            // Not the accept role: that would close the dialog before the
            // name is known to be taken.
            DialogButtonBox.buttonRole: DialogButtonBox.ApplyRole
        }
    }
    onApplied: submit()
    Connections {
        target: dialog.page
        enabled: dialog.visible
        function onNameDone() {
            dialog.onName = null
            dialog.close()
        }
    }
    onRejected: {
        onName = null
        if (page) page.clearNameError()
    }
    onOpened: field.forceActiveFocus()
}
