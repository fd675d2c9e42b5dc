import QtQuick
import QtQuick.Controls
import Velmora

// The name of a file or folder on one line. A name too long for its room
// loses its middle, so that its start and its extension stay in sight, and
// shows whole in a tooltip under the pointer.
Label {
    id: label
    color: Theme.text
    font.weight: Font.Medium
    elide: Text.ElideMiddle
    maximumLineCount: 1
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered && label.truncated
    ToolTip.text: label.text
    ToolTip.delay: 500
}
