import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmora

// A labelled text field with an icon, an optional end button and the
// message of the last validation under it.
ColumnLayout {
    id: field
    property string label
    property string iconName
    property string text
    property alias placeholder: plain.placeholderText
    property int echoMode: TextInput.Normal
    // A password: typed into a plain TextInput, which keeps its accessible
    // name while it masks the text (Qt 6.4's TextField drops the name in
    // password mode, and a screen reader then says only "password text").
    property bool secret: false
    // The control that takes the typing.
    readonly property Item input: secret ? secretInput : plain
    // What the validation message adds to the field's height while shown.
    readonly property real messageHeight: message.length > 0 ? messageLabel.implicitHeight + spacing : 0
    property string message
    property string endIcon
    property string endTip
    signal edited(string text)
    signal endClicked()
    // Enter in the field.
    signal accepted()
    spacing: 6

    Label {
        text: field.label
        color: Theme.textDark
        font.pixelSize: 13
        font.weight: Font.DemiBold
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 46
        radius: 10
        color: Theme.surface
        border.width: field.input.activeFocus ? 2 : 1
        border.color: field.message.length > 0 ? Theme.red
                     : field.input.activeFocus ? Theme.accent : Theme.fieldBorder
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 4
            spacing: 8
            Icon {
                name: field.iconName
                color: field.input.activeFocus ? Theme.accent : Theme.textFaint
            }
            TextField {
                id: plain
                objectName: field.secret ? "" : field.objectName + "Input"
                visible: !field.secret
                Layout.fillWidth: true
                background: null
                topPadding: 0
                bottomPadding: 0
                leftPadding: 0
                font.pixelSize: 15
                color: Theme.text
                selectByMouse: true
                text: field.text
                echoMode: field.echoMode
                Accessible.name: field.label
                onTextEdited: field.edited(text)
                onAccepted: field.accepted()
            }
            TextInput {
                id: secretInput
                objectName: field.secret ? field.objectName + "Input" : ""
                visible: field.secret
                Layout.fillWidth: true
                Layout.fillHeight: true
                verticalAlignment: TextInput.AlignVCenter
                clip: true
                activeFocusOnTab: true
                // The window's font, as the other fields (a TextInput is no control).
                font: plain.font
                color: Theme.text
                selectionColor: Theme.accent
                selectedTextColor: Theme.onFill
                selectByMouse: true
                text: field.text
                echoMode: field.echoMode
                Accessible.role: Accessible.EditableText
                Accessible.name: field.label
                Accessible.focusable: true
                onTextEdited: field.edited(text)
                onAccepted: field.accepted()
            }
            IconButton {
                visible: field.endIcon.length > 0
                iconName: field.endIcon
                tip: field.endTip
                onClicked: field.endClicked()
            }
        }
    }
    Label {
        id: messageLabel
        objectName: field.objectName + "Message"
        visible: field.message.length > 0
        text: field.message
        color: Theme.red
        font.pixelSize: 12
    }
}
