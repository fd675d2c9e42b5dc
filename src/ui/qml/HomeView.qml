import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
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
            else
                folderDialog.open()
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
            askRename: (current, action) => nameDialog.ask(qsTr("Renombrar"), qsTr("Nombre"), current,
                                                            qsTr("Guardar"), action)
            askNewFolder: () => nameDialog.ask(qsTr("Nueva carpeta"), qsTr("Nombre de la carpeta"), "",
                                               qsTr("Crear"), (name) => home.createFolder(name))
            askDelete: (title, name, action) => confirm.ask(title,
                qsTr("¿Eliminar \"%1\"? Se moverá a la papelera.").arg(name), action)
            openShare: (kind, id, name) => {
                const ctl = home.newShareDialog(kind, id, name)
                if (ctl) share.openWith(ctl)
            }
            pickUpload: () => fileDialog.open()
        }
    }
    Component {
        id: sync
        SyncView { page: home }
    }

    FolderDialog {
        id: folderDialog
        onAccepted: home.folderPickFinished(selectedFolder)
        onRejected: home.folderPickFinished("")
    }
    FileDialog {
        id: fileDialog
        fileMode: FileDialog.OpenFile
        onAccepted: home.uploadPicked(selectedFile)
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
