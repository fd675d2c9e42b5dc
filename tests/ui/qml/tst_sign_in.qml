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
