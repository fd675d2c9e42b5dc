import QtQuick
import Velmora

// Where the keyboard is: an accent outline over a custom control (the
// standard controls draw their own). `shown` is the control's focus; for a
// Qt Quick Controls control pass `keyboardFocus(control)`: focus moved by Tab
// or by a screen reader, not by a click.
Rectangle {
    objectName: "focusRing"
    property bool shown: parent ? parent.activeFocus : false
    anchors.fill: parent
    radius: parent && parent.radius !== undefined ? parent.radius : 6
    color: "transparent"
    border.width: 2
    border.color: Theme.accent
    visible: shown
    z: 100

    function keyboardFocus(control) {
        return control.visualFocus || (control.activeFocus && control.focusReason === Qt.OtherFocusReason)
    }
}
