import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmora

// The root view: the sign-in page while nobody is signed in, otherwise the
// home page.
ApplicationWindow {
    id: window
    title: "Velmora Cloud"
    width: 1200
    height: 780
    minimumWidth: 940
    minimumHeight: 600
    visible: !(Session.shell && Session.shell.startHidden)
    color: Theme.page

    Material.theme: Material.Light
    Material.accent: Theme.accent
    Material.primary: Theme.accent
    // Texts are shown exactly as written (Material would capitalise buttons).
    font.capitalization: Font.MixedCase
    font.family: "Inter"

    Loader {
        id: page
        objectName: "rootPage"
        anchors.fill: parent
        sourceComponent: Session.appState.signedIn ? home : login
    }
    Component {
        id: login
        LoginView {}
    }
    Component {
        id: home
        HomeView {}
    }

    // Closing the window keeps the program in the tray while it syncs;
    // otherwise the program stops its engine cleanly and ends.
    onClosing: (close) => {
        const shell = Session.shell
        if (!shell)
            return
        close.accepted = false
        if (shell.keepInTray())
            window.hide()
        else
            shell.quit()
    }
}
