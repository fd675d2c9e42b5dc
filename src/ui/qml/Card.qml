import QtQuick
import Velmora

// A surface-coloured box with a thin border and round corners.
Rectangle {
    default property alias content: inner.data
    property real padding: 20
    color: Theme.surface
    radius: 14
    border.color: Theme.line
    implicitHeight: inner.implicitHeight + 2 * padding
    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: parent.padding
        implicitHeight: childrenRect.height
    }
}
