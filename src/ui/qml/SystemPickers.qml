import QtQuick
import QtQuick.Dialogs

// The system's file and folder pickers, in a file of their own: the home page
// loads it with a Loader, so a system without the dialogs module still shows
// the page (and says why a picker cannot open).
Item {
    id: pickers
    signal folderPicked(url folder)
    signal filePicked(url file)
    signal caFilePicked(url file)
    signal savePicked(url file)

    function openFolderPicker() { folderDialog.open() }
    function openFilePicker() { fileDialog.open() }
    function openCaFilePicker() { caDialog.open() }
    // `file`: the file offered.
    function openSavePicker(file) {
        saveDialog.selectedFile = file
        saveDialog.open()
    }

    FolderDialog {
        id: folderDialog
        onAccepted: pickers.folderPicked(selectedFolder)
        onRejected: pickers.folderPicked("")
    }
    FileDialog {
        id: fileDialog
        fileMode: FileDialog.OpenFile
        onAccepted: pickers.filePicked(selectedFile)
    }
    FileDialog {
        id: caDialog
        fileMode: FileDialog.OpenFile
        nameFilters: [qsTr("Certificados (*.pem *.crt *.cer)"), qsTr("Todos los archivos (*)")]
        onAccepted: pickers.caFilePicked(selectedFile)
    }
    FileDialog {
        id: saveDialog
        fileMode: FileDialog.SaveFile
        // Qt's own picker says "Abrir" in every mode unless told otherwise.
        acceptLabel: qsTr("Guardar")
        defaultSuffix: "zip"
        nameFilters: [qsTr("Archivos ZIP (*.zip)")]
        onAccepted: pickers.savePicked(selectedFile)
    }
}
