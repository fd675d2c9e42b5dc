import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// "Archivos ignorados": the names never sent from this computer, the fixed
// ones shown read-only and the user's own patterns, one per line.
Card {
    id: card
    objectName: "ignoredSection"
    Layout.fillWidth: true
    Layout.rightMargin: 64

    SelectionSettings {
        id: selection
        objectName: "ignoreSettings"
        session: Session.appState
    }

    ColumnLayout {
        width: parent.width
        spacing: 8
        Label {
            text: qsTr("Archivos ignorados")
            font.pixelSize: 16
            font.weight: Font.Bold
            color: Theme.text
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: Theme.textMuted
            font.pixelSize: 12
            text: qsTr("Un archivo o carpeta ignorado de este equipo nunca se sube al servidor, y si lo borras aquí no se borra allí. Lo que el servidor tenga con ese nombre sí se descarga: es un archivo del servidor. Los cuatro primeros de los fijos (.DS_Store y los archivos temporales y de bloqueo) no se sincronizan en ningún sentido.")
        }
        Label {
            Layout.topMargin: 4
            text: qsTr("Siempre ignorados")
            font.weight: Font.DemiBold
            color: Theme.text
        }
        Flow {
            Layout.fillWidth: true
            spacing: 6
            Repeater {
                model: selection.builtInPatterns
                // Read-only: a name to read, not a control.
                delegate: Rectangle {
                    required property string modelData
                    implicitWidth: fixed.implicitWidth + 16
                    implicitHeight: 26
                    radius: 6
                    color: Theme.surface
                    border.color: Theme.fieldBorder
                    Accessible.role: Accessible.StaticText
                    Accessible.name: modelData
                    Label {
                        id: fixed
                        anchors.centerIn: parent
                        text: parent.modelData
                        font.family: "monospace"
                        color: Theme.textDark
                    }
                }
            }
        }
        Label {
            Layout.topMargin: 4
            text: qsTr("Tus patrones")
            font.weight: Font.DemiBold
            color: Theme.text
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: Theme.textMuted
            font.pixelSize: 12
            text: qsTr("Uno por línea: * vale por cualquier texto dentro de un nombre, ? por un carácter. Con «/» al principio (/compilado) solo vale en la carpeta de sincronización; con «/» al final (cache/), solo para carpetas.")
        }
        // It grows with its lines rather than scrolling on its own: the
        // wheel over it scrolls the page.
        TextArea {
            id: patterns
            objectName: "userPatterns"
            Layout.fillWidth: true
            Layout.minimumHeight: 110
            text: selection.userPatternsText
            placeholderText: "*.log\n/compilado/"
            font.family: "monospace"
            wrapMode: TextEdit.WrapAnywhere
            Accessible.name: qsTr("Tus patrones de archivos ignorados, uno por línea")
            KeyNavigation.priority: KeyNavigation.BeforeItem
            KeyNavigation.tab: savePatterns
        }
        Label {
            objectName: "patternsError"
            Layout.fillWidth: true
            visible: text.length > 0
            color: Theme.red
            font.pixelSize: 12
            wrapMode: Text.Wrap
            text: selection.patternsError
        }
        TonalButton {
            id: savePatterns
            objectName: "savePatternsButton"
            text: qsTr("Guardar patrones")
            iconName: "save"
            onClicked: selection.savePatterns(patterns.text)
        }
    }
}
