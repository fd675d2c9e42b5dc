import QtQuick
import QtQuick.Controls
import QtTest
import Velmora
import "helpers.js" as H

// Failures in the file browser are told where they happen: the name dialog
// stays open with why under its field (a name refused here before anything
// is sent, or the server's refusal), and other actions end in a snack
// message with the reason.
TestCase {
    id: test
    name: "BrowserFailures"
    width: 1280
    height: 800
    when: windowShown

    Component {
        id: homeView
        HomeView { width: 1280; height: 800 }
    }

    function init() {
        fixture.setFiles([])
        fixture.setBreadcrumb([])
        fixture.setSearchResults([])
    }

    function scriptedView() {
        fixture.signInScripted('{"id":1,"name":"Ana","company":{"name":"Acme"}}')
        fixture.setFolders([{ id: 9, name: "Informes", parent_id: null },
                            { id: 10, name: "Actas", parent_id: null }])
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        return view
    }
    // Requests for folders since request `from`.
    function folderRequests(from) {
        let n = 0
        for (let i = from; i < fixture.requestCount(); ++i)
            if (fixture.requestPath(i).startsWith("/api/v1/folders")) ++n
        return n
    }

    function test_nameDialog_data() {
        return [
            { tag: "new folder a/b", rename: false, name: "a/b", stays: true, sent: false,
              error: "El nombre no puede contener «/» ni «\\»" },
            { tag: "new folder ..", rename: false, name: "..", stays: true, sent: false,
              error: "El nombre no puede ser «.» ni «..»" },
            { tag: "a second Informes", rename: false, name: "Informes", stays: true, sent: true,
              error: "Ya existe un elemento llamado «Informes» en esta carpeta" },
            { tag: "a new name", rename: false, name: " Presupuestos ", stays: false, sent: true,
              folders: ["Informes", "Actas", "Presupuestos"] },
            { tag: "a blank name", rename: false, name: "   ", stays: false, sent: false },
            { tag: "rename to x/y", rename: true, name: "x/y", stays: true, sent: false,
              error: "El nombre no puede contener «/» ni «\\»" },
            { tag: "rename to a taken name", rename: true, name: "Informes", stays: true,
              sent: true, error: "Ya existe un elemento llamado «Informes» en esta carpeta" },
            { tag: "rename to a free name", rename: true, name: "Actas 2024", stays: false,
              sent: true, folders: ["Informes", "Actas 2024"] },
            { tag: "rename to the same name", rename: true, name: "Actas", stays: false,
              sent: false },
        ]
    }
    function test_nameDialog(data) {
        const view = scriptedView()
        const before = fixture.requestCount()
        if (data.rename)
            mouseClick(H.find(H.find(view, "folder:Actas"), "Renombrar"))
        else
            mouseClick(H.find(view, "Nueva carpeta"))
        const dialog = findChild(view, "nameDialog")
        tryVerify(() => dialog.opened)
        const field = findChild(dialog, "nameField")
        const error = findChild(dialog, "nameError")
        field.text = data.name
        mouseClick(findChild(dialog, "nameAccept"))
        if (data.stays) {
            tryCompare(error, "text", data.error)
            verify(error.visible)
            verify(dialog.visible)
            // Typing anew clears the error; the dialog is still there to try again.
            field.forceActiveFocus()
            keyClick(Qt.Key_X)
            compare(error.text, "")
            verify(dialog.visible)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !dialog.visible)
        } else {
            tryVerify(() => !dialog.visible)
        }
        if (data.sent)
            verify(folderRequests(before) > 0)
        else
            compare(folderRequests(before), 0)
        if (data.folders)
            compare(fixture.scriptedFolders(), data.folders)
    }

    // The error of one dialog is not shown by the next.
    function test_nextDialogStartsClean() {
        const view = scriptedView()
        mouseClick(H.find(view, "Nueva carpeta"))
        const dialog = findChild(view, "nameDialog")
        tryVerify(() => dialog.opened)
        findChild(dialog, "nameField").text = "a/b"
        mouseClick(findChild(dialog, "nameAccept"))
        tryVerify(() => findChild(dialog, "nameError").visible)
        mouseClick(findChild(dialog, "nameCancel"))
        tryVerify(() => !dialog.visible)
        mouseClick(H.find(view, "Nueva carpeta"))
        tryVerify(() => dialog.opened)
        compare(findChild(dialog, "nameError").text, "")
        verify(!findChild(dialog, "nameError").visible)
    }

    function test_snackSaysWhy_data() {
        return [
            { tag: "a deletion the server refuses", act: "deleteFolder",
              text: "No se pudo eliminar la carpeta \"Informes\": No tienes permiso para borrar esta carpeta" },
            { tag: "an upload the server refuses", act: "upload",
              text: "No se pudo subir \"nota.txt\": No queda espacio en tu cuenta" },
            { tag: "a reload with no server", act: "reload",
              prefix: "No se pudo cargar la carpeta: " },
        ]
    }
    function test_snackSaysWhy(data) {
        let view
        if (data.act === "reload") {
            fixture.signIn('{"id":1,"name":"Ana","company":{"name":"Acme"}}')
            view = createTemporaryObject(homeView, test.Window.contentItem)
            waitForRendering(view)
        } else {
            view = scriptedView()
        }
        if (data.act === "deleteFolder") {
            mouseClick(H.find(H.find(view, "folder:Informes"), "Eliminar"))
            const confirm = findChild(view, "confirmDialog")
            tryVerify(() => confirm.opened)
            mouseClick(findChild(confirm, "confirmYes"))
        } else if (data.act === "upload") {
            // What the file dialog hands over once a file is chosen.
            view.controller.files.uploadPicked(fixture.writeFile("nota.txt", "orden del día"))
        } else {
            mouseClick(H.find(view, "Recargar"))
        }
        const snack = H.find(Overlay.overlay, "snackText")
        tryVerify(() => snack.text.length > 0, 10000)
        if (data.text)
            compare(snack.text, data.text)
        else
            verify(snack.text.startsWith(data.prefix) && snack.text.length > data.prefix.length,
                   snack.text)
    }
}
