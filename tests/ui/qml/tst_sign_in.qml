import QtQuick
import QtTest
import Velmora
import "helpers.js" as H

TestCase {
    id: test
    name: "SignIn"
    width: 1100
    height: 760
    when: windowShown

    Component {
        id: loginView
        LoginView { width: 1100; height: 760 }
    }


    function init() { fixture.signOut() }

    function test_validationMessages() {
        const view = createTemporaryObject(loginView, test.Window.contentItem)
        waitForRendering(view)
        verify(!H.find(view, "emailMessage").visible)
        verify(!H.find(view, "errorBox").visible)
        verify(!H.find(view, "server").visible)
        mouseClick(H.find(view, "submit"))
        tryVerify(() => H.find(view, "emailMessage").visible)
        compare(H.find(view, "emailMessage").text, "Correo inválido")
        compare(H.find(view, "passwordMessage").text, "Contraseña requerida")
        verify(!view.controller.busy)
    }

    function test_serverSection() {
        const view = createTemporaryObject(loginView, test.Window.contentItem)
        waitForRendering(view)
        mouseClick(H.find(view, "serverToggle"))
        tryVerify(() => H.find(view, "server").visible)
        compare(H.find(view, "serverInput").placeholderText, Session.appState.defaultServerUrl)
        compare(H.find(view, "serverInput").text, Session.appState.serverUrl)
        mouseClick(H.find(view, "serverToggle"))
        tryVerify(() => !H.find(view, "server").visible)
    }

    // An address without http:// or https://, typed into the server field:
    // the message stands under it and nothing is sent. With the section
    // hidden, a press opens it so that the message is seen.
    function test_serverAddressMessage_data() {
        return [
            { tag: "typed in the open section", open: true, typed: "localhost:8000" },
            { tag: "hidden section", open: false, typed: "ftp://cloud.acme.test" },
        ]
    }
    function test_serverAddressMessage(data) {
        const view = createTemporaryObject(loginView, test.Window.contentItem)
        waitForRendering(view)
        const ctl = view.controller
        const stored = Session.appState.serverUrl
        ctl.email = "ana@acme.test"
        ctl.password = "x"
        mouseClick(H.find(view, "serverToggle"))
        tryVerify(() => H.find(view, "server").visible)
        const input = H.find(view, "serverInput")
        mouseClick(input)
        keyClick(Qt.Key_A, Qt.ControlModifier)
        keyClick(Qt.Key_Delete)
        for (const c of data.typed)
            keyClick(c)
        compare(ctl.server, data.typed)
        if (!data.open) {
            mouseClick(H.find(view, "serverToggle"))
            tryVerify(() => !H.find(view, "server").visible)
        }
        mouseClick(H.find(view, "submit"))
        tryVerify(() => H.find(view, "serverMessage").visible)
        verify(H.find(view, "server").visible)
        compare(H.find(view, "serverMessage").text,
                "La dirección debe empezar por http:// o https://")
        verify(!H.find(view, "errorBox").visible)
        verify(!ctl.busy)
        compare(Session.appState.serverUrl, stored) // not stored
    }

    // The form's half of the card ends at one edge, top and bottom, from the
    // seam to the rounded corner: no part of it shows past the others, at a
    // whole or a half pixel of height. (The software renderer of the
    // offscreen platform snaps every edge to whole pixels; a GL one, as under
    // xcb, shows a strip that ends apart from its neighbour's antialiased edge.)
    function test_cardEdges_data() {
        return [ { tag: "height 760", height: 760 }, { tag: "height 761", height: 761 } ]
    }
    function test_cardEdges(data) {
        const view = createTemporaryObject(loginView, test.Window.contentItem, { height: data.height })
        waitForRendering(view)
        const shape = H.find(view, "cardShape")
        const at = shape.mapToItem(view, 0, 0)
        const image = grabImage(view)
        const bright = (x, y) => { const c = image.pixel(x, y); return c.r > 0.5 && c.g > 0.5 && c.b > 0.5 }
        const left = Math.ceil(at.x + shape.width / 2) + 1
        const right = Math.floor(at.x + shape.width) - 24 // clear of the rounded corner
        const top = Math.floor(at.y), bottom = Math.ceil(at.y + shape.height)
        const edges = {}
        for (let x = left; x <= right; ++x) {
            let first = -1, last = -1
            for (let y = top - 3; y <= bottom + 3; ++y)
                if (bright(x, y)) { if (first < 0) first = y; last = y }
            edges[first + "-" + last] = (edges[first + "-" + last] || 0) + 1
        }
        compare(Object.keys(edges).length, 1, JSON.stringify(edges))
    }

    // Typing starts in the e-mail field as soon as the page shows.
    function test_typingGoesToTheEmail() {
        const view = createTemporaryObject(loginView, test.Window.contentItem)
        waitForRendering(view)
        tryVerify(() => H.find(view, "emailInput").activeFocus)
        keyClick("a")
        keyClick("n")
        keyClick("a")
        compare(view.controller.email, "ana")
        // Tab goes on to the password, which takes the typing too.
        keyClick(Qt.Key_Tab)
        tryVerify(() => H.find(view, "passwordInput").activeFocus)
        keyClick("x")
        compare(view.controller.password, "x")
    }

    // What shows only now and then grows the card downwards: the button
    // just pressed stays under the pointer, and so does all above what came.
    function test_nothingMovesUnderThePointer_data() {
        return [
            { tag: "server section", act: (view) => mouseClick(H.find(view, "serverToggle")),
              shown: "server", still: ["emailInput", "passwordInput", "serverToggle"] },
            { tag: "validation messages", act: (view) => mouseClick(H.find(view, "submit")),
              shown: "emailMessage", still: ["emailInput"] },
        ]
    }
    function test_nothingMovesUnderThePointer(data) {
        const view = createTemporaryObject(loginView, test.Window.contentItem)
        waitForRendering(view)
        const where = (name) => {
            const item = H.find(view, name)
            return item.mapToItem(view, 0, 0)
        }
        const before = data.still.map(where)
        data.act(view)
        tryVerify(() => H.find(view, data.shown).visible)
        waitForRendering(view)
        const after = data.still.map(where)
        for (let i = 0; i < before.length; ++i) {
            compare(after[i].x, before[i].x)
            compare(after[i].y, before[i].y)
        }
    }

    function test_errorBox() {
        const view = createTemporaryObject(loginView, test.Window.contentItem)
        view.controller.email = "ana@acme.test"
        view.controller.password = "x"
        view.controller.server = "http://127.0.0.1:1"
        view.controller.submit()
        tryVerify(() => H.find(view, "errorBox").visible, 15000)
        verify(H.find(view, "errorText").text.length > 0)
        verify(H.find(view, "submit").enabled)
    }
}
