import QtQuick
import Velmora

// One glyph of the icon font, by its name ("folder", "sync", …).
Text {
    property string name
    property real size: 20
    text: name
    font.family: Theme.iconFont
    font.pixelSize: size
    font.capitalization: Font.MixedCase
    color: Theme.textMuted
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    width: size
    height: size
}
