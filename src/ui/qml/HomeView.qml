import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// The home page: sidebar, then the file browser or the sync panel.
Item {
    id: view
    property alias controller: home

    HomePage {
        id: home
        session: Session.appState
        syncStatus: Session.syncState
        service: Session.realtime
        syncSession: Session.syncSession
        onSnack: (text) => snacks.show(text)
    }
    Connections {
        target: home.sync
        function onFolderPickRequested() {
            const answer = Session.shell ? Session.shell.folderPickerAnswer : ""
            if (answer.toString().length > 0)
                home.sync.folderPickFinished(answer)
            else if (!view.pickerCanOpen(PickerSupport.FolderPicker))
                home.sync.folderPickFinished("")
            else
                pickers.item.openFolderPicker()
        }
    }

    // A window that starts hidden in the tray draws no frame: the sync starts all the same.
    Component.onCompleted: {
        if (Session.shell && Session.shell.startHidden && !view.Window.window.visible)
            home.firstFrameDrawn()
    }
    // Once the first frame is drawn: the engine and the realtime connection.
    Connections {
        target: view.Window.window
        enabled: !home.started
        function onFrameSwapped() { home.firstFrameDrawn() }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0
        Sidebar {
            page: home
            Layout.preferredWidth: 230
            Layout.fillHeight: true
        }
        Divider { vertical: true; Layout.fillHeight: true }
        Loader {
            id: content
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: home.page === HomePage.Files ? files
                             : home.page === HomePage.Sync ? sync : settings
        }
    }

    Component {
        id: files
        FilesView {
            page: home.files
            askRename: (current, action, isFile) => nameDialog.ask(qsTr("Renombrar"), qsTr("Nombre"), current,
                                                                    qsTr("Guardar"), action, isFile === true)
            askNewFolder: () => nameDialog.ask(qsTr("Nueva carpeta"), qsTr("Nombre de la carpeta"), "",
                                               qsTr("Crear"), (name) => home.files.createFolder(name))
            askDelete: (title, name, action) => confirm.ask(title,
                qsTr("¿Eliminar \"%1\"? Se moverá a la papelera.").arg(name), action)
            openShare: (kind, id, name) => {
                const ctl = home.files.newShareDialog(kind, id, name)
                if (ctl) share.openWith(ctl)
            }
            pickUpload: () => {
                if (view.pickerCanOpen(PickerSupport.FilePicker))
                    pickers.item.openFilePicker()
            }
        }
    }
    Component {
        id: sync
        SyncView { page: home.sync }
    }
    Component {
        id: settings
        SettingsView {
            page: home
            onMessage: (text) => snacks.show(text)
            pickCaFile: () => {
                if (view.pickerCanOpen(PickerSupport.FilePicker))
                    pickers.item.openCaFilePicker()
            }
            pickDiagnosticsFile: (file) => {
                if (view.pickerCanOpen(PickerSupport.FilePicker))
                    pickers.item.openSavePicker(file)
            }
        }
    }

    // The settings page's controller while that page is shown.
    function settingsPage() {
        const shown = content.item
        return shown && shown.controller && shown.controller.objectName === "settingsPage"
               ? shown.controller : null
    }

    // A picker that cannot open says why in a snack message (never a crash).
    function pickerCanOpen(kind) {
        const problem = PickerSupport.problem(kind)
        if (problem.length === 0 && pickers.item)
            return true
        snacks.show(problem.length > 0 ? problem
                                       : qsTr("No se puede abrir el selector: sus componentes de Qt no se pudieron cargar."))
        return false
    }
    Loader {
        id: pickers
        source: "SystemPickers.qml"
    }
    Connections {
        target: pickers.item
        function onFolderPicked(folder) { home.sync.folderPickFinished(folder) }
        function onFilePicked(file) { home.files.uploadPicked(file) }
        function onCaFilePicked(file) { view.settingsPage().chooseCaFile(file) }
        function onSavePicked(file) { view.settingsPage().createDiagnostics(file) }
    }
    ConfirmDialog { id: confirm; objectName: "confirmDialog" }
    MassDeletionDialog { objectName: "massDeletionDialog"; page: home.sync }
    DeletionHereDialog { objectName: "deletionHereDialog"; page: home.sync }
    ServerWentBackDialog { objectName: "serverWentBackDialog"; page: home.sync }
    NameDialog { id: nameDialog; objectName: "nameDialog"; page: home.files }
    ShareDialogView {
        id: share
        objectName: "shareDialog"
        onMessage: (text) => snacks.show(text)
    }
    SnackBar {
        id: snacks
        parent: Overlay.overlay
    }
}
