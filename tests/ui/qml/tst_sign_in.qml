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
