import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// The settings page: the account, the sync folder, the network, the program
// and what it is, one card per section.
ScrollView {
    id: view
    property var page
    // The view's pickers (set by the home view): the company CA file, and
    // where the diagnostic archive goes (a save picker offered this name).
    property var pickCaFile: () => {}
    property var pickDiagnosticsFile: (file) => {}
    readonly property alias controller: settings
    signal message(string text)
    contentWidth: availableWidth

    SettingsPage {
        id: settings
        objectName: "settingsPage"
        session: Session.appState
        syncSession: Session.syncSession
        onMessage: (text) => view.message(text)
    }

    // A section's heading and its rows.
    component Heading: Label {
        font.pixelSize: 16
        font.weight: Font.Bold
        color: Theme.text
    }
    component SubHeading: Label {
        Layout.topMargin: 6
        font.weight: Font.DemiBold
        color: Theme.text
    }
    component Note: Label {
        Layout.fillWidth: true
        color: Theme.textMuted
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    component Failure: Label {
        Layout.fillWidth: true
        visible: text.length > 0
        color: Theme.red
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    component Row2: RowLayout {
        property alias label: key.text
        property alias value: val.text
        property alias valueName: val.objectName
        Layout.fillWidth: true
        spacing: 12
        Label { id: key; Layout.preferredWidth: 90; color: Theme.textMuted }
        Label { id: val; Layout.fillWidth: true; color: Theme.text; elide: Text.ElideRight }
    }
    // A switch that Enter turns as Space does.
    component SettingSwitch: Switch {
        id: toggle
        Accessible.name: text
        Keys.onReturnPressed: { toggle.toggle(); toggle.toggled() }
        Keys.onEnterPressed: { toggle.toggle(); toggle.toggled() }
    }

    ColumnLayout {
        width: Math.min(view.availableWidth, 760)
        x: 32
        spacing: 18

        Label {
            Layout.topMargin: 28
            text: qsTr("Configuración")
            font.pixelSize: 24
            font.weight: Font.Bold
            color: Theme.text
        }

        // ---- Cuenta
        Card {
            objectName: "accountSection"
            Layout.fillWidth: true
            Layout.rightMargin: 64
            ColumnLayout {
                width: parent.width
                spacing: 10
                Heading { text: qsTr("Cuenta") }
                Row2 { label: qsTr("Servidor"); value: Session.appState.serverUrl; valueName: "accountServer" }
                Row2 {
                    label: qsTr("Usuario")
                    value: view.page ? view.page.userNameShown : ""
                    valueName: "accountUser"
                }
                Row2 {
                    label: qsTr("Empresa")
                    value: view.page && view.page.companyShown.length > 0 ? view.page.companyShown : "—"
                    valueName: "accountCompany"
                }
                TonalButton {
                    objectName: "signOutButton"
                    Layout.topMargin: 4
                    text: qsTr("Cerrar sesión")
                    iconName: "logout"
                    onClicked: view.page.logout()
                }
            }
        }

        // ---- Carpeta y selección (the folder; what of the server it takes goes here too)
        Card {
            objectName: "folderSection"
            Layout.fillWidth: true
            Layout.rightMargin: 64
            ColumnLayout {
                width: parent.width
                spacing: 10
                Heading { text: qsTr("Carpeta y selección") }
                Label {
                    objectName: "settingsRootFolder"
                    Layout.fillWidth: true
                    text: Session.appState.rootFolder.length > 0 ? Session.appState.rootFolder
                                                                 : qsTr("No se ha seleccionado una carpeta")
                    color: Session.appState.rootFolder.length > 0 ? Theme.text : Theme.textMuted
                    wrapMode: Text.WrapAnywhere
                }
                TonalButton {
                    objectName: "settingsFolderButton"
                    Layout.topMargin: 4
                    text: Session.appState.rootFolder.length > 0 ? qsTr("Cambiar carpeta")
                                                                 : qsTr("Seleccionar carpeta")
                    iconName: "folder_open"
                    onClicked: view.page.sync.pickFolder()
                }
                SelectiveSyncSection {
                    visible: Session.appState.rootFolder.length > 0
                    page: view.page
                }
            }
        }

        // ---- Archivos ignorados
        IgnoredFilesSection {}

        // ---- Red
        Card {
            id: network
            objectName: "networkSection"
            Layout.fillWidth: true
            Layout.rightMargin: 64
            property string mode: settings.proxyMode
            property string host: settings.proxyHost
            property string port: settings.proxyPort
            property string user: settings.proxyUser
            property string password: ""
            property string upload: settings.uploadLimitText
            property string download: settings.downloadLimitText
            ColumnLayout {
                width: parent.width
                spacing: 10
                Heading { text: qsTr("Red") }

                SubHeading { text: qsTr("Proxy") }
                ButtonGroup { id: proxyModes }
                RowLayout {
                    spacing: 16
                    Repeater {
                        model: [
                            { mode: "system", text: qsTr("El del sistema") },
                            { mode: "none", text: qsTr("Sin proxy") },
                            { mode: "manual", text: qsTr("Manual") },
                        ]
                        RadioButton {
                            required property var modelData
                            objectName: "proxyMode_" + modelData.mode
                            text: modelData.text
                            ButtonGroup.group: proxyModes
                            checked: network.mode === modelData.mode
                            Accessible.name: qsTr("Proxy: %1").arg(text)
                            onToggled: if (checked) network.mode = modelData.mode
                        }
                    }
                }
                GridLayout {
                    visible: network.mode === "manual"
                    Layout.fillWidth: true
                    columns: 2
                    columnSpacing: 12
                    rowSpacing: 8
                    FormField {
                        objectName: "proxyHost"
                        Layout.fillWidth: true
                        label: qsTr("Servidor")
                        iconName: "dns"
                        placeholder: "proxy.empresa.com"
                        text: network.host
                        onEdited: (t) => network.host = t
                    }
                    FormField {
                        objectName: "proxyPort"
                        Layout.preferredWidth: 140
                        label: qsTr("Puerto")
                        iconName: "tag"
                        placeholder: "3128"
                        text: network.port
                        onEdited: (t) => network.port = t
                    }
                    FormField {
                        objectName: "proxyUser"
                        Layout.fillWidth: true
                        label: qsTr("Usuario (opcional)")
                        iconName: "person"
                        text: network.user
                        onEdited: (t) => network.user = t
                    }
                    FormField {
                        objectName: "proxyPassword"
                        Layout.preferredWidth: 220
                        label: qsTr("Contraseña")
                        iconName: "key"
                        secret: true
                        echoMode: TextInput.Password
                        placeholder: settings.proxyHasPassword ? qsTr("Guardada en el llavero") : ""
                        text: network.password
                        onEdited: (t) => network.password = t
                    }
                }
                Note {
                    visible: network.mode === "manual"
                    text: qsTr("La contraseña se guarda en el llavero del sistema, nunca en el archivo de configuración. Déjala vacía para conservar la guardada.")
                }
                Failure { objectName: "proxyError"; text: settings.proxyError }
                TonalButton {
                    objectName: "saveProxyButton"
                    text: qsTr("Guardar proxy")
                    iconName: "save"
                    onClicked: {
                        settings.applyProxy(network.mode, network.host, network.port, network.user,
                                            network.password)
                        network.password = ""
                    }
                }

                SubHeading { text: qsTr("Autoridad de certificación de la empresa") }
                Label {
                    objectName: "caFile"
                    Layout.fillWidth: true
                    text: settings.caFile.length > 0 ? settings.caFile
                                                     : qsTr("Ninguna: solo las autoridades del sistema")
                    color: settings.caFile.length > 0 ? Theme.text : Theme.textMuted
                    wrapMode: Text.WrapAnywhere
                }
                Label {
                    objectName: "caSubject"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: settings.caSubject
                    color: Theme.textMuted
                    wrapMode: Text.Wrap
                }
                Failure { objectName: "caError"; text: settings.caError }
                RowLayout {
                    spacing: 10
                    TonalButton {
                        objectName: "chooseCaButton"
                        text: qsTr("Elegir archivo…")
                        iconName: "verified_user"
                        onClicked: view.pickCaFile()
                    }
                    TonalButton {
                        objectName: "clearCaButton"
                        visible: settings.caFile.length > 0
                        text: qsTr("Quitar")
                        iconName: "close"
                        onClicked: settings.clearCaFile()
                    }
                }

                SubHeading { text: qsTr("Límites de velocidad") }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    FormField {
                        objectName: "uploadLimit"
                        Layout.preferredWidth: 220
                        label: qsTr("Subida (KB/s)")
                        iconName: "upload"
                        placeholder: qsTr("Sin límite")
                        text: network.upload
                        onEdited: (t) => network.upload = t
                        onAccepted: saveLimits.clicked()
                    }
                    FormField {
                        objectName: "downloadLimit"
                        Layout.preferredWidth: 220
                        label: qsTr("Descarga (KB/s)")
                        iconName: "download"
                        placeholder: qsTr("Sin límite")
                        text: network.download
                        onEdited: (t) => network.download = t
                        onAccepted: saveLimits.clicked()
                    }
                }
                Note {
                    text: qsTr("Vacío o 0: sin límite. El límite vale para todas las transferencias juntas y se aplica al momento, también a las que están en curso.")
                }
                Failure { objectName: "limitsError"; text: settings.limitsError }
                TonalButton {
                    id: saveLimits
                    objectName: "saveLimitsButton"
                    text: qsTr("Guardar límites")
                    iconName: "speed"
                    onClicked: settings.applyLimits(network.upload, network.download)
                }
            }
        }

        // ---- General
        Card {
            objectName: "generalSection"
            Layout.fillWidth: true
            Layout.rightMargin: 64
            ColumnLayout {
                width: parent.width
                spacing: 6
                Heading { text: qsTr("General") }
                SettingSwitch {
                    objectName: "startAtLoginSwitch"
                    text: qsTr("Iniciar Velmora Cloud al iniciar sesión en el equipo")
                    checked: settings.startAtLogin
                    onToggled: settings.startAtLogin = checked
                }
                SettingSwitch {
                    objectName: "startHiddenSwitch"
                    text: qsTr("Iniciar oculto en la bandeja del sistema")
                    enabled: settings.trayAvailable
                    checked: Session.appState.startHidden
                    onToggled: Session.appState.startHidden = checked
                }
                Note {
                    visible: !settings.trayAvailable
                    Layout.leftMargin: 8
                    text: qsTr("Este escritorio no tiene bandeja del sistema: la ventana se muestra siempre al iniciar.")
                }
                SettingSwitch {
                    objectName: "systemNotificationsSwitch"
                    text: qsTr("Mostrar notificaciones del sistema")
                    checked: Session.appState.systemNotifications
                    onToggled: Session.appState.systemNotifications = checked
                }
            }
        }

        // ---- Acerca de
        Card {
            objectName: "aboutSection"
            Layout.fillWidth: true
            Layout.rightMargin: 64
            ColumnLayout {
                width: parent.width
                spacing: 10
                Heading { text: qsTr("Acerca de") }
                Label {
                    objectName: "versionText"
                    text: qsTr("Velmora Cloud, versión %1").arg(settings.version)
                    color: Theme.text
                }
                SubHeading { text: qsTr("Componentes y sus licencias") }
                Repeater {
                    model: settings.licences
                    Label {
                        required property var modelData
                        Layout.fillWidth: true
                        text: qsTr("%1: %2").arg(modelData.name).arg(modelData.licence)
                        color: Theme.textMuted
                        font.pixelSize: 13
                    }
                }
                RowLayout {
                    Layout.topMargin: 6
                    spacing: 10
                    TonalButton {
                        objectName: "openLogButton"
                        text: qsTr("Abrir registro de actividad")
                        iconName: "description"
                        onClicked: settings.openLog()
                    }
                    TonalButton {
                        objectName: "diagnosticsButton"
                        text: qsTr("Crear archivo de diagnóstico")
                        iconName: "archive"
                        enabled: !settings.busy
                        onClicked: view.pickDiagnosticsFile(settings.diagnosticsFile())
                    }
                }
                Note {
                    text: qsTr("El archivo de diagnóstico reúne el registro de actividad, la configuración sin contraseñas ni token, un resumen del registro de sincronización (recuentos, carpeta y cursor; ningún contenido de archivo) y las versiones, para el soporte técnico.")
                }
            }
        }
        Item { Layout.preferredHeight: 24 }
    }
}
