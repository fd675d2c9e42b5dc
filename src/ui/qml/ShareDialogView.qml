import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmora

// The share dialog of one file or folder: public links and, for a folder,
// the access of people and groups.
Dialog {
    id: dialog
    property var ctl: null
    signal message(string text)
    modal: true
    focus: true
    anchors.centerIn: Overlay.overlay
    title: ctl ? ctl.title : ""
    padding: 20
    topPadding: 8

    function openWith(controller) {
        ctl = controller
        open()
        ctl.load()
    }
    // The keyboard goes to the first control once the content is there (it
    // loads first), to "Cerrar" until then.
    readonly property bool ready: ctl !== null && !ctl.loading && !ctl.hasError
    onOpened: (ready ? createLink : closeButton).forceActiveFocus(Qt.TabFocusReason)
    onReadyChanged: if (ready && opened) createLink.forceActiveFocus(Qt.TabFocusReason)
    onClosed: {
        if (ctl) ctl.close()
        ctl = null
    }
    Connections {
        target: dialog.ctl
        function onSnack(text) { dialog.message(text) }
    }

    contentItem: Item {
        implicitWidth: 480
        implicitHeight: !dialog.ctl ? 120
                        : dialog.ctl.loading ? 120
                        : dialog.ctl.hasError ? errorLabel.implicitHeight
                        : Math.min(body.implicitHeight, 460)

        Item {
            visible: dialog.ctl !== null && dialog.ctl.loading
            anchors.left: parent.left
            anchors.right: parent.right
            height: 120
            Spinner {
                objectName: "shareSpinner"
                anchors.centerIn: parent
                size: 32
                stroke: 3
            }
        }
        Label {
            id: errorLabel
            objectName: "shareError"
            visible: dialog.ctl !== null && !dialog.ctl.loading && dialog.ctl.hasError
            width: parent.width
            text: dialog.ctl ? dialog.ctl.error : ""
            color: Theme.red
            wrapMode: Text.Wrap
        }
        ScrollView {
            id: scroll
            visible: dialog.ctl !== null && !dialog.ctl.loading && !dialog.ctl.hasError
            anchors.fill: parent
            contentWidth: availableWidth
            contentHeight: body.implicitHeight
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            clip: true
            ColumnLayout {
                id: body
                width: scroll.availableWidth
                spacing: 10

                // Public links.
                Label {
                    text: qsTr("Enlace público")
                    font.weight: Font.Bold
                    font.pixelSize: 15
                    color: Theme.text
                }
                TonalButton {
                    id: createLink
                    objectName: "createLink"
                    text: qsTr("Crear enlace")
                    iconName: "link"
                    onClicked: dialog.ctl.createLink()
                }
                RowLayout {
                    objectName: "createdLinkRow"
                    visible: dialog.ctl && dialog.ctl.hasCreatedLink
                    Layout.fillWidth: true
                    spacing: 4
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        implicitHeight: 38
                        radius: 8
                        color: Theme.accentSoft
                        TextEdit {
                            objectName: "createdLink"
                            anchors.fill: parent
                            anchors.leftMargin: 10
                            anchors.rightMargin: 10
                            verticalAlignment: TextEdit.AlignVCenter
                            readOnly: true
                            selectByMouse: true
                            text: dialog.ctl ? dialog.ctl.createdLink : ""
                            color: Theme.onTonal
                            font.pixelSize: 13
                            clip: true
                        }
                    }
                    IconButton {
                        iconName: "content_copy"
                        iconColor: Theme.accent
                        tip: qsTr("Copiar")
                        onClicked: dialog.ctl.copy()
                    }
                }
                Repeater {
                    model: dialog.ctl ? dialog.ctl.links : []
                    RowLayout {
                        objectName: "link:" + modelData.url
                        Layout.fillWidth: true
                        spacing: 4
                        TextEdit {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            readOnly: true
                            selectByMouse: true
                            text: modelData.url
                            color: Theme.textDark
                            font.pixelSize: 13
                            clip: true
                        }
                        IconButton {
                            iconName: "delete"
                            iconColor: Theme.red
                            tip: qsTr("Eliminar enlace")
                            implicitHeight: 32
                            onClicked: dialog.ctl.deleteLink(modelData.id)
                        }
                    }
                }

                // Access to a folder.
                Divider {
                    visible: dialog.ctl && dialog.ctl.isFolder
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    Layout.bottomMargin: 4
                }
                ColumnLayout {
                    objectName: "accessSection"
                    visible: dialog.ctl && dialog.ctl.isFolder
                    Layout.fillWidth: true
                    spacing: 10
                    Label {
                        text: qsTr("Permisos de carpeta")
                        font.weight: Font.Bold
                        font.pixelSize: 15
                        color: Theme.text
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        ComboBox {
                            objectName: "subjectType"
                            Accessible.name: qsTr("Tipo de destinatario")
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            textRole: "text"
                            valueRole: "value"
                            model: [
                                { text: qsTr("Usuario"), value: "user" },
                                { text: qsTr("Grupo"), value: "group" }
                            ]
                            currentIndex: dialog.ctl && dialog.ctl.subjectType === "group" ? 1 : 0
                            onActivated: dialog.ctl.subjectType = currentValue
                        }
                        ComboBox {
                            id: recipient
                            objectName: "recipient"
                            Accessible.name: qsTr("Destinatario")
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            textRole: "name"
                            valueRole: "id"
                            model: dialog.ctl ? dialog.ctl.recipients : []
                            currentIndex: dialog.ctl ? indexOfValue(dialog.ctl.recipient) : -1
                            displayText: currentIndex < 0 ? qsTr("Destinatario") : currentText
                            onActivated: dialog.ctl.recipient = currentValue
                        }
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 8
                        Repeater {
                            model: Ui.permissionCodes
                            Chip {
                                text: Ui.permissionLabel(modelData)
                                selected: dialog.ctl ? dialog.ctl.selectedPermissions.indexOf(modelData) >= 0 : false
                                onToggled: dialog.ctl.togglePermission(modelData)
                            }
                        }
                    }
                    Button {
                        objectName: "grant"
                        Accessible.onPressAction: clicked() // Qt 6.4 buttons ignore a screen reader's "press"
                        Layout.alignment: Qt.AlignRight
                        text: qsTr("Agregar permiso")
                        highlighted: true
                        onClicked: dialog.ctl.grant()
                    }
                    Repeater {
                        model: dialog.ctl ? dialog.ctl.entries : []
                        RowLayout {
                            objectName: "entry:" + modelData.subjectName
                            Accessible.role: Accessible.ListItem
                            Accessible.name: modelData.subjectName + ", " + modelData.permissions
                            Layout.fillWidth: true
                            spacing: 10
                            Icon { name: "person"; color: Theme.textMuted }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                Label {
                                    text: modelData.subjectName
                                    color: Theme.text
                                    font.weight: Font.Medium
                                }
                                Label {
                                    Layout.fillWidth: true
                                    text: modelData.permissions
                                    color: Theme.textMuted
                                    font.pixelSize: 12
                                    wrapMode: Text.Wrap
                                }
                            }
                            IconButton {
                                iconName: "delete"
                                iconColor: Theme.red
                                tip: qsTr("Quitar acceso")
                                implicitHeight: 32
                                onClicked: dialog.ctl.revoke(modelData.id)
                            }
                        }
                    }
                    Label {
                        objectName: "noEntries"
                        visible: dialog.ctl && dialog.ctl.entries.length === 0
                        text: qsTr("Aún no hay accesos configurados.")
                        color: Theme.textMuted
                        font.pixelSize: 12
                    }
                }
            }
        }
    }
    footer: DialogButtonBox {
        Button {
            id: closeButton
            objectName: "shareClose"
            Accessible.onPressAction: clicked() // Qt 6.4 buttons ignore a screen reader's "press"
            text: qsTr("Cerrar")
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }
}
