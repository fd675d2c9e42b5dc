import QtQuick
import QtQuick.Controls
import QtTest
import Velmora
import "helpers.js" as H

// The window without a mouse: the Tab order, Enter and Space on the custom
// controls, dialogs that take the keyboard and let go on Escape, and what a
// screen reader hears of a row.
TestCase {
    id: test
    name: "Keyboard"
    width: 1280
    height: 800
    when: windowShown

    Component {
        id: loginView
        LoginView { width: 1280; height: 800 }
    }
    Component {
        id: homeView
        HomeView { width: 1280; height: 800 }
    }
    Component {
        id: dialogs
        Item {
            width: 1280; height: 800
            property alias name: name
            property alias confirm: confirm
            NameDialog { id: name; parent: test.Window.contentItem }
            ConfirmDialog { id: confirm; parent: test.Window.contentItem }
        }
    }

    // A dialog of a view by its objectName (popups are not visual children).
    function popupOf(view, name) {
        for (let i = 0; i < view.resources.length; ++i)
            if (view.resources[i].objectName === name) return view.resources[i]
        return null
    }
    function focusedName(view) {
        const item = view.Window.activeFocusItem
        return item ? item.objectName : "(none)"
    }
    // The objectNames Tab visits from the focused item on.
    function tabs(view, n) {
        const seen = []
        for (let i = 0; i < n; ++i) {
            keyClick(Qt.Key_Tab)
            seen.push(focusedName(view))
        }
        return seen
    }

    function init() {
        fixture.signOut()
        fixture.setFolders([])
        fixture.setFiles([])
        fixture.setBreadcrumb([])
        fixture.setSearchResults([])
    }

    function test_loginTabOrder() {
        const view = createTemporaryObject(loginView, test.Window.contentItem)
        waitForRendering(view)
        H.find(view, "emailInput").forceActiveFocus()
        compare(tabs(view, 4), ["passwordInput", "Mostrar contraseña", "serverToggle", "submit"])
        // The server field, once shown, comes after its toggle.
        H.find(view, "serverToggle").forceActiveFocus()
        keyClick(Qt.Key_Space)
        tryVerify(() => H.find(view, "server").visible)
        compare(tabs(view, 2), ["serverInput", "submit"])
        // Enter in a field signs in (here: the checks of an empty form).
        H.find(view, "emailInput").forceActiveFocus()
        keyClick(Qt.Key_Return)
        tryCompare(H.find(view, "emailMessage"), "text", "Correo inválido")
    }

    function test_homeTabOrder() {
        fixture.signIn('{"id":1,"name":"Ana","company":{"name":"Acme"}}')
        fixture.setFolders([{ id: 7, name: "Ventas", parent_id: null }])
        fixture.setFiles([{ id: 1, name: "plan.md", size: 2048, known: true }])
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        H.find(view, "globalSearch").forceActiveFocus()
        // The sidebar top to bottom, then the page: its notice, its header
        // left to right, the breadcrumb, the folder row and its buttons, the
        // file row.
        compare(tabs(view, 18), [
            "nav0", "nav1", "nav2", "Cerrar sesión",
            "configure", "Nueva carpeta", "Subir archivo", "folderFilter", "Ordenar",
            "Vista de cuadrícula", "Recargar", "Reconectar",
            "crumbHome", "folder:Ventas", "Renombrar", "Compartir", "Eliminar", "file:plan.md"])
        // Where the keyboard is shows.
        const row = H.find(view, "file:plan.md")
        verify(H.find(row, "focusRing").visible)
        keyClick(Qt.Key_Tab)
        verify(!H.find(row, "focusRing").visible)
        // A button outlines keyboard and screen-reader focus, not a click's.
        const button = H.find(view, "Nueva carpeta")
        button.forceActiveFocus(Qt.TabFocusReason)
        verify(H.find(button, "focusRing").visible)
        row.forceActiveFocus()
        button.forceActiveFocus(Qt.MouseFocusReason)
        verify(!H.find(button, "focusRing").visible)
        row.forceActiveFocus()
        button.forceActiveFocus(Qt.OtherFocusReason)
        verify(H.find(button, "focusRing").visible)
    }

    function test_navItemKeys_data() {
        return [ { tag: "Enter", key: Qt.Key_Return }, { tag: "Space", key: Qt.Key_Space } ]
    }
    function test_navItemKeys(data) {
        fixture.signIn('{"id":1,"name":"Ana","company":{"name":"Acme"}}')
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        compare(view.controller.page, HomePage.Files)
        H.find(view, "nav1").forceActiveFocus()
        keyClick(data.key)
        compare(view.controller.page, HomePage.Sync)
        verify(H.find(view, "statusCard"))
        H.find(view, "nav0").forceActiveFocus()
        keyClick(data.key)
        compare(view.controller.page, HomePage.Files)
    }

    // Opening a folder from the keyboard, in both layouts.
    function test_folderKeys_data() {
        return [ { tag: "list", list: true, item: "folder:Ventas" },
                 { tag: "grid", list: false, item: "folderCard:Ventas" } ]
    }
    function test_folderKeys(data) {
        fixture.signIn('{"id":1,"name":"Ana","company":{"name":"Acme"}}')
        fixture.setFolders([{ id: 7, name: "Ventas", parent_id: null }])
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        if (view.controller.files.listMode !== data.list) view.controller.files.toggleListMode()
        waitForRendering(view)
        const folder = H.find(view, data.item)
        compare(folder.Accessible.name, "Carpeta Ventas")
        folder.forceActiveFocus()
        keyClick(Qt.Key_Return)
        tryCompare(Session.realtime, "currentFolderId", 7)
    }

    // A dialog takes the keyboard as it opens (its first field, or the answer
    // that loses nothing) and Escape closes it without doing anything.
    function test_dialogEscape_data() {
        return [ { tag: "name", dialog: "name", focused: "nameField" },
                 { tag: "confirm", dialog: "confirm", focused: "confirmCancel" } ]
    }
    function test_dialogEscape(data) {
        const host = createTemporaryObject(dialogs, test.Window.contentItem)
        let done = false
        if (data.dialog === "name")
            host.name.ask("Nueva carpeta", "Nombre de la carpeta", "", "Crear", () => { done = true })
        else
            host.confirm.ask("Eliminar archivo", "¿Eliminar \"a\"?", () => { done = true })
        const dialog = host[data.dialog]
        tryVerify(() => dialog.opened)
        tryCompare(test, "focusedNow", data.focused, 5000, "", host)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
        verify(!done)
    }
    property string focusedNow: Window.activeFocusItem ? Window.activeFocusItem.objectName : ""

    // Enter in the name field is the accept button. What is typed replaces
    // the selection: a file's name without its extension, anything else whole.
    function test_nameDialogEnter_data() {
        return [
            { tag: "new folder", initial: "", keep: false, typed: "Informes", result: "Informes" },
            { tag: "file", initial: "informe final.pdf", keep: true, typed: "resumen",
              result: "resumen.pdf" },
            { tag: "two extensions", initial: "copia.tar.gz", keep: true, typed: "x", result: "x.gz" },
            { tag: "name that starts with its dot", initial: ".env", keep: true, typed: "x",
              result: "x" },
            { tag: "file without extension", initial: "LEEME", keep: true, typed: "x", result: "x" },
            { tag: "folder with a dot", initial: "v1.2", keep: false, typed: "x", result: "x" },
        ]
    }
    function test_nameDialogEnter(data) {
        const host = createTemporaryObject(dialogs, test.Window.contentItem)
        let named = null
        host.name.ask("Renombrar", "Nombre", data.initial, "Guardar", (n) => { named = n }, data.keep)
        tryVerify(() => host.name.opened)
        tryCompare(test, "focusedNow", "nameField", 5000, "", host)
        for (const ch of data.typed)
            keyClick(ch)
        keyClick(Qt.Key_Return)
        tryVerify(() => !host.name.visible)
        compare(named, data.result)
    }

    // A file row's "Renombrar" keeps the extension out of the selection; a
    // folder row's selects the whole name.
    function test_renameFromTheRow() {
        fixture.signIn('{"id":1,"name":"Ana","company":{"name":"Acme"}}')
        fixture.setFolders([{ id: 7, name: "v1.2", parent_id: null }])
        fixture.setFiles([{ id: 1, name: "plan anual.md", size: 10, known: true }])
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        const dialog = popupOf(view, "nameDialog")
        const field = () => H.find(dialog.contentItem, "nameField")
        mouseClick(H.find(H.find(view, "file:plan anual.md"), "Renombrar"))
        tryVerify(() => dialog.opened)
        compare(field().selectedText, "plan anual")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
        mouseClick(H.find(H.find(view, "folder:v1.2"), "Renombrar"))
        tryVerify(() => dialog.opened)
        compare(field().selectedText, "v1.2")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
    }

    // Alt+Left and Backspace go up a folder; Backspace in a text field is
    // the field's, and a dialog over the browser holds both back.
    function test_upAFolder_data() {
        return [ { tag: "Alt+Left", key: Qt.Key_Left, modifiers: Qt.AltModifier },
                 { tag: "Backspace", key: Qt.Key_Backspace, modifiers: Qt.NoModifier } ]
    }
    function test_upAFolder(data) {
        fixture.signIn('{"id":1,"name":"Ana","company":{"name":"Acme"}}')
        fixture.setFiles([{ id: 1, name: "plan.md", size: 10, known: true }])
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        view.controller.files.openFolder(8)
        tryCompare(Session.realtime, "currentFolderId", 8)
        fixture.setBreadcrumb([{ id: 3, name: "Proyectos" }, { id: 8, name: "2024" }])
        H.find(view, "file:plan.md").forceActiveFocus()
        keyClick(data.key, data.modifiers)
        tryCompare(Session.realtime, "currentFolderId", 3)

        const filter = H.find(view, "folderFilter")
        filter.forceActiveFocus()
        keyClick("a")
        keyClick("b")
        keyClick(Qt.Key_Backspace)
        compare(filter.text, "a")
        compare(Session.realtime.currentFolderId, 3)
        filter.text = ""
        view.controller.files.folderFilter = ""

        const dialog = popupOf(view, "nameDialog")
        dialog.ask("Nueva carpeta", "Nombre de la carpeta", "", "Crear", () => {}, false)
        tryVerify(() => dialog.opened)
        keyClick(data.key, data.modifiers)
        compare(Session.realtime.currentFolderId, 3)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)

        H.find(view, "file:plan.md").forceActiveFocus()
        keyClick(data.key, data.modifiers) // 3 is the top of the breadcrumb
        tryCompare(Session.realtime, "currentFolderId", undefined)
    }

    // What a screen reader hears of a row, in every lock state.
    function test_rowAccessibleName_data() {
        return [
            { tag: "free", known: true, locked: false, owned: false, by: "",
              name: "plan.md, 12.0 KB, Disponible" },
            { tag: "editing", known: true, locked: true, owned: true, by: "Ana",
              name: "plan.md, 12.0 KB, Editando" },
            { tag: "locked by other", known: true, locked: true, owned: false, by: "Marta Ruiz",
              name: "plan.md, 12.0 KB, Bloqueado por Marta Ruiz" },
            { tag: "not known yet", known: false, locked: false, owned: false, by: "",
              name: "plan.md, 12.0 KB, Comprobando…" },
        ]
    }
    function test_rowAccessibleName(data) {
        fixture.signIn('{"id":1,"name":"Ana","company":{"name":"Acme"}}')
        fixture.setFiles([{ id: 1, name: "plan.md", size: 12288, locked: data.locked,
                            owned: data.owned, locked_by: data.by, known: data.known }])
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        const row = H.find(view, "file:plan.md")
        compare(row.Accessible.role, Accessible.ListItem)
        compare(row.Accessible.name, data.name)
        compare(H.find(view, "fileList").Accessible.name, "Archivos")
    }

    // A row follows its lock as it is learnt.
    function test_rowNameFollowsLock() {
        fixture.signIn('{"id":1,"name":"Ana","company":{"name":"Acme"}}')
        fixture.setFiles([{ id: 1, name: "plan.md", size: 12288, known: false }])
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        const row = H.find(view, "file:plan.md")
        fixture.setLock(1, true, "Marta Ruiz", false)
        tryCompare(row.Accessible, "name", "plan.md, 12.0 KB, Bloqueado por Marta Ruiz")
    }

    function test_snackIsAnAlert() {
        fixture.signIn('{"id":1,"name":"Ana","company":{"name":"Acme"}}')
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        view.controller.snack("Carpeta creada")
        const snack = H.find(Overlay.overlay, "snack")
        tryVerify(() => snack.visible)
        compare(snack.Accessible.role, Accessible.AlertMessage)
        compare(snack.Accessible.name, "Carpeta creada")
    }
}
