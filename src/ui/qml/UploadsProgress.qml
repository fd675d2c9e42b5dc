import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// The file browser's uploads under way, each with the bytes sent and a bar:
// an upload of gigabytes takes minutes, and the list shows it only at its end.
ColumnLayout {
    id: list
    objectName: "browserUploads"
    readonly property var uploads: Session.realtime ? Session.realtime.uploads : []
    visible: uploads.length > 0
    spacing: 8

    Repeater {
        model: list.uploads
        delegate: ColumnLayout {
            id: upload
            required property var modelData
            required property int index
            readonly property string text: Ui.uploadText(modelData.name, modelData.sent, modelData.total)
            objectName: "browserUpload" + index
            Layout.fillWidth: true
            spacing: 4
            Label {
                objectName: "browserUploadText"
                Layout.fillWidth: true
                text: upload.text
                color: Theme.textMuted
                font.pixelSize: 12
                elide: Text.ElideMiddle
            }
            ProgressBar {
                Layout.fillWidth: true
                Accessible.name: upload.text
                from: 0
                to: Math.max(1, upload.modelData.total)
                value: upload.modelData.sent
            }
        }
    }
}
