import QtQuick
import QtQuick.Controls
import Velmora

// Floating messages at the bottom of the window, one at a time, each for the
// usual few seconds.
Item {
    id: host
    property var queue: []
    property string current: ""
    property int duration: 4000
    anchors.fill: parent
    z: 1000

    function show(text) {
        queue.push(text)
        if (!timer.running) next()
    }
    function next() {
        if (queue.length === 0) {
            current = ""
            return
        }
        current = queue.shift()
        timer.restart()
    }

    Timer {
        id: timer
        interval: host.duration
        onTriggered: host.next()
    }

    Rectangle {
        objectName: "snack"
        visible: host.current.length > 0
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(host.width - 48, Math.max(288, label.implicitWidth + 40))
        height: label.implicitHeight + 28
        radius: 6
        color: Theme.snackBar
        // Read out as it appears.
        Accessible.role: Accessible.AlertMessage
        Accessible.name: host.current
        Label {
            id: label
            objectName: "snackText"
            anchors.fill: parent
            anchors.margins: 14
            anchors.leftMargin: 20
            text: host.current
            color: Theme.onFill
            wrapMode: Text.Wrap
            verticalAlignment: Text.AlignVCenter
        }
    }
}
