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
        onSnack: (text) => snacks.show(text)
        onFolderPickRequested: {
            const answer = Session.shell ? Session.shell.folderPickerAnswer : ""
            if (answer.toString().length > 0)
                home.folderPickFinished(answer)
            else if (!view.pickerCanOpen(PickerSupport.FolderPicker))
                home.folderPickFinished("")
            else
                pickers.item.openFolderPicker()
        }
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
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: home.navIndex === 0 ? files : sync
        }
    }

    Component {
        id: files
        FilesView {
            page: home
            askRename: (current, action, isFile) => nameDialog.ask(qsTr("Renombrar"), qsTr("Nombre"), current,
                                                                    qsTr("Guardar"), action, isFile === true)
            askNewFolder: () => nameDialog.ask(qsTr("Nueva carpeta"), qsTr("Nombre de la carpeta"), "",
                                               qsTr("Crear"), (name) => home.createFolder(name))
            askDelete: (title, name, action) => confirm.ask(title,
                qsTr("¿Eliminar \"%1\"? Se moverá a la papelera.").arg(name), action)
            openShare: (kind, id, name) => {
                const ctl = home.newShareDialog(kind, id, name)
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
        SyncView { page: home }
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
        function onFolderPicked(folder) { home.folderPickFinished(folder) }
        function onFilePicked(file) { home.uploadPicked(file) }
    }
    ConfirmDialog { id: confirm; objectName: "confirmDialog" }
    MassDeletionDialog { objectName: "massDeletionDialog"; page: home }
    DeletionHereDialog { objectName: "deletionHereDialog"; page: home }
    ServerWentBackDialog { objectName: "serverWentBackDialog"; page: home }
    NameDialog { id: nameDialog; objectName: "nameDialog"; page: home }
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
