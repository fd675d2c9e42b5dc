import QtQuick
import QtTest
import Velmora
import "helpers.js" as H

// The sync page's conflicts card and its "Abrir carpeta" button.
TestCase {
    id: test
    name: "SyncCards"
    width: 1000
    height: 700
    when: windowShown

    // A sync folder page on scripted copies that records the choices made.
    Component {
        id: folderStub
        QtObject {
            property var rows: []
            property int count: rows.length
            property string heading: count === 1 ? "1 conflicto" : count + " conflictos"
            property string working: ""
            property var said: []
            function openBoth(copy) { said = said.concat(["openBoth " + copy]) }
            function keepServerVersion(copy) { said = said.concat(["server " + copy]) }
            function keepMyVersion(copy) { said = said.concat(["mine " + copy]) }
        }
    }
    Component {
        id: conflictsCard
        ConflictsCard { width: 800 }
    }

    readonly property var twoCopies: [
        { original: "Ventas/Informe.docx", copy: "Ventas/Informe (conflicted copy).docx" },
        { original: "plan.txt", copy: "plan (conflicted copy 2).txt" },
    ]

    function test_conflictsCardOnlyWithConflicts() {
        const folder = createTemporaryObject(folderStub, test)
        const card = createTemporaryObject(conflictsCard, test.Window.contentItem, { folder: folder })
        verify(!card.visible)
        folder.rows = [twoCopies[0]]
        tryVerify(() => card.visible)
        compare(H.find(card, "conflictsHeading").text, "1 conflicto")
        folder.rows = twoCopies
        tryCompare(H.find(card, "conflictsHeading"), "text", "2 conflictos")
        folder.rows = []
        tryVerify(() => !card.visible)
    }

    function test_conflictRow_data() {
        return [
            { tag: "first", row: 0 },
            { tag: "second", row: 1 },
        ]
    }
    function test_conflictRow(data) {
        const folder = createTemporaryObject(folderStub, test, { rows: twoCopies })
        const card = createTemporaryObject(conflictsCard, test.Window.contentItem, { folder: folder })
        waitForRendering(card)
        const row = H.find(card, "conflictRow" + data.row)
        const c = twoCopies[data.row]
        compare(row.Accessible.role, Accessible.ListItem)
        compare(row.Accessible.name, "Conflicto: " + c.original + " — " + c.copy)
        compare(H.find(row, "conflictOriginal").text, c.original)
        compare(H.find(row, "conflictCopy").text, c.copy)
        const buttons = [["openBothButton", "Abrir ambos", "openBoth"],
                         ["keepServerButton", "Conservar la versión del servidor", "server"]]
        let want = []
        for (const [name, text, said] of buttons) {
            const button = H.find(row, name)
            compare(button.text, text)
            mouseClick(button)
            want.push(said + " " + c.copy)
            compare(folder.said, want)
        }
        compare(H.find(row, "keepMineButton").text, "Conservar mi versión")
    }

    // "Conservar mi versión" writes over the other device's edit: it asks
    // first, naming what goes, and only "Conservar mi versión" in the
    // question does it; "Cancelar", Escape or Space on the first-focused
    // (safe) button keep both.
    function test_keepMineAsksFirst_data() {
        return [
            { tag: "cancel", answer: "confirmCancel", said: [] },
            { tag: "escape", answer: "escape", said: [] },
            { tag: "space on the focused button", answer: "space", said: [] },
            { tag: "confirm", answer: "confirmYes", said: ["mine Ventas/Informe (conflicted copy).docx"] },
        ]
    }
    function test_keepMineAsksFirst(data) {
        const folder = createTemporaryObject(folderStub, test, { rows: twoCopies })
        const card = createTemporaryObject(conflictsCard, test.Window.contentItem, { folder: folder })
        waitForRendering(card)
        mouseClick(H.find(H.find(card, "conflictRow0"), "keepMineButton"))
        const dialog = card.keepMineDialog
        tryVerify(() => dialog.opened)
        compare(folder.said, [])
        compare(dialog.title, "¿Conservar tu versión?")
        const message = H.find(dialog.contentItem, "confirmMessage").text
        verify(message.indexOf("Ventas/Informe (conflicted copy).docx") >= 0, message)
        verify(message.indexOf("Se perderán los cambios que se hicieron en «Ventas/Informe.docx» desde otro equipo") >= 0, message)
        compare(H.find(dialog.footer, "confirmYes").text, "Conservar mi versión")
        if (data.answer === "escape")
            keyClick(Qt.Key_Escape)
        else if (data.answer === "space")
            keyClick(Qt.Key_Space)
        else
            mouseClick(H.find(dialog.footer, data.answer))
        tryVerify(() => !dialog.visible)
        compare(folder.said, data.said)
    }

    // While one answer is carried out the others wait; opening does not.
    function test_answersWaitForTheOneUnderWay() {
        const folder = createTemporaryObject(folderStub, test, { rows: twoCopies })
        const card = createTemporaryObject(conflictsCard, test.Window.contentItem, { folder: folder })
        folder.working = twoCopies[0].copy
        const row = H.find(card, "conflictRow1")
        verify(!H.find(row, "keepMineButton").enabled)
        verify(!H.find(row, "keepServerButton").enabled)
        verify(H.find(row, "openBothButton").enabled)
        folder.working = ""
        verify(H.find(row, "keepMineButton").enabled)
    }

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

    function test_openFolderButtonNeedsAFolder() {
        fixture.setRootFolder("")
        const view = createTemporaryObject(panel, test.Window.contentItem)
        waitForRendering(view)
        const button = H.find(view, "openFolderButton")
        compare(button.text, "Abrir carpeta")
        verify(!button.enabled)
        fixture.setRootFolder("/home/ana/Velmora")
        tryVerify(() => button.enabled)
        // No conflicts in a folder the page has no engine for.
        verify(!H.find(view, "conflictsCard").visible)
        // The other view tests start without a folder.
        fixture.setRootFolder("")
    }
}
