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

    function test_folder() {
        const holder = createTemporaryObject(dialogView, test.Window.contentItem)
        const ctl = fixture.shareDialog("folder", 9, "Proyectos")
        holder.dialog.openWith(ctl)
        tryCompare(ctl, "loading", false)
        const body = holder.dialog.contentItem
        tryVerify(() => H.shown(H.find(body, "accessSection")))
        compare(ctl.recipient, 2)
        compare(H.find(body, "recipient").displayText, "Luis Martín")
        verify(H.find(body, "entry:Luis Martín"))
        verify(!H.shown(H.find(body, "noEntries")))
        verify(H.find(body, "chip:Ver") && H.find(body, "chip:Administrar"))
        ctl.subjectType = "group"
        tryCompare(H.find(body, "recipient"), "displayText", "Diseño")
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
