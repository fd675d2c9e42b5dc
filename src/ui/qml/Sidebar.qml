import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// Logo, global search, navigation and the signed-in user.
Rectangle {
    id: bar
    // The home page (its `files` page holds the global search).
    property var page
    color: Theme.surface
    implicitWidth: 230

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 10

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 10
            spacing: 4
            Image {
                source: "qrc:/velmora/assets/logo.png"
                Layout.preferredHeight: 44
                Layout.preferredWidth: 63
                Layout.alignment: Qt.AlignHCenter
                fillMode: Image.PreserveAspectFit
                smooth: true
                mipmap: true
            }
            Label {
                text: qsTr("Velmora Cloud")
                font.weight: Font.Bold
                font.pixelSize: 16
                color: Theme.text
                Layout.alignment: Qt.AlignHCenter
            }
        }
        Divider { Layout.fillWidth: true; Layout.topMargin: 4 }

        // The global search.
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 40
            radius: 10
            color: Theme.fieldFill
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 2
                spacing: 6
                Icon { name: "search"; size: 18 }
                TextField {
                    id: search
                    objectName: "globalSearch"
                    Layout.fillWidth: true
                    background: null
                    topPadding: 0
                    bottomPadding: 0
                    leftPadding: 0
                    font.pixelSize: 14
                    placeholderText: qsTr("Buscar en todo…")
                    Accessible.name: placeholderText
                    text: bar.page.files.globalSearchText
                    selectByMouse: true
                    onTextEdited: bar.page.files.globalSearchText = text
                }
                IconButton {
                    objectName: "clearSearch"
                    visible: bar.page.files.searchMode
                    iconName: "close"
                    tip: qsTr("Borrar búsqueda")
                    implicitWidth: 30
                    implicitHeight: 30
                    onClicked: bar.page.files.clearGlobalSearch()
                }
            }
        }

        NavItem {
            Layout.fillWidth: true
            index: HomePage.Files
            selectedIndex: bar.page.page
            iconName: "folder"
            label: qsTr("Archivos")
            onTapped: bar.page.page = HomePage.Files
        }
        NavItem {
            Layout.fillWidth: true
            index: HomePage.Sync
            selectedIndex: bar.page.page
            iconName: "sync"
            label: qsTr("Sincronización")
            busy: Session.syncState.status === "syncing"
                  || Session.syncState.status === "connecting"
            onTapped: bar.page.page = HomePage.Sync
        }
        NavItem {
            Layout.fillWidth: true
            index: HomePage.Settings
            selectedIndex: bar.page.page
            iconName: "settings"
            label: qsTr("Configuración")
            onTapped: bar.page.page = HomePage.Settings
        }

        Item { Layout.fillHeight: true }
        Divider { Layout.fillWidth: true }

        // The user row.
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Rectangle {
                width: 32
                height: 32
                radius: 16
                color: Theme.accent
                Label {
                    objectName: "avatarLetter"
                    anchors.centerIn: parent
                    text: bar.page.avatarLetter
                    color: Theme.onFill
                    font.weight: Font.DemiBold
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label {
                    objectName: "userName"
                    Layout.fillWidth: true
                    text: bar.page.userNameShown
                    font.weight: Font.DemiBold
                    color: Theme.text
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "companyName"
                    Layout.fillWidth: true
                    text: bar.page.companyShown
                    color: Theme.textMuted
                    font.pixelSize: 12
                    elide: Text.ElideRight
                }
            }
            IconButton {
                iconName: "logout"
                tip: qsTr("Cerrar sesión")
                onClicked: bar.page.logout()
            }
        }
    }
}
