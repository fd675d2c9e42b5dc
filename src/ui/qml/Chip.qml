import QtQuick
import QtQuick.Controls
import Velmora

// A selectable chip.
Rectangle {
    id: chip
    property string text
    property bool selected: false
    signal toggled()
    objectName: "chip:" + text
    // As wide ticked as not: room for the tick is kept, so ticking a chip
    // never moves the next one from under the pointer.
    implicitWidth: label.implicitWidth + tick.width + row.spacing + 24
    implicitHeight: 32
    radius: 8
    color: selected ? Theme.accentTonal : (mouse.containsMouse ? Theme.hover : Theme.surface)
    border.color: selected ? Theme.accentLight : Theme.fieldBorder
    activeFocusOnTab: true
    Accessible.role: Accessible.CheckBox
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onToggleAction: chip.toggled()
    Accessible.onPressAction: chip.toggled()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            chip.toggled()
            event.accepted = true
        }
    }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Icon {
            id: tick
            visible: chip.selected
            name: "check"
            size: 16
            color: Theme.onTonal
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            id: label
            text: chip.text
            color: chip.selected ? Theme.onTonal : Theme.textDark
            font.pixelSize: 13
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: chip.toggled()
    }
    FocusRing {}
}
