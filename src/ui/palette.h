#pragma once

#include <QColor>

// The window's colours, every one of them: the views read them as the QML
// singleton Theme (ui/theme.h), the helpers and the tray use them here.
namespace velmora::palette {

// 0xRRGGBB, opaque.
constexpr QColor rgb(unsigned hex) {
    return QColor(int((hex >> 16) & 0xFF), int((hex >> 8) & 0xFF), int(hex & 0xFF));
}

// The accent and its shades.
inline constexpr QColor accent = rgb(0x2563EB);
inline constexpr QColor accentDark = rgb(0x1D4ED8);  // a pressed filled button
inline constexpr QColor accentSoft = rgb(0xEFF6FF);  // a selected entry, a notice's fill
inline constexpr QColor accentTonal = rgb(0xDBEAFE); // a tonal button, a selected chip
inline constexpr QColor accentLight = rgb(0x93C5FD); // a notice's border, the brand's tagline
inline constexpr QColor onTonal = rgb(0x1E40AF);     // text on the tonal shades

// Text, lines and surfaces.
inline constexpr QColor text = rgb(0x111827);
inline constexpr QColor textDark = rgb(0x374151);
inline constexpr QColor textMuted = rgb(0x6B7280);
inline constexpr QColor textFaint = rgb(0x9CA3AF); // chevrons, disabled icons: too faint for text
inline constexpr QColor line = rgb(0xE5E7EB);
inline constexpr QColor fieldBorder = rgb(0xD1D5DB);
inline constexpr QColor fieldFill = rgb(0xF3F4F6);
inline constexpr QColor hover = rgb(0xF9FAFB); // a row or card under the mouse
inline constexpr QColor page = rgb(0xF8FAFC);
inline constexpr QColor surface = rgb(0xFFFFFF); // cards, the sidebar, fields
inline constexpr QColor onFill = rgb(0xFFFFFF); // text on filled buttons, the avatar, the snack bar
inline constexpr QColor snackBar = rgb(0x1F2937);

// The status colours (file icons, badges, the sync status, the tray's dot).
inline constexpr QColor red = rgb(0xDC2626);
inline constexpr QColor green = rgb(0x16A34A);
inline constexpr QColor blue = accent;
inline constexpr QColor amber = rgb(0xD97706);
inline constexpr QColor orange = rgb(0xEA580C);
inline constexpr QColor purple = rgb(0x9333EA);
inline constexpr QColor pink = rgb(0xDB2777);
inline constexpr QColor teal = rgb(0x0D9488);
inline constexpr QColor grey = textMuted;
inline constexpr QColor folder = rgb(0xF4B400);
// Text in a status colour (a badge on its own tint, the holder of a lock) is
// small: the bright shades above stay below 4.5:1 on white, so such text
// takes a darker shade of the same colour.
inline constexpr QColor greenText = rgb(0x166534);
inline constexpr QColor redText = rgb(0xB91C1C);
inline constexpr QColor blueText = accentDark;
inline constexpr QColor greyText = textDark;
inline constexpr QColor orangeText = rgb(0x9A3412);

// The error box of the sign-in form.
inline constexpr QColor errorFill = rgb(0xFEF2F2);
inline constexpr QColor errorBorder = rgb(0xFCA5A5);
inline constexpr QColor errorText = rgb(0xB91C1C);

// The banner of a lost realtime connection.
inline constexpr QColor warningFill = rgb(0xFFFBEB);
inline constexpr QColor warningBorder = rgb(0xFDE68A);
inline constexpr QColor warningIcon = rgb(0xB45309);
inline constexpr QColor warningText = rgb(0x92400E);

// The sign-in page: its dark backdrop, the two glows behind the card and the
// brand half's gradient and text.
inline constexpr QColor backdrop = rgb(0x0B1220);
inline constexpr QColor glowBlue = accent;
inline constexpr QColor glowViolet = rgb(0x7C3AED);
inline constexpr QColor brandTop = rgb(0x1E3A8A);
inline constexpr QColor brandBottom = rgb(0x0F172A);
inline constexpr QColor brandText = rgb(0xCBD5E1);

} // namespace velmora::palette
