import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// Selective sync, inside "Carpeta y selección": the server's folders with a
// check box each (Space checks, the arrows open and close a folder), the big
// new folders that wait for a yes, and why a folder left out is still here.
ColumnLayout {
    id: section
    property var page
    readonly property alias controller: selection
    Layout.fillWidth: true
    spacing: 6

    SelectionSettings {
        id: selection
        objectName: "selectionSettings"
        session: Session.appState
        syncSession: Session.syncSession
    }
    Component.onCompleted: selection.reload()

    Label {
        Layout.topMargin: 8
        text: qsTr("Carpetas que se sincronizan en este equipo")
        font.weight: Font.DemiBold
        color: Theme.text
    }
    Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Theme.textMuted
        text: qsTr("Una carpeta desmarcada no se descarga en este equipo y nunca se borra en el servidor. Su copia aquí va a la papelera del sistema si no tiene nada sin sincronizar; si lo tiene, se conserva.")
    }
    Label {
        objectName: "bigFolderLimit"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Theme.textMuted
        text: selection.limitText
    }

    // The big new folders: a question each.
    Repeater {
        model: selection.waiting
        delegate: Rectangle {
            required property var modelData
            Layout.fillWidth: true
            implicitHeight: ask.implicitHeight + 16
            radius: 8
            color: Theme.accentTonal
            RowLayout {
                id: ask
                anchors.fill: parent
                anchors.margins: 8
                spacing: 8
                Label {
                    objectName: "waitingQuestion"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    color: Theme.text
                    text: qsTr("«%1» es una carpeta nueva del servidor de %2. ¿Descargarla en este equipo?")
                              .arg(modelData.path).arg(modelData.sizeText)
                }
                TonalButton {
                    objectName: "downloadWaitingButton"
                    text: qsTr("Descargar")
                    iconName: "download"
                    Accessible.name: qsTr("Descargar %1").arg(modelData.path)
                    onClicked: selection.answerWaiting(modelData.path, true)
                }
                TonalButton {
                    objectName: "skipWaitingButton"
                    text: qsTr("No sincronizar")
                    iconName: "block"
                    Accessible.name: qsTr("No sincronizar %1").arg(modelData.path)
                    onClicked: selection.answerWaiting(modelData.path, false)
                }
            }
        }
    }

    Label {
        objectName: "keptCopies"
        Layout.fillWidth: true
        visible: text.length > 0
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Theme.orange
        text: selection.keptText
    }
    Label {
        objectName: "selectionError"
        Layout.fillWidth: true
        visible: text.length > 0
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Theme.red
        text: selection.loadError
    }
    RowLayout {
        visible: selection.loading
        spacing: 8
        Spinner {}
        Label { text: qsTr("Cargando carpetas del servidor…"); color: Theme.textMuted }
    }
    Label {
        visible: !selection.loading && selection.loadError.length === 0 && selection.folders.length === 0
        text: qsTr("El servidor no tiene carpetas.")
        color: Theme.textMuted
    }

    // The tree, one row per folder shown.
    Repeater {
        model: selection.folders
        delegate: RowLayout {
            id: row
            required property var modelData
            Layout.leftMargin: modelData.depth * 24
            spacing: 2
            IconButton {
                objectName: "expand:" + row.modelData.path
                opacity: row.modelData.hasChildren ? 1 : 0
                enabled: row.modelData.hasChildren
                activeFocusOnTab: false
                iconName: row.modelData.expanded ? "expand_more" : "chevron_right"
                tip: row.modelData.expanded ? qsTr("Ocultar las carpetas de %1").arg(row.modelData.name)
                                            : qsTr("Mostrar las carpetas de %1").arg(row.modelData.name)
                onClicked: selection.setExpanded(row.modelData.path, !row.modelData.expanded)
            }
            CheckBox {
                objectName: "folderCheck:" + row.modelData.path
                text: row.modelData.name
                checked: row.modelData.checked
                enabled: row.modelData.enabled
                Accessible.name: row.modelData.path
                Accessible.description: row.modelData.waiting ? qsTr("Espera a que confirmes su descarga") : ""
                onToggled: selection.setChecked(row.modelData.path, checked)
                Keys.onRightPressed: if (row.modelData.hasChildren) selection.setExpanded(row.modelData.path, true)
                Keys.onLeftPressed: selection.setExpanded(row.modelData.path, false)
                Keys.onReturnPressed: { toggle(); toggled() }
            }
            Label {
                visible: row.modelData.waiting
                text: qsTr("espera confirmación (%1)").arg(row.modelData.sizeText)
                color: Theme.orange
                font.pixelSize: 12
            }
        }
    }
    TonalButton {
        objectName: "reloadFoldersButton"
        Layout.topMargin: 4
        text: qsTr("Volver a leer las carpetas")
        iconName: "refresh"
        onClicked: selection.reload()
    }
}
