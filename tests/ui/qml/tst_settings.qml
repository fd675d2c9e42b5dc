import QtQuick
import QtTest
import Velmora
import "helpers.js" as H

// The settings page as it is drawn: its sections, and what its switches,
// fields and buttons change.
TestCase {
    id: test
    name: "Settings"
    width: 1000
    height: 800
    when: windowShown

    Component {
        id: pageView
        SettingsView {
            width: 900
            height: 760
            page: HomePage {
                session: Session.appState
                syncStatus: Session.syncState
                service: Session.realtime
                syncSession: Session.syncSession
            }
        }
    }

    function init() {
        fixture.signIn('{"id":1,"name":"Ana García","company":{"name":"Acme"}}')
    }

    // Scrolls the page so that `item` is in view, as a user would.
    function reveal(view, item) {
        const y = item.mapToItem(view.contentItem, 0, 0).y
        view.contentItem.contentY = Math.max(0, Math.min(y - 40, view.contentItem.contentHeight - view.height))
        waitForRendering(view)
    }

    function test_sections() {
        const view = createTemporaryObject(pageView, test.Window.contentItem)
        waitForRendering(view)
        for (const name of ["accountSection", "folderSection", "networkSection", "generalSection", "aboutSection"])
            verify(H.find(view, name), name)
        compare(H.find(view, "accountUser").text, "Ana García")
        compare(H.find(view, "accountCompany").text, "Acme")
        compare(H.find(view, "settingsFolderButton").text, "Seleccionar carpeta")
        compare(H.find(view, "versionText").text, "Velmora Cloud, versión " + Qt.application.version)
    }

    // "Iniciar … al iniciar sesión" writes the autostart entry and takes it away.
    function test_startAtLogin() {
        const view = createTemporaryObject(pageView, test.Window.contentItem)
        waitForRendering(view)
        const toggle = H.find(view, "startAtLoginSwitch")
        reveal(view, toggle)
        verify(!toggle.checked)
        verify(!fixture.autostartEntry())
        mouseClick(toggle)
        tryVerify(() => fixture.autostartEntry())
        verify(toggle.checked)
        toggle.forceActiveFocus()
        keyClick(Qt.Key_Return)
        tryVerify(() => !fixture.autostartEntry())
        verify(!toggle.checked)
    }

    // The two other switches of "General" store their settings.
    function test_generalSwitches() {
        const view = createTemporaryObject(pageView, test.Window.contentItem)
        waitForRendering(view)
        const toggle = H.find(view, "systemNotificationsSwitch")
        reveal(view, toggle)
        compare(toggle.text, "Mostrar notificaciones del sistema")
        verify(toggle.checked)
        mouseClick(toggle)
        verify(!Session.appState.systemNotifications)
        toggle.forceActiveFocus()
        keyClick(Qt.Key_Space)
        verify(Session.appState.systemNotifications)
        keyClick(Qt.Key_Return)
        verify(!Session.appState.systemNotifications)
        Session.appState.systemNotifications = true
        verify(toggle.checked)

        const hidden = H.find(view, "startHiddenSwitch")
        verify(!hidden.checked)
        if (hidden.enabled) {
            mouseClick(hidden)
            verify(Session.appState.startHidden)
            Session.appState.startHidden = false
        }
    }

    // Typed limits reach the transfers when "Guardar límites" is pressed; a
    // limit that is not a number is refused with why, and nothing changes.
    function test_limits() {
        const view = createTemporaryObject(pageView, test.Window.contentItem)
        waitForRendering(view)
        const up = H.find(view, "uploadLimitInput")
        const save = H.find(view, "saveLimitsButton")
        reveal(view, up)
        mouseClick(up)
        keyClick(Qt.Key_A, Qt.ControlModifier)
        keyClick(Qt.Key_2); keyClick(Qt.Key_5); keyClick(Qt.Key_6)
        mouseClick(save)
        compare(fixture.speedLimits(), [256 * 1024, 0])
        compare(H.find(view, "limitsError").visible, false)
        const down = H.find(view, "downloadLimitInput")
        mouseClick(down)
        keyClick(Qt.Key_X)
        mouseClick(save)
        verify(H.find(view, "limitsError").text.indexOf("descarga") >= 0)
        compare(fixture.speedLimits(), [256 * 1024, 0])
        // Emptied: no limits.
        mouseClick(up)
        keyClick(Qt.Key_A, Qt.ControlModifier); keyClick(Qt.Key_Delete)
        mouseClick(down)
        keyClick(Qt.Key_A, Qt.ControlModifier); keyClick(Qt.Key_Delete)
        mouseClick(save)
        compare(fixture.speedLimits(), [0, 0])
    }

    // The manual proxy's fields show only for "Manual"; a port that is not
    // one is refused in words.
    function test_manualProxy() {
        const view = createTemporaryObject(pageView, test.Window.contentItem)
        waitForRendering(view)
        const manual = H.find(view, "proxyMode_manual")
        reveal(view, manual)
        const host = H.find(view, "proxyHost")
        verify(!H.shown(host))
        mouseClick(manual)
        tryVerify(() => H.shown(host))
        mouseClick(H.find(view, "proxyHostInput"))
        for (const k of [Qt.Key_P, Qt.Key_R, Qt.Key_O, Qt.Key_X, Qt.Key_Y]) keyClick(k)
        mouseClick(H.find(view, "proxyPortInput"))
        keyClick(Qt.Key_Z)
        mouseClick(H.find(view, "saveProxyButton"))
        tryVerify(() => H.find(view, "proxyError").text.indexOf("puerto") >= 0)
        compare(view.controller.proxyMode, "system")
        mouseClick(H.find(view, "proxyMode_system"))
        mouseClick(H.find(view, "saveProxyButton"))
        tryVerify(() => H.find(view, "proxyError").text === "")
    }
}
