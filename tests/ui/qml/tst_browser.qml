import QtQuick
import QtTest
import Velmora
import "helpers.js" as H

// The file browser: row states, empty texts, banner, grid headings, search.
TestCase {
    id: test
    name: "Browser"
    width: 1280
    height: 800
    when: windowShown

    Component {
        id: homeView
        HomeView { width: 1280; height: 800 }
    }


    function init() {
        fixture.signIn('{"id":1,"name":"Ana","company":{"name":"Acme"}}')
        fixture.setFolders([])
        fixture.setFiles([])
        fixture.setBreadcrumb([])
        fixture.setSearchResults([])
    }

    function test_rowStates_data() {
        return [
            { tag: "free", known: true, locked: false, owned: false, by: "", badge: "Disponible",
              second: "2.0 KB", open: true, lock: "Bloquear" },
            { tag: "free, owned", known: true, locked: false, owned: true, by: "",
              badge: "Disponible", second: "2.0 KB", open: true, lock: "Dejar de editar" },
            { tag: "editing", known: true, locked: true, owned: true, by: "Ana", badge: "Editando",
              second: "2.0 KB", open: true, lock: "Dejar de editar" },
            { tag: "locked by other", known: true, locked: true, owned: false, by: "Luis",
              badge: "Bloqueado", second: "Editando: Luis", open: false, lock: "" },
            { tag: "locked, no holder", known: true, locked: true, owned: false, by: "",
              badge: "Bloqueado", second: "Editando: otro usuario", open: false, lock: "" },
            { tag: "not known yet", known: false, locked: false, owned: false, by: "",
              badge: "Comprobando…", second: "2.0 KB", open: true, lock: "" },
        ]
    }
    function test_rowStates(data) {
        fixture.setFiles([{ id: 1, name: "informe.pdf", size: 2048, locked: data.locked,
                            owned: data.owned, locked_by: data.by, known: data.known }])
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        const row = H.find(view, "file:informe.pdf")
        verify(row)
        compare(H.find(row, "badgeText").text, data.badge)
        compare(H.find(row, "secondLine").text, data.second)
        const tips = H.tips(row)
        compare(tips.indexOf("Abrir") >= 0, data.open)
        verify(tips.indexOf("Renombrar") >= 0 && tips.indexOf("Compartir") >= 0
               && tips.indexOf("Eliminar") >= 0)
        if (data.lock.length > 0)
            verify(tips.indexOf(data.lock) >= 0)
        else
            verify(tips.indexOf("Bloquear") < 0 && tips.indexOf("Dejar de editar") < 0)
    }

    // A neutral row takes its state when its lock is learnt, in place.
    function test_lockLearnt() {
        fixture.setFiles([{ id: 1, name: "informe.pdf", size: 2048, known: false }])
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        const row = H.find(view, "file:informe.pdf")
        compare(H.find(row, "badgeText").text, "Comprobando…")
        fixture.setLock(1, true, "Luis", false)
        tryCompare(H.find(row, "badgeText"), "text", "Bloqueado")
        compare(H.find(row, "secondLine").text, "Editando: Luis")
        verify(H.tips(row).indexOf("Abrir") < 0)
    }

    function test_emptyTexts() {
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        compare(H.find(view, "emptyText").text, "Esta carpeta está vacía.")
        view.controller.folderFilter = "abc"
        tryCompare(H.find(view, "emptyText"), "text", "Sin resultados para \"abc\".")
        fixture.setFiles([{ id: 1, name: "informe.pdf", size: 1 }])
        view.controller.folderFilter = "INF"
        tryVerify(() => !H.find(view, "emptyText").visible)
        view.controller.folderFilter = "  "
        verify(!H.find(view, "emptyText").visible)
        fixture.setFiles([])
        tryCompare(H.find(view, "emptyText"), "text", "Sin resultados para \"  \".")
    }

    function test_banner() {
        fixture.breakRealtime()
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        // Before the first frame nothing has been tried: the plain text, no "Conectado".
        compare(H.find(view, "bannerText").text, "Tiempo real desconectado")
        verify(!H.find(view, "connectedIndicator").visible)
        // The set-up after the first frame fails: its text follows the prefix.
        tryVerify(() => H.find(view, "bannerText").text.startsWith("Tiempo real: "), 15000)
        verify(H.find(view, "bannerText").text.length > "Tiempo real: ".length)
        verify(H.shown(H.find(view, "banner")))
    }

    function test_gridHeadings() {
        fixture.setFiles([{ id: 1, name: "a.txt", size: 1 }])
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        view.controller.listMode = false
        waitForRendering(view)
        verify(H.shown(H.find(view, "filesHeading")))
        verify(!H.shown(H.find(view, "foldersHeading")))
        fixture.setFolders([{ id: 3, name: "Proyectos" }])
        tryVerify(() => H.shown(H.find(view, "foldersHeading")))
        verify(H.find(view, "folderCard:Proyectos"))
    }

    function test_breadcrumb() {
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        compare(H.find(view, "crumbHomeLabel").font.weight, Font.DemiBold)
        verify(!H.find(view, "crumbChevron"))
    }

    function test_searchResults() {
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        view.controller.globalSearchText = "inf"
        tryCompare(H.find(view, "browserTitle"), "text", "Resultados de búsqueda")
        tryVerify(() => H.shown(H.find(view, "noResults")))
        compare(H.find(view, "noResults").text, "Sin resultados.")
        fixture.setSearchResults([
            { type: "folder", id: 3, name: "Informes" },
            { type: "file", id: 4, uuid: "u4", name: "informe.pdf", size: 10, mime_type: null },
        ])
        tryVerify(() => H.find(view, "folderResult:Informes") !== null)
        // No live channel for a result: its lock is never known here.
        const row = H.find(view, "file:informe.pdf")
        verify(row)
        compare(H.find(row, "badgeText").text, "Comprobando…")
        compare(H.find(row, "secondLine").text, "10 B")
        verify(H.tips(row).indexOf("Abrir") >= 0 && H.tips(row).indexOf("Bloquear") < 0)
        // The header keeps only the connection indicator and the two buttons.
        const tips = H.tips(view)
        verify(tips.indexOf("Nueva carpeta") < 0 && tips.indexOf("Subir archivo") < 0)
        verify(tips.indexOf("Recargar") >= 0 && tips.indexOf("Reconectar") >= 0)
        view.controller.clearGlobalSearch()
        tryCompare(H.find(view, "browserTitle"), "text", "Archivos")
    }

    function test_userRow() {
        fixture.signIn('{"id":1,"company":{"name":"Acme"}}')
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        compare(H.find(view, "avatarLetter").text, "?")
        compare(H.find(view, "userName").text, "—")
        compare(H.find(view, "companyName").text, "Acme")
    }
}
