import QtQuick
import QtTest
import Velmora
import "helpers.js" as H

// The activity card of the sync page: its rows, their names and buttons.
TestCase {
    id: test
    name: "Activity"
    width: 1000
    height: 900
    when: windowShown

    Component {
        id: panel
        SyncView {
            width: 900
            height: 850
            page: SyncPage {
                session: Session.appState
                syncStatus: Session.syncState
                syncSession: Session.syncSession
            }
        }
    }

    function init() {
        fixture.signIn('{"id":1,"name":"Ana","company":{"name":"Acme"}}')
        fixture.setStatus("synced", "", 0)
    }

    // The other views' tests start without a sync folder.
    function cleanup() {
        fixture.setRootFolder("")
    }

    function shownView() {
        const view = createTemporaryObject(panel, test.Window.contentItem)
        fixture.freshActivity()
        waitForRendering(view)
        return view
    }

    // The delegates of the list, top first.
    function rows(list) {
        const out = []
        for (let i = 0; i < list.count; ++i) {
            const item = list.itemAtIndex(i)
            if (item) out.push(item)
        }
        return out
    }

    function test_emptyList() {
        const view = shownView()
        verify(H.shown(H.find(view, "activityEmpty")))
        compare(H.find(view, "activityEmpty").text, "Sin actividad reciente")
        verify(!H.find(view, "activityList").visible)
    }

    function test_rowsNewestFirstWithTheirNames() {
        const root = fixture.makeLocalFile("Carpeta/a.txt")
        fixture.setRootFolder(root)
        const view = shownView()
        fixture.addActivity("deleted_on_server", "Ventas/plan.txt", "", false, 0)
        fixture.addActivity("moved", "nuevo.txt", "viejo.txt", true, 3)
        fixture.addActivity("conflict_copy", "Informe (conflicted copy).docx", "", true, 0)
        fixture.addActivity("failed", "roto.txt", "disco lleno", true, 0)
        fixture.addActivity("uploaded", "Carpeta/a.txt", "", true, 0)
        const list = H.find(view, "activityList")
        compare(list.Accessible.name, "Actividad reciente")
        tryCompare(list, "count", 5)
        waitForRendering(view)
        verify(!H.find(view, "activityEmpty").visible)
        const r = rows(list)
        compare(r.length, 5)
        compare(r.map(x => x.Accessible.name), [
            "Subido: Carpeta/a.txt",
            "Error: roto.txt — disco lleno",
            "Copia en conflicto: Informe (conflicted copy).docx",
            "Movido: nuevo.txt",
            "Borrado en el servidor: Ventas/plan.txt"])
        for (const row of r)
            compare(row.Accessible.role, Accessible.ListItem)
        compare(H.find(r[1], "activityReason").text, "disco lleno")
        verify(!H.find(r[0], "activityReason").visible)
        // Today the hour, before that the day too.
        verify(/^\d\d:\d\d$/.test(H.find(r[0], "activityTime").text), H.find(r[0], "activityTime").text)
        verify(/^\d\d\/\d\d \d\d:\d\d$/.test(H.find(r[3], "activityTime").text),
               H.find(r[3], "activityTime").text)
        // "Abrir" only for a file that is there; "Mostrar en carpeta" for local entries.
        const buttons = (row) => [H.find(row, "activityOpen").visible,
                                  H.find(row, "activityShowFolder").visible]
        compare(buttons(r[0]), [true, true])
        compare(buttons(r[1]), [false, true])
        compare(buttons(r[4]), [false, false])
        compare(H.find(r[0], "activityOpen").text, "Abrir")
        compare(H.find(r[0], "activityShowFolder").text, "Mostrar en carpeta")
    }

    // The times are readable on their card, and a long activity is part of
    // the page: the page scrolls, the list does not scroll inside it.
    function test_timesAndOneScroll() {
        const view = shownView()
        for (let i = 0; i < 30; ++i)
            fixture.addActivity("downloaded", "archivo-" + i + ".txt", "", false, 0)
        const list = H.find(view, "activityList")
        tryCompare(list, "count", 30)
        waitForRendering(view)
        const time = H.find(rows(list)[0], "activityTime")
        const ratio = H.contrast(time.color, H.find(view, "activityCard").color)
        verify(ratio >= 4.5, "time at " + ratio.toFixed(2) + ":1")

        verify(!list.interactive)
        tryVerify(() => Math.abs(list.height - list.contentHeight) < 1)
        compare(rows(list).length, 30) // all of them drawn, none behind an inner scroll
        const page = view.contentItem // the page's own flickable
        verify(page.contentHeight > view.height)
        // The wheel over the list moves the page.
        const before = page.contentY
        mouseWheel(list, list.width / 2, 20, 0, -240)
        tryVerify(() => page.contentY > before)
    }

    // An entry made while the page is shown comes in at the top.
    function test_newEntryArrivesAtTheTop() {
        const view = shownView()
        fixture.addActivity("downloaded", "uno.txt", "", true, 0)
        const list = H.find(view, "activityList")
        tryCompare(list, "count", 1)
        fixture.addActivity("deleted_here", "dos.txt", "", true, 0)
        tryCompare(list, "count", 2)
        waitForRendering(view)
        compare(rows(list)[0].Accessible.name, "Borrado aquí: dos.txt")
        compare(rows(list)[1].Accessible.name, "Descargado: uno.txt")
    }
}
