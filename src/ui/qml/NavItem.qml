import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// One sidebar entry; selected when its index is the page's.
Rectangle {
    id: item
    property int index
    property int selectedIndex
    property string iconName
    property string label
    property bool busy: false
    readonly property bool selected: index === selectedIndex
    signal tapped()

    objectName: "nav" + index
    implicitHeight: 42
    radius: 10
    color: selected ? Theme.accentSoft : (mouse.containsMouse ? Theme.hover : "transparent")
    Behavior on color { ColorAnimation { duration: 200 } }
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onPressAction: item.tapped()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            item.tapped()
            event.accepted = true
        }
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 12
        Icon {
            name: item.iconName
            color: item.selected ? Theme.accent : Theme.textMuted
        }
        Label {
            Layout.fillWidth: true
            text: item.label
            color: item.selected ? Theme.accent : Theme.text
            font.weight: item.selected ? Font.DemiBold : Font.Normal
        }
        Spinner {
            objectName: "navSpinner"
            visible: item.busy
            size: 14
            stroke: 2
        }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: item.tapped()
    }
    FocusRing {}
}
