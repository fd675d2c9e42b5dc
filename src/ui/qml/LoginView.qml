import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Shapes
import Velmora

// The sign-in page: a brand half and a form half on a dark background.
Item {
    id: view
    property alias controller: ctl

    LoginPage {
        id: ctl
        session: Session.appState
    }

    // Typing starts in the form as soon as the window opens: in the e-mail,
    // or in the password when the e-mail is remembered.
    function focusFirstField() {
        (ctl.email.length > 0 ? passwordField : emailField).input.forceActiveFocus()
    }
    Component.onCompleted: Qt.callLater(view.focusFirstField)

    Rectangle {
        anchors.fill: parent
        color: Theme.backdrop
    }
    // Two soft coloured glows behind the card.
    Repeater {
        model: [
            { x: 0.15, y: 0.2, c: Theme.glowBlue, r: 0.55 },
            { x: 0.85, y: 0.85, c: Theme.glowViolet, r: 0.5 }
        ]
        Shape {
            anchors.fill: parent
            opacity: 0.45
            ShapePath {
                strokeWidth: -1
                fillGradient: RadialGradient {
                    centerX: view.width * modelData.x
                    centerY: view.height * modelData.y
                    centerRadius: Math.max(view.width, view.height) * modelData.r
                    focalX: centerX
                    focalY: centerY
                    GradientStop { position: 0.0; color: modelData.c }
                    GradientStop { position: 1.0; color: "transparent" }
                }
                startX: 0; startY: 0
                PathLine { x: view.width; y: 0 }
                PathLine { x: view.width; y: view.height }
                PathLine { x: 0; y: view.height }
                PathLine { x: 0; y: 0 }
            }
        }
    }

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, card.y + card.height + 24)
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        Rectangle {
            id: card
            width: Math.min(880, view.width - 48)
            height: Math.max(brandColumn.implicitHeight, form.implicitHeight) + 96
            // What shows only now and then (the server's address, the error,
            // the validation messages) grows the card downwards: centred on
            // its height without them, the card stays where it is when they
            // come, and nothing moves under the pointer.
            readonly property real growth: serverField.shownHeight + errorBox.shownHeight
                                           + emailField.messageHeight + passwordField.messageHeight
            readonly property real restingHeight:
                Math.max(brandColumn.implicitHeight, form.implicitHeight - growth) + 96
            x: (parent.width - width) / 2
            y: Math.max(24, (view.height - restingHeight) / 2)
            radius: 20
            color: "transparent"

            // The two halves as one outline, each round at the card's
            // corners only, meeting at a straight seam: no piece of one half
            // (a square strip under a rounded corner) shows past the other's
            // edge. Multisampled for smooth corners.
            Shape {
                objectName: "cardShape"
                anchors.fill: parent
                layer.enabled: true
                layer.samples: 4
                readonly property real w: card.width
                readonly property real h: card.height
                readonly property real r: card.radius
                // Left half: the brand panel.
                ShapePath {
                    strokeWidth: -1
                    fillGradient: LinearGradient {
                        x1: 0; y1: 0; x2: 0; y2: card.height
                        GradientStop { position: 0.0; color: Theme.brandTop }
                        GradientStop { position: 1.0; color: Theme.brandBottom }
                    }
                    startX: card.width / 2; startY: 0
                    PathLine { x: card.radius; y: 0 }
                    PathArc { x: 0; y: card.radius; radiusX: card.radius; radiusY: card.radius; direction: PathArc.Counterclockwise }
                    PathLine { x: 0; y: card.height - card.radius }
                    PathArc { x: card.radius; y: card.height; radiusX: card.radius; radiusY: card.radius; direction: PathArc.Counterclockwise }
                    PathLine { x: card.width / 2; y: card.height }
                    PathLine { x: card.width / 2; y: 0 }
                }
                // Right half: the form's surface.
                ShapePath {
                    strokeWidth: -1
                    fillColor: Theme.surface
                    startX: card.width / 2; startY: 0
                    PathLine { x: card.width - card.radius; y: 0 }
                    PathArc { x: card.width; y: card.radius; radiusX: card.radius; radiusY: card.radius }
                    PathLine { x: card.width; y: card.height - card.radius }
                    PathArc { x: card.width - card.radius; y: card.height; radiusX: card.radius; radiusY: card.radius }
                    PathLine { x: card.width / 2; y: card.height }
                    PathLine { x: card.width / 2; y: 0 }
                }
            }

            Item {
                id: brand
                width: card.width / 2
                height: card.height
                ColumnLayout {
                    id: brandColumn
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: (card.restingHeight - implicitHeight) / 2
                    width: parent.width - 80
                    spacing: 14
                    Image {
                        source: "qrc:/velmora/assets/logo-white.png"
                        Layout.preferredHeight: 56
                        Layout.preferredWidth: 80
                        Layout.alignment: Qt.AlignHCenter
                        fillMode: Image.PreserveAspectFit
                        smooth: true
                        mipmap: true
                    }
                    Label {
                        text: qsTr("Velmora Cloud")
                        color: Theme.onFill
                        font.pixelSize: 30
                        font.weight: Font.Bold
                        Layout.alignment: Qt.AlignHCenter
                    }
                    Label {
                        text: qsTr("Almacena · Sincroniza · Colabora")
                        color: Theme.accentLight
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        Layout.alignment: Qt.AlignHCenter
                    }
                    Label {
                        text: qsTr("Plataforma cloud empresarial para gestionar, compartir y sincronizar tus archivos entre todos tus equipos.")
                        color: Theme.brandText
                        font.pixelSize: 14
                        lineHeight: 1.35
                        wrapMode: Text.WordWrap
                        horizontalAlignment: Text.AlignHCenter
                        Layout.fillWidth: true
                        Layout.topMargin: 10
                    }
                }
            }

            // Right half: the form.
            Item {
                x: card.width / 2
                width: card.width / 2
                height: card.height
                ColumnLayout {
                    id: form
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: (card.restingHeight - (implicitHeight - card.growth)) / 2
                    width: parent.width - 80
                    spacing: 16

                    ColumnLayout {
                        spacing: 4
                        Label {
                            text: qsTr("Iniciar sesión")
                            color: Theme.text
                            font.pixelSize: 26
                            font.weight: Font.Bold
                        }
                        Label {
                            text: qsTr("Ingresa tus credenciales para acceder")
                            color: Theme.textMuted
                            font.pixelSize: 14
                        }
                    }
                    FormField {
                        id: emailField
                        objectName: "email"
                        Layout.fillWidth: true
                        label: qsTr("Correo electrónico")
                        iconName: "email"
                        text: ctl.email
                        message: ctl.emailError
                        onEdited: (t) => ctl.email = t
                        onAccepted: ctl.submit()
                        Component.onCompleted: input.inputMethodHints = Qt.ImhEmailCharactersOnly
                    }
                    FormField {
                        id: passwordField
                        objectName: "password"
                        secret: true
                        Layout.fillWidth: true
                        label: qsTr("Contraseña")
                        iconName: "lock"
                        text: ctl.password
                        message: ctl.passwordError
                        echoMode: ctl.passwordHidden ? TextInput.Password : TextInput.Normal
                        endIcon: ctl.passwordHidden ? "visibility_off" : "visibility"
                        endTip: ctl.passwordHidden ? qsTr("Mostrar contraseña") : qsTr("Ocultar contraseña")
                        onAccepted: ctl.submit()
                        onEdited: (t) => ctl.password = t
                        onEndClicked: ctl.togglePasswordHidden()
                    }
                    Button {
                        objectName: "serverToggle"
                        Accessible.onPressAction: clicked() // Qt 6.4 buttons ignore a screen reader's "press"
                        text: qsTr("Configuración del servidor")
                        flat: true
                        Material.foreground: Theme.accent
                        leftPadding: 4
                        rightPadding: 4
                        onClicked: ctl.toggleServerShown()
                    }
                    FormField {
                        id: serverField
                        readonly property real shownHeight: visible ? implicitHeight + form.spacing : 0
                        objectName: "server"
                        visible: ctl.serverShown
                        Layout.fillWidth: true
                        label: qsTr("URL del servidor")
                        iconName: "dns"
                        text: ctl.server
                        placeholder: Session.appState.defaultServerUrl
                        message: ctl.serverError
                        onEdited: (t) => ctl.server = t
                        onAccepted: ctl.submit()
                    }
                    Rectangle {
                        id: errorBox
                        readonly property real shownHeight: visible ? implicitHeight + form.spacing : 0
                        objectName: "errorBox"
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: ctl.error
                        visible: ctl.hasError
                        Layout.fillWidth: true
                        implicitHeight: errorText.implicitHeight + 24
                        radius: 10
                        color: Theme.errorFill
                        border.color: Theme.errorBorder
                        Label {
                            id: errorText
                            objectName: "errorText"
                            anchors.fill: parent
                            anchors.margins: 12
                            text: ctl.error
                            color: Theme.errorText
                            wrapMode: Text.Wrap
                        }
                    }
                    Button {
                        id: submit
                        objectName: "submit"
                        Accessible.onPressAction: clicked() // Qt 6.4 buttons ignore a screen reader's "press"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 50
                        Layout.topMargin: 4
                        enabled: !ctl.busy
                        highlighted: true
                        Material.background: Theme.accent
                        text: qsTr("Ingresar")
                        contentItem: Item {
                            Label {
                                anchors.centerIn: parent
                                visible: !ctl.busy
                                text: submit.text
                                color: Theme.onFill
                                font.pixelSize: 16
                                font.weight: Font.DemiBold
                            }
                            Spinner {
                                anchors.centerIn: parent
                                visible: ctl.busy
                                size: 22
                                stroke: 2.5
                                color: Theme.onFill
                            }
                        }
                        background: Rectangle {
                            radius: 10
                            color: submit.down ? Theme.accentDark : Theme.accent
                            opacity: submit.enabled ? 1 : 0.75
                        }
                        onClicked: ctl.submit()
                    }
                }
            }
        }
    }
}
