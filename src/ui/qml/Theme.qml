pragma Singleton
import QtQuick

// Colours and sizes shared by every view.
QtObject {
    readonly property color accent: "#2563EB"
    readonly property color accentDark: "#1D4ED8"
    readonly property color accentSoft: "#EFF6FF"
    readonly property color accentTonal: "#DBEAFE"
    readonly property color onTonal: "#1E40AF"
    readonly property color text: "#111827"
    readonly property color textDark: "#374151"
    readonly property color textMuted: "#6B7280"
    readonly property color textFaint: "#9CA3AF"
    readonly property color line: "#E5E7EB"
    readonly property color fieldFill: "#F3F4F6"
    readonly property color page: "#F8FAFC"
    readonly property color red: "#DC2626"
    readonly property color green: "#16A34A"
    readonly property color amber: "#D97706"
    readonly property color folder: "#F4B400"
    readonly property string iconFont: "Material Icons"
}
