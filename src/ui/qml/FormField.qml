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
    property alias text: input.text
    property alias placeholder: input.placeholderText
    property alias echoMode: input.echoMode
    property alias input: input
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
        border.width: input.activeFocus ? 2 : 1
        border.color: field.message.length > 0 ? Theme.red
                     : input.activeFocus ? Theme.accent : Theme.fieldBorder
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 4
            spacing: 8
            Icon {
                name: field.iconName
                color: input.activeFocus ? Theme.accent : Theme.textFaint
            }
            TextField {
                id: input
                objectName: field.objectName + "Input"
                Layout.fillWidth: true
                background: null
                topPadding: 0
                bottomPadding: 0
                leftPadding: 0
                font.pixelSize: 15
                color: Theme.text
                selectByMouse: true
                Accessible.name: field.label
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
        objectName: field.objectName + "Message"
        visible: field.message.length > 0
        text: field.message
        color: Theme.red
        font.pixelSize: 12
    }
}
