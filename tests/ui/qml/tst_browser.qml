import QtQuick
import QtQuick.Controls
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
        verify(!H.find(row, "secondLine").truncated) // shown whole, not elided away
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

    function numbered(n) {
        const rows = []
        for (let i = 1; i <= n; ++i)
            rows.push({ id: i, name: "archivo-" + String(i).padStart(4, "0") + ".txt", size: i })
        return rows
    }
    // The ids of the rows the view last asked to be looked at first.
    function prioritisedIds() {
        return fixture.prioritised().map(uuid => Number(uuid.slice(2)))
    }

    // A big folder makes only the rows near the view, and the page hears
    // which rows are in view as the list scrolls and filters.
    function test_bigFolder_data() {
        return [ { tag: "list", listMode: true }, { tag: "grid", listMode: false } ]
    }
    function test_bigFolder(data) {
        fixture.setFolders([{ id: 3, name: "Proyectos" }])
        fixture.setFiles(numbered(2000))
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        view.controller.files.listMode = data.listMode
        waitForRendering(view)
        const list = H.find(view, "fileList")
        compare(list.count, 2000)
        verify(H.count(list, "file:") < 100, H.count(list, "file:") + " rows made")

        // At the top, under the header: the first rows, those in view first.
        tryVerify(() => prioritisedIds()[0] === 1)
        const shown = prioritisedIds()
        verify(shown.length > 5 && shown.length < 60, shown.length + " rows")

        list.positionViewAtEnd()
        tryVerify(() => prioritisedIds().indexOf(2000) >= 0 && prioritisedIds()[0] > 1980,
                  5000, "the last rows: " + prioritisedIds().slice(0, 3))
        verify(H.count(list, "file:") < 100)
        verify(H.find(view, "file:archivo-2000.txt"))

        // The filter leaves one row: that row, by its own UUID.
        view.controller.files.folderFilter = "1999"
        tryVerify(() => fixture.prioritised().join() === "u-1999")
    }

    // A view that shows the top keeps showing it when the header changes
    // height: sub-folders that arrive after the files, the other layout.
    function test_topStaysInView() {
        fixture.setFiles(numbered(200))
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        const list = H.find(view, "fileList")
        const crumbTop = () => Math.round(H.find(view, "breadcrumb").mapToItem(list, 0, 0).y)
        const atTop = crumbTop()
        verify(atTop > 0)
        fixture.setFolders([{ id: 3, name: "Proyectos" }, { id: 4, name: "Clientes" }])
        tryVerify(() => H.find(view, "folder:Clientes") !== null)
        waitForRendering(view)
        tryCompare(list, "contentY", list.originY)
        compare(crumbTop(), atTop)
        view.controller.files.listMode = false
        tryVerify(() => H.find(view, "folderCard:Clientes") !== null)
        waitForRendering(view)
        tryCompare(list, "contentY", list.originY)
        compare(crumbTop(), atTop)
    }

    // The sort menu: the order chosen is checked and the rows follow it;
    // choosing the checked order again keeps it.
    function test_sortMenu() {
        fixture.setFiles([{ id: 1, name: "f10.txt", size: 5 }, { id: 2, name: "F2.txt", size: 30 },
                          { id: 3, name: "e.txt", size: 20 }])
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        const list = H.find(view, "fileList")
        const names = () => [0, 1, 2].map(i => list.itemAtIndex(i).name).join()
        compare(names(), "f10.txt,F2.txt,e.txt")
        const menu = findChild(view, "sortMenu")
        const choose = (name) => {
            mouseClick(H.find(view, "Ordenar"))
            tryVerify(() => menu.opened)
            mouseClick(findChild(menu, name))
            tryVerify(() => !menu.visible)
        }
        verify(findChild(menu, "sort:server").checked)
        choose("sort:name")
        compare(view.controller.files.sortOrder, "name")
        tryCompare(list.itemAtIndex(0), "name", "e.txt")
        compare(names(), "e.txt,F2.txt,f10.txt")
        verify(findChild(menu, "sort:name").checked && !findChild(menu, "sort:server").checked)
        choose("sort:name")
        verify(findChild(menu, "sort:name").checked)
        compare(view.controller.files.sortOrder, "name")
        choose("sort:descending")
        verify(view.controller.files.sortDescending)
        tryCompare(list.itemAtIndex(0), "name", "f10.txt")
        compare(names(), "f10.txt,F2.txt,e.txt")
        choose("sort:size")
        tryCompare(list.itemAtIndex(0), "name", "F2.txt")
        compare(names(), "F2.txt,e.txt,f10.txt")
    }

    function test_emptyTexts() {
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        compare(H.find(view, "emptyText").text, "Esta carpeta está vacía.")
        view.controller.files.folderFilter = "abc"
        tryCompare(H.find(view, "emptyText"), "text", "Sin resultados para \"abc\".")
        fixture.setFiles([{ id: 1, name: "informe.pdf", size: 1 }])
        view.controller.files.folderFilter = "INF"
        tryVerify(() => !H.find(view, "emptyText").visible)
        view.controller.files.folderFilter = "  "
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
        view.controller.files.listMode = false
        waitForRendering(view)
        verify(H.shown(H.find(view, "filesHeading")))
        verify(!H.shown(H.find(view, "foldersHeading")))
        fixture.setFolders([{ id: 3, name: "Proyectos" }])
        tryVerify(() => H.shown(H.find(view, "foldersHeading")))
        verify(H.find(view, "folderCard:Proyectos"))
    }

    // A folder another person shares says whose it is, and "solo lectura"
    // when nothing may be added there; the user's own folders say nothing.
    function test_sharedFolders_data() {
        return [
            { tag: "list, read-only", list: true, permissions: ["VIEW", "DOWNLOAD"],
              note: "Compartida por Ana García · solo lectura" },
            { tag: "list, may upload", list: true, permissions: ["VIEW", "UPLOAD"],
              note: "Compartida por Ana García" },
            { tag: "grid, read-only", list: false, permissions: ["VIEW"],
              note: "Compartida por Ana García · solo lectura" },
            { tag: "grid, may edit", list: false, permissions: ["EDIT"],
              note: "Compartida por Ana García" },
        ]
    }
    function test_sharedFolders(data) {
        fixture.setFolders([{ id: 3, name: "Documentos" },
                            { id: 7, name: "Proyectos", owner_name: "Ana García",
                              permissions: data.permissions }])
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        view.controller.files.listMode = data.list
        waitForRendering(view)
        const note = H.find(view, "sharedNote:Proyectos")
        verify(H.shown(note))
        // A grid card has room for the owner's name; the whole note is its tooltip
        // and what a screen reader says.
        compare(note.text, data.list ? data.note : "Ana García")
        const row = H.find(view, (data.list ? "folder:" : "folderCard:") + "Proyectos")
        compare(row.Accessible.description, data.note)
        verify(!H.shown(H.find(view, "sharedNote:Documentos")))
    }

    function test_breadcrumb() {
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        compare(H.find(view, "crumbHomeLabel").font.weight, Font.DemiBold)
        verify(!H.find(view, "crumbChevron"))
    }

    function test_searchResults() {
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        view.controller.files.globalSearchText = "inf"
        tryCompare(H.find(view, "browserTitle"), "text", "Resultados de búsqueda")
        tryVerify(() => H.shown(H.find(view, "noResults")))
        compare(H.find(view, "noResults").text, "Sin resultados.")
        fixture.setSearchResults([
            { type: "folder", id: 3, name: "Informes" },
            { type: "file", id: 4, uuid: "u4", name: "informe.pdf", size: 10, mime_type: null },
        ])
        tryVerify(() => H.find(view, "folderResult:Informes") !== null)
        // No live channel for a result: its lock is never known here, so it
        // claims no state at all (neither "Disponible" nor a wait).
        const row = H.find(view, "file:informe.pdf")
        verify(row)
        verify(!H.shown(H.find(row, "badge")))
        compare(H.find(row, "secondLine").text, "10 B")
        verify(H.tips(row).indexOf("Abrir") >= 0 && H.tips(row).indexOf("Bloquear") < 0)
        // The header keeps only the connection indicator and the two buttons.
        const tips = H.tips(view)
        verify(tips.indexOf("Nueva carpeta") < 0 && tips.indexOf("Subir archivo") < 0)
        verify(tips.indexOf("Recargar") >= 0 && tips.indexOf("Reconectar") >= 0)
        view.controller.files.clearGlobalSearch()
        tryCompare(H.find(view, "browserTitle"), "text", "Archivos")
    }

    // A name too long for its row loses its middle (its start and its
    // extension stay) and shows whole in a tooltip under the pointer.
    function test_longNames_data() {
        const longName = "Informe trimestral de ventas de la delegación del norte con todas las "
                   + "cifras revisadas por el equipo de auditoría externa y aprobadas en la "
                   + "reunión del consejo del mes de marzo"
        return [ { tag: "file", name: longName + ".xlsx", item: "file:" + longName + ".xlsx", label: "fileName" },
                 { tag: "folder", name: longName, item: "folder:" + longName, label: "folderName" } ]
    }
    function test_longNames(data) {
        if (data.tag === "file")
            fixture.setFiles([{ id: 1, name: data.name, size: 10, known: true }])
        else
            fixture.setFolders([{ id: 7, name: data.name, parent_id: null }])
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        const label = H.find(H.find(view, data.item), data.label)
        verify(label.truncated)
        compare(label.elide, Text.ElideMiddle)
        verify(!label.ToolTip.visible)
        mouseMove(label, 20, label.height / 2)
        tryVerify(() => label.ToolTip.visible)
        compare(label.ToolTip.text, data.name)
        // A name that fits has no tooltip.
        fixture.setFiles([{ id: 2, name: "corto.txt", size: 1, known: true }])
        fixture.setFolders([])
        const fits = H.find(H.find(view, "file:corto.txt"), "fileName")
        tryVerify(() => fits && !fits.truncated)
        mouseMove(fits, 5, fits.height / 2)
        wait(700)
        verify(!fits.ToolTip.visible)
    }

    // The header's texts are whole: the filter's hint and the sort menu.
    function test_headerTextsFit() {
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        waitForRendering(view)
        const filter = H.find(view, "folderFilter")
        compare(filter.placeholderText, "Buscar en esta carpeta…")
        verify(filter.width >= filter.implicitWidth, filter.width + " < " + filter.implicitWidth)
        const sort = H.find(view, "Ordenar")
        mouseClick(sort)
        let menu = null
        for (let i = 0; i < sort.resources.length; ++i)
            if (sort.resources[i].objectName === "sortMenu") menu = sort.resources[i]
        tryVerify(() => menu.opened)
        for (const name of ["sort:server", "sort:name", "sort:size", "sort:descending"]) {
            const item = H.find(menu.contentItem, name)
            verify(item.width >= item.implicitWidth, name + ": " + item.width + " < " + item.implicitWidth)
        }
        compare(H.find(menu.contentItem, "sort:server").text, "Orden del servidor")
        keyClick(Qt.Key_Escape)
    }

    // Each result says which folder it is in.
    function test_searchResultPlaces() {
        const view = createTemporaryObject(homeView, test.Window.contentItem)
        view.controller.files.globalSearchText = "inf"
        fixture.setSearchResults([
            { type: "folder", id: 3, name: "Informes", place: "" },
            { type: "file", id: 4, uuid: "u4", name: "informe.pdf", size: 10, mime_type: null,
              place: "Proyectos / 2024" },
            { type: "file", id: 5, uuid: "u5", name: "informe2.pdf", size: 10, mime_type: null },
        ])
        tryVerify(() => H.find(view, "folderResult:Informes") !== null)
        compare(H.find(H.find(view, "folderResult:Informes"), "place").text, "En Inicio")
        const row = H.find(view, "file:informe.pdf")
        compare(H.find(row, "place").text, "· En Proyectos / 2024")
        verify(row.Accessible.name.endsWith(", En Proyectos / 2024"), row.Accessible.name)
        // Where the search could not tell, nothing is said.
        verify(!H.shown(H.find(H.find(view, "file:informe2.pdf"), "place")))
        view.controller.files.clearGlobalSearch()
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
