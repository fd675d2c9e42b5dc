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

    // The content scrolls within the height of the view the dialog is over,
    // less the title and "Cerrar": a long list of links or entries never
    // pushes the dialog off the window.
    readonly property real contentRoom: Math.max(160, (parent ? parent.height : 700) - 200)

    contentItem: Item {
        implicitWidth: 480
        implicitHeight: !dialog.ctl ? 120
                        : dialog.ctl.loading ? 120
                        : dialog.ctl.hasError ? errorLabel.implicitHeight
                        : Math.min(body.implicitHeight, dialog.contentRoom)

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
            objectName: "shareScroll"
            visible: dialog.ctl !== null && !dialog.ctl.loading && !dialog.ctl.hasError
            anchors.fill: parent
            contentWidth: availableWidth
            contentHeight: body.implicitHeight
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            // Shown whenever there is more below (a bar that appears only
            // while scrolling hides that the list goes on), and gone at once
            // when all fits (the style's bar lingers for seconds after use).
            ScrollBar.vertical: ScrollBar {
                parent: scroll
                x: scroll.width - width
                height: scroll.availableHeight
                policy: ScrollBar.AlwaysOn
                visible: body.implicitHeight > scroll.height + 1
            }
            clip: true
            ColumnLayout {
                id: body
                // Clear of the scroll bar, whether it shows or not: a width
                // that changed with the bar would wrap the text anew and
                // could bring the bar back.
                width: scroll.availableWidth - 14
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
                        implicitHeight: Math.max(38, createdText.implicitHeight + 16)
                        radius: 8
                        color: Theme.accentSoft
                        // The whole address, broken anywhere (it has no spaces).
                        TextEdit {
                            id: createdText
                            objectName: "createdLink"
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.leftMargin: 10
                            anchors.rightMargin: 10
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.WrapAnywhere
                            text: dialog.ctl ? dialog.ctl.createdLink : ""
                            color: Theme.onTonal
                            font.pixelSize: 13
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
                            objectName: "linkText"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.WrapAnywhere
                            text: modelData.url
                            color: Theme.textDark
                            font.pixelSize: 13
                        }
                        IconButton {
                            iconName: "content_copy"
                            tip: qsTr("Copiar enlace")
                            implicitHeight: 32
                            onClicked: dialog.ctl.copyAddress(modelData.url)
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
                            // A person's address under the name: two people of
                            // one name are told apart.
                            delegate: ItemDelegate {
                                required property var modelData
                                required property int index
                                objectName: "recipient:" + modelData.name
                                width: ListView.view ? ListView.view.width : implicitWidth
                                highlighted: recipient.highlightedIndex === index
                                Accessible.name: modelData.email ? modelData.name + ", " + modelData.email
                                                                 : modelData.name
                                contentItem: Column {
                                    spacing: 0
                                    Label {
                                        width: parent.width
                                        text: modelData.name
                                        color: Theme.text
                                        elide: Text.ElideRight
                                    }
                                    Label {
                                        objectName: "recipientEmail"
                                        visible: text.length > 0
                                        width: parent.width
                                        text: modelData.email
                                        color: Theme.textMuted
                                        font.pixelSize: 12
                                        elide: Text.ElideMiddle
                                    }
                                }
                            }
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
                            Icon {
                                objectName: "entryIcon"
                                name: modelData.isGroup ? "group" : "person"
                                color: Theme.textMuted
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                RowLayout {
                                    Layout.fillWidth: true
                                    spacing: 8
                                    Label {
                                        text: modelData.subjectName
                                        color: Theme.text
                                        font.weight: Font.Medium
                                    }
                                    Label {
                                        objectName: "entryEmail"
                                        visible: text.length > 0
                                        Layout.fillWidth: true
                                        text: modelData.email
                                        color: Theme.textMuted
                                        font.pixelSize: 12
                                        elide: Text.ElideMiddle
                                    }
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
