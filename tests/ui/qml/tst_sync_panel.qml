import QtQuick
import QtTest
import Velmora
import "helpers.js" as H

// The status card and the folder card for each status.
TestCase {
    id: test
    name: "SyncPanel"
    width: 1000
    height: 700
    when: windowShown

    Component {
        id: panel
        SyncView {
            width: 900
            height: 650
            page: SyncPage {
                session: Session.appState
                syncStatus: Session.syncState
                syncSession: Session.syncSession
            }
        }
    }


    function init() {
        fixture.signIn('{"id":1,"name":"Ana","company":{"name":"Acme"}}')
    }

    // The card of a page with no engine: a folder that is not synced now
    // offers to try again (or to resume), and before any folder is chosen
    // there is no status, only the invitation to choose one.
    function test_status_data() {
        return [
            { tag: "no folder", folder: "", status: "disconnected", title: "Elige una carpeta para sincronizar",
              message: "Elige abajo la carpeta", buttons: [] },
            { tag: "no folder, error left", folder: "", status: "error", title: "Elige una carpeta para sincronizar",
              message: "Elige abajo la carpeta", buttons: [] },
            { tag: "paused", folder: "/home/ana/Velmora", status: "paused", title: "Pausado", message: "",
              buttons: ["Reanudar"] },
            { tag: "error", folder: "/home/ana/Velmora", status: "error", title: "Error", message: "Sin conexión",
              buttons: ["Reintentar"] },
            { tag: "disconnected", folder: "/home/ana/Velmora", status: "disconnected", title: "Desconectado",
              message: "", buttons: ["Reintentar"] },
        ]
    }
    function test_status(data) {
        fixture.setRootFolder(data.folder)
        fixture.setStatus(data.status, data.status === "error" ? "Sin conexión" : "", 0)
        const view = createTemporaryObject(panel, test.Window.contentItem)
        verify(view)
        waitForRendering(view)
        compare(H.find(view, "statusTitle").text, data.title)
        const message = H.find(view, "statusMessage")
        compare(message.visible, data.message.length > 0)
        if (data.message.length > 0)
            verify(message.text.indexOf(data.message) >= 0, message.text)
        compare(view.page.statusButtons.map(b => b.text), data.buttons)
        for (const b of view.page.statusButtons)
            verify(H.shown(H.find(view, "statusButton_" + b.action)))
        fixture.setRootFolder("")
    }

    function test_pendingLine() {
        fixture.setStatus("syncing", "", 0)
        const view = createTemporaryObject(panel, test.Window.contentItem)
        waitForRendering(view)
        verify(!H.find(view, "pendingLine").visible)
        fixture.setStatus("syncing", "", 1)
        tryVerify(() => H.find(view, "pendingLine").visible)
        compare(H.find(view, "pendingLine").text, "1 operación pendiente")
        fixture.setStatus("syncing", "", 2)
        tryCompare(H.find(view, "pendingLine"), "text", "2 operaciones pendientes")
        fixture.setStatus("syncing", "", 0)
    }

    function test_folderCard() {
        fixture.setStatus("disconnected", "", 0)
        const view = createTemporaryObject(panel, test.Window.contentItem)
        waitForRendering(view)
        compare(H.find(view, "rootFolder").text, "No se ha seleccionado una carpeta")
        compare(H.find(view, "folderButton").text, "Seleccionar carpeta")
        fixture.setRootFolder("/home/ana/Velmora")
        tryCompare(H.find(view, "rootFolder"), "text", "/home/ana/Velmora")
        compare(H.find(view, "folderButton").text, "Cambiar carpeta")
    }

    // Held-back deletions: the dialog opens with the count, and each button
    // gives the user's word to the page.
    Component {
        id: massDeletion
        Item {
            width: 900
            height: 650
            property alias dialog: dialog
            property alias page: page
            QtObject {
                id: page
                property int pendingMassDeletion: 0
                property string said: ""
                function confirmMassDeletion() { said = "confirm"; pendingMassDeletion = 0 }
                function restoreMassDeletion() { said = "restore"; pendingMassDeletion = 0 }
            }
            MassDeletionDialog { id: dialog; page: page }
        }
    }

    Component {
        id: deletionHere
        Item {
            width: 900
            height: 650
            property alias dialog: dialog
            property alias page: page
            QtObject {
                id: page
                property int pendingDeletionHere: 0
                property string said: ""
                function confirmDeletionHere() { said = "confirm"; pendingDeletionHere = 0 }
                function keepFilesHere() { said = "keep"; pendingDeletionHere = 0 }
            }
            DeletionHereDialog { id: dialog; page: page }
        }
    }

    function test_deletionHereDialog_data() {
        return [
            { tag: "delete here", button: "deletionHereConfirm", said: "confirm" },
            { tag: "keep the files", button: "deletionHereKeep", said: "keep" },
        ]
    }
    function test_deletionHereDialog(data) {
        const holder = createTemporaryObject(deletionHere, test.Window.contentItem)
        verify(!holder.dialog.opened)
        holder.page.pendingDeletionHere = 30
        tryVerify(() => holder.dialog.opened)
        compare(holder.dialog.title, "¿Eliminar 30 archivos de este equipo?")
        verify(H.find(holder.dialog.contentItem, "deletionHereMessage").text.indexOf("30 archivos") >= 0)
        const button = H.find(holder.dialog.footer, data.button)
        verify(button)
        mouseClick(button)
        compare(holder.page.said, data.said)
        tryVerify(() => !holder.dialog.visible)
    }

    Component {
        id: wentBack
        Item {
            width: 900
            height: 650
            property alias dialog: dialog
            property alias page: page
            QtObject {
                id: page
                property bool serverWentBack: false
                property string said: ""
                function acceptServerState() { said = "join"; serverWentBack = false }
            }
            ServerWentBackDialog { id: dialog; page: page }
        }
    }

    function test_serverWentBackDialog_data() {
        return [
            { tag: "join with the server", button: "serverWentBackJoin", said: "join" },
            { tag: "not now", button: "serverWentBackWait", said: "" },
        ]
    }
    function test_serverWentBackDialog(data) {
        const holder = createTemporaryObject(wentBack, test.Window.contentItem)
        verify(!holder.dialog.opened)
        holder.page.serverWentBack = true
        tryVerify(() => holder.dialog.opened)
        compare(holder.dialog.title, "El servidor ha vuelto atrás")
        verify(H.find(holder.dialog.contentItem, "serverWentBackMessage").text.indexOf("No se borró nada") >= 0)
        const button = H.find(holder.dialog.footer, data.button)
        verify(button)
        mouseClick(button)
        compare(holder.page.said, data.said)
        tryVerify(() => !holder.dialog.visible)
    }

    function test_massDeletionDialog_data() {
        return [
            { tag: "delete on the server", button: "massDeletionConfirm", said: "confirm" },
            { tag: "restore the files", button: "massDeletionRestore", said: "restore" },
        ]
    }
    function test_massDeletionDialog(data) {
        const holder = createTemporaryObject(massDeletion, test.Window.contentItem)
        verify(!holder.dialog.opened)
        holder.page.pendingMassDeletion = 7
        tryVerify(() => holder.dialog.opened)
        compare(holder.dialog.title, "¿Eliminar 7 archivos del servidor?")
        verify(H.find(holder.dialog.contentItem, "massDeletionMessage").text.indexOf("7 archivos") >= 0)
        const button = H.find(holder.dialog.footer, data.button)
        verify(button)
        mouseClick(button)
        compare(holder.page.said, data.said)
        tryVerify(() => !holder.dialog.visible)
    }
}
