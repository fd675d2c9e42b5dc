/*
 * Copies the palette constants into const members of one QObject, so that QML bindings can read
 * them as properties of a singleton. Each property is tied to the member of the same name through
 * MEMBER, without a getter, and is CONSTANT, so no change signal is needed. The members take their
 * values when the object is created and keep them for its lifetime. A new colour therefore needs
 * three matching entries: the constant in palette.h, the property and the member.
 */
#pragma once

#include "ui/palette.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace velmora {

// The palette of palette.h for the views, as the singleton Theme of the
// module Velmora: one read-only property per colour, same name, and the icon
// font's family.
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor accent MEMBER accent CONSTANT)
    Q_PROPERTY(QColor accentDark MEMBER accentDark CONSTANT)
    Q_PROPERTY(QColor accentSoft MEMBER accentSoft CONSTANT)
    Q_PROPERTY(QColor accentTonal MEMBER accentTonal CONSTANT)
    Q_PROPERTY(QColor accentLight MEMBER accentLight CONSTANT)
    Q_PROPERTY(QColor onTonal MEMBER onTonal CONSTANT)
    Q_PROPERTY(QColor text MEMBER text CONSTANT)
    Q_PROPERTY(QColor textDark MEMBER textDark CONSTANT)
    Q_PROPERTY(QColor textMuted MEMBER textMuted CONSTANT)
    Q_PROPERTY(QColor textFaint MEMBER textFaint CONSTANT)
    Q_PROPERTY(QColor line MEMBER line CONSTANT)
    Q_PROPERTY(QColor fieldBorder MEMBER fieldBorder CONSTANT)
    Q_PROPERTY(QColor fieldFill MEMBER fieldFill CONSTANT)
    Q_PROPERTY(QColor hover MEMBER hover CONSTANT)
    Q_PROPERTY(QColor page MEMBER page CONSTANT)
    Q_PROPERTY(QColor surface MEMBER surface CONSTANT)
    Q_PROPERTY(QColor onFill MEMBER onFill CONSTANT)
    Q_PROPERTY(QColor snackBar MEMBER snackBar CONSTANT)
    Q_PROPERTY(QColor red MEMBER red CONSTANT)
    Q_PROPERTY(QColor green MEMBER green CONSTANT)
    Q_PROPERTY(QColor blue MEMBER blue CONSTANT)
    Q_PROPERTY(QColor amber MEMBER amber CONSTANT)
    Q_PROPERTY(QColor orange MEMBER orange CONSTANT)
    Q_PROPERTY(QColor purple MEMBER purple CONSTANT)
    Q_PROPERTY(QColor pink MEMBER pink CONSTANT)
    Q_PROPERTY(QColor teal MEMBER teal CONSTANT)
    Q_PROPERTY(QColor grey MEMBER grey CONSTANT)
    Q_PROPERTY(QColor folder MEMBER folder CONSTANT)
    Q_PROPERTY(QColor errorFill MEMBER errorFill CONSTANT)
    Q_PROPERTY(QColor errorBorder MEMBER errorBorder CONSTANT)
    Q_PROPERTY(QColor errorText MEMBER errorText CONSTANT)
    Q_PROPERTY(QColor warningFill MEMBER warningFill CONSTANT)
    Q_PROPERTY(QColor warningBorder MEMBER warningBorder CONSTANT)
    Q_PROPERTY(QColor warningIcon MEMBER warningIcon CONSTANT)
    Q_PROPERTY(QColor warningText MEMBER warningText CONSTANT)
    Q_PROPERTY(QColor backdrop MEMBER backdrop CONSTANT)
    Q_PROPERTY(QColor glowBlue MEMBER glowBlue CONSTANT)
    Q_PROPERTY(QColor glowViolet MEMBER glowViolet CONSTANT)
    Q_PROPERTY(QColor brandTop MEMBER brandTop CONSTANT)
    Q_PROPERTY(QColor brandBottom MEMBER brandBottom CONSTANT)
    Q_PROPERTY(QColor brandText MEMBER brandText CONSTANT)
    Q_PROPERTY(QString iconFont MEMBER iconFont CONSTANT)

public:
    using QObject::QObject;

    // The palette:: prefix is required here and below: inside the class the bare name means the
    // member itself, which would then be initialised from its own unset value.
    const QColor accent = palette::accent;
    const QColor accentDark = palette::accentDark;
    const QColor accentSoft = palette::accentSoft;
    const QColor accentTonal = palette::accentTonal;
    const QColor accentLight = palette::accentLight;
    const QColor onTonal = palette::onTonal;
    const QColor text = palette::text;
    const QColor textDark = palette::textDark;
    const QColor textMuted = palette::textMuted;
    const QColor textFaint = palette::textFaint;
    const QColor line = palette::line;
    const QColor fieldBorder = palette::fieldBorder;
    const QColor fieldFill = palette::fieldFill;
    const QColor hover = palette::hover;
    const QColor page = palette::page;
    const QColor surface = palette::surface;
    const QColor onFill = palette::onFill;
    const QColor snackBar = palette::snackBar;
    // Shared meaning: ui_helpers gives the same palette entry to PDF icons, to files locked by
    // someone else and to the error status, and the tray dot uses it for errors. Changing it in
    // palette.h moves them all together.
    const QColor red = palette::red;
    // Also the colour of the synced status, of spreadsheets and of the "Disponible" badge.
    const QColor green = palette::green;
    const QColor blue = palette::blue;
    // Also the colour of the paused status and of archive icons.
    const QColor amber = palette::amber;
    // Also colours a row's second line when it names another editor in place of the size.
    const QColor orange = palette::orange;
    const QColor purple = palette::purple;
    const QColor pink = palette::pink;
    const QColor teal = palette::teal;
    // The neutral fallback elsewhere: unrecognised file types, the disconnected status and a lock
    // state not yet known.
    const QColor grey = palette::grey;
    const QColor folder = palette::folder;
    const QColor errorFill = palette::errorFill;
    const QColor errorBorder = palette::errorBorder;
    // A colour, unlike the errorText property of ShareDialog, which holds a message.
    const QColor errorText = palette::errorText;
    const QColor warningFill = palette::warningFill;
    const QColor warningBorder = palette::warningBorder;
    const QColor warningIcon = palette::warningIcon;
    const QColor warningText = palette::warningText;
    const QColor backdrop = palette::backdrop;
    const QColor glowBlue = palette::glowBlue;
    const QColor glowViolet = palette::glowViolet;
    const QColor brandTop = palette::brandTop;
    const QColor brandBottom = palette::brandBottom;
    const QColor brandText = palette::brandText;
    // Must equal the family name of the loaded font. The icon names handed out by ui_helpers, such
    // as "folder_zip", are ligatures of this font and would appear as plain words in another one.
    const QString iconFont = QStringLiteral("Material Icons");
};

} // namespace velmora
