import QtQuick
import QtQuick.Controls
import QtTest
import Velmora
import "helpers.js" as H

TestCase {
    id: test
    name: "ShareDialog"
    width: 900
    height: 800
    when: windowShown

    Component {
        id: dialogView
        Item {
            width: 900; height: 800
            property alias dialog: share
            ShareDialogView { id: share }
        }
    }


    function test_file() {
        const holder = createTemporaryObject(dialogView, test.Window.contentItem)
        const before = fixture.requestCount()
        const ctl = fixture.shareDialog("file", 5, "informe.pdf")
        holder.dialog.openWith(ctl)
        tryCompare(ctl, "loading", false)
        compare(holder.dialog.title, "Compartir \"informe.pdf\"")
        const body = holder.dialog.contentItem
        verify(!H.shown(H.find(body, "accessSection")))
        // Only the file's own link, its address made from the base URL.
        compare(ctl.links.length, 1)
        verify(ctl.links[0].url.endsWith("/s/t1"))
        verify(H.find(body, "link:" + ctl.links[0].url))
        compare(fixture.requestCount() - before, 1)
        holder.dialog.close()
    }

    // A folder's dialog: nobody is the recipient until one is chosen, the
    // list offers the others with their addresses (never the signed-in Ana),
    // and a group's entry has a group's icon.
    function test_folder() {
        const holder = createTemporaryObject(dialogView, test.Window.contentItem)
        const ctl = fixture.shareDialog("folder", 9, "Proyectos")
        holder.dialog.openWith(ctl)
        tryCompare(ctl, "loading", false)
        const body = holder.dialog.contentItem
        tryVerify(() => H.shown(H.find(body, "accessSection")))
        compare(ctl.recipient, undefined)
        const recipient = H.find(body, "recipient")
        compare(recipient.displayText, "Destinatario")
        verify(!H.shown(H.find(body, "noEntries")))
        verify(H.find(body, "chip:Ver") && H.find(body, "chip:Administrar"))

        mouseClick(recipient)
        tryVerify(() => recipient.popup.visible)
        const list = recipient.popup.contentItem
        verify(!H.find(list, "recipient:Ana García"))
        const luis = H.find(list, "recipient:Luis Martín")
        verify(luis && H.find(list, "recipient:Marta Ruiz"))
        compare(H.find(luis, "recipientEmail").text, "luis@acme.test")
        compare(luis.Accessible.name, "Luis Martín, luis@acme.test")
        mouseClick(luis)
        tryCompare(ctl, "recipient", 2)
        compare(recipient.displayText, "Luis Martín")

        const person = H.find(body, "entry:Luis Martín")
        compare(H.find(person, "entryIcon").name, "person")
        compare(H.find(person, "entryEmail").text, "luis@acme.test")
        const group = H.find(body, "entry:Diseño")
        compare(H.find(group, "entryIcon").name, "group")
        verify(!H.shown(H.find(group, "entryEmail")))

        // Another subject type starts again from nobody.
        ctl.subjectType = "group"
        tryCompare(recipient, "displayText", "Destinatario")
        compare(ctl.recipient, undefined)
        holder.dialog.close()
    }

    // "Agregar permiso" for Luis, who can already view and download, adds
    // "Editar" to those rights: the grant carries all three.
    function test_grantAddsToHeldRights() {
        const holder = createTemporaryObject(dialogView, test.Window.contentItem)
        const ctl = fixture.shareDialog("folder", 9, "Proyectos")
        holder.dialog.openWith(ctl)
        tryCompare(ctl, "loading", false)
        const body = holder.dialog.contentItem
        const recipient = H.find(body, "recipient")
        mouseClick(recipient)
        tryVerify(() => recipient.popup.visible)
        mouseClick(H.find(recipient.popup.contentItem, "recipient:Luis Martín"))
        tryCompare(ctl, "recipient", 2)
        tryVerify(() => !recipient.popup.visible)
        mouseClick(H.find(body, "chip:Editar"))
        compare(ctl.selectedPermissions, ["EDIT"])
        const before = fixture.requestCount()
        mouseClick(H.find(body, "grant"))
        tryVerify(() => fixture.requestCount() > before)
        compare(fixture.requestPath(before), "/api/v1/folders/9/acl")
        const sent = JSON.parse(fixture.requestBody(before))
        compare(sent.subject_type, "user")
        compare(sent.subject_id, 2)
        compare(sent.permissions, ["VIEW", "DOWNLOAD", "EDIT"])
        tryCompare(ctl, "loading", false)
        holder.dialog.close()
    }

    // Ticking a chip leaves every chip where it was: the one under the
    // pointer, and the ones after it.
    function test_chipsKeepTheirPlace() {
        const holder = createTemporaryObject(dialogView, test.Window.contentItem)
        const ctl = fixture.shareDialog("folder", 9, "Proyectos")
        holder.dialog.openWith(ctl)
        tryCompare(ctl, "loading", false)
        const body = holder.dialog.contentItem
        const codes = ["Ver", "Descargar", "Crear / Subir", "Editar", "Eliminar", "Mover",
                       "Compartir", "Administrar"]
        const place = () => codes.map((c) => {
            const chip = H.find(body, "chip:" + c)
            const p = chip.mapToItem(body, 0, 0)
            return [c, Math.round(p.x), Math.round(p.y), Math.round(chip.width)].join(" ")
        })
        waitForRendering(body)
        const before = place()
        mouseClick(H.find(body, "chip:Ver"))
        mouseClick(H.find(body, "chip:Crear / Subir"))
        compare(ctl.selectedPermissions, ["VIEW", "UPLOAD"])
        waitForRendering(body)
        compare(place(), before)
        holder.dialog.close()
    }

    // Over a short window the content scrolls, with its scroll bar in sight,
    // and the dialog stays inside the window.
    function test_contentScrolls() {
        const holder = createTemporaryObject(dialogView, test.Window.contentItem, { height: 520 })
        const ctl = fixture.shareDialog("folder", 9, "Proyectos")
        holder.dialog.openWith(ctl)
        tryCompare(ctl, "loading", false)
        mouseClick(H.find(holder.dialog.contentItem, "createLink"))
        tryCompare(ctl, "hasCreatedLink", true)
        tryCompare(ctl, "loading", false)
        waitForRendering(holder)
        verify(holder.dialog.height <= holder.height,
               "dialog " + holder.dialog.height + " in " + holder.height)
        const bar = H.find(holder.dialog.contentItem, "shareScroll").ScrollBar.vertical
        verify(bar.visible && bar.size < 1)
        compare(bar.policy, ScrollBar.AlwaysOn)
        verify(bar.contentItem.opacity > 0)
        holder.dialog.close()
    }

    // A listed link shows its whole address (wrapped, never cut) and its copy
    // button copies it and says so.
    function test_linkRows() {
        const holder = createTemporaryObject(dialogView, test.Window.contentItem)
        const ctl = fixture.shareDialog("folder", 9, "Proyectos")
        const said = []
        holder.dialog.message.connect((text) => said.push(text))
        holder.dialog.openWith(ctl)
        tryCompare(ctl, "loading", false)
        const url = ctl.links[0].url
        verify(url.length > 80)
        const row = H.find(holder.dialog.contentItem, "link:" + url)
        const text = H.find(row, "linkText")
        compare(text.text, url)
        verify(text.lineCount > 1)
        verify(text.contentWidth <= text.width)
        mouseClick(H.find(row, "Copiar enlace"))
        compare(said, ["Enlace copiado"])
        holder.dialog.close()
    }

    // The keyboard is in the dialog once it is loaded (on its first control),
    // Space on a chip chooses it, and Escape closes the dialog.
    function test_keyboard() {
        const holder = createTemporaryObject(dialogView, test.Window.contentItem)
        const ctl = fixture.shareDialog("folder", 9, "Proyectos")
        holder.dialog.openWith(ctl)
        tryCompare(ctl, "loading", false)
        const body = holder.dialog.contentItem
        tryCompare(holder.Window, "activeFocusItem", H.find(body, "createLink"))
        const chip = H.find(body, "chip:Mover")
        verify(ctl.selectedPermissions.indexOf("MOVE") < 0)
        chip.forceActiveFocus()
        keyClick(Qt.Key_Space)
        verify(ctl.selectedPermissions.indexOf("MOVE") >= 0)
        compare(chip.Accessible.checked, true)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !holder.dialog.visible)
    }
}
