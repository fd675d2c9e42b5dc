/*
 * Turns file, lock, sync, upload and permission data into the texts, icons and colours that the
 * views show. The free functions hold the rules and keep no state beyond constant tables. The
 * UiHelpers methods adapt some of them to QML: they turn QVariant arguments into optionals and
 * pack results into a QVariantMap, with colours as text. rowState alone decides what the lock
 * flags mean; the second line, the accessible name and the row map all derive from it, so they
 * cannot disagree.
 */
#include "ui_helpers.h"

#include <QLocale>
#include <algorithm>

namespace velmora {

namespace {

// The comparison is exact, so the caller passes the extension already in lower case.
bool oneOf(const QString& ext, std::initializer_list<const char*> list) {
    for (const char* e : list)
        if (ext == QLatin1String(e)) return true;
    return false;
}

QString oneDecimal(double value) {
    // Locale-independent: always "." as the decimal point.
    return QString::number(value, 'f', 1);
}

// HexRgb gives "#rrggbb" and leaves out the alpha channel.
QString colorName(const QColor& c) {
    return c.name(QColor::HexRgb);
}

// A view can pass undefined, null or an empty string for a value it does not have. All three
// become nullopt, so the value_or fallbacks apply: an empty lockedBy reads "otro usuario" and not
// a blank.
std::optional<QString> optionalText(const QVariant& v) {
    if (!v.isValid() || v.isNull() || v.toString().isEmpty()) return std::nullopt;
    return v.toString();
}

// Compares with syncStatusName, so the names are not spelled again here. A status added to the
// enum must join this list too; until then its name gives nullopt and UiHelpers::status shows it
// as disconnected.
std::optional<SyncStatus> statusFromName(const QString& name) {
    for (SyncStatus s : {SyncStatus::disconnected, SyncStatus::connecting, SyncStatus::syncing,
                         SyncStatus::synced, SyncStatus::paused, SyncStatus::error})
        if (syncStatusName(s) == name) return s;
    return std::nullopt;
}

} // namespace

IconInfo fileIconFor(const QString& name, const std::optional<QString>& mimeType) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Only the text after the last dot counts: "copia.tar.GZ" gives "gz". A name without a dot
    // gives an empty extension, which matches no list below.
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    const QString mime = mimeType.value_or(QString());
    const bool hasMime = mimeType.has_value();

    if (hasMime && mime.contains(QLatin1String("pdf"))) return {"picture_as_pdf", palette::red};
    // Tested before the image types, so "plano.pdf" announced as "image/png" still gets the PDF
    // icon.
    if (ext == QLatin1String("pdf")) return {"picture_as_pdf", palette::red};
    if (hasMime && mime.startsWith(QLatin1String("image/"))) return {"image", palette::purple};
    if (oneOf(ext, {"png", "jpg", "jpeg", "gif", "svg", "webp"})) return {"image", palette::purple};
    if (hasMime && mime.startsWith(QLatin1String("video/"))) return {"video_file", palette::pink};
    if (oneOf(ext, {"mp4", "mov", "avi", "mkv"})) return {"video_file", palette::pink};
    if (hasMime && mime.startsWith(QLatin1String("audio/"))) return {"audio_file", palette::teal};
    if (oneOf(ext, {"mp3", "wav", "ogg"})) return {"audio_file", palette::teal};
    if (oneOf(ext, {"xls", "xlsx", "csv"})) return {"table_chart", palette::green};
    if (oneOf(ext, {"doc", "docx", "txt", "rtf", "md"})) return {"description", palette::blue};
    if (oneOf(ext, {"zip", "rar", "7z", "tar", "gz"})) return {"folder_zip", palette::amber};
    return {"insert_drive_file", palette::grey};
}

// The limits are powers of two: 1023 gives "1023 B", 1536 gives 1536 / 1024 = "1.5 KB", and
// 1048576 is the first "1.0 MB". There is no larger unit.
QString sizeText(qint64 bytes) {
    if (bytes < 1024) return QString::number(bytes) + QLatin1String(" B");
    if (bytes < 1048576) return oneDecimal(double(bytes) / 1024.0) + QLatin1String(" KB");
    return oneDecimal(double(bytes) / 1048576.0) + QLatin1String(" MB");
}

bool filterActive(const QString& filter) {
    return !filter.trimmed().isEmpty();
}

bool matchesFilter(const QString& name, const QString& filter) {
    if (!filterActive(filter)) return true;
    return name.toLower().contains(filter.toLower());
}

QString emptyFolderText(const QString& filter) {
    if (!filter.isEmpty()) return QObject::tr("Sin resultados para \"%1\".").arg(filter);
    return QObject::tr("Esta carpeta está vacía.");
}

// The order of the tests matters. An unknown lock wins over both other flags; then comes a lock of
// someone else, the one state that hides "Abrir"; then one's own. A file that is not locked but
// still marked ownedByMe reads "Disponible" and offers release. The values are given by position,
// so a change to the fields of RowState must be followed here.
RowState rowState(bool lockKnown, bool locked, bool ownedByMe) {
    if (!lockKnown)
        return {QObject::tr("Comprobando\u2026"),
                palette::grey,
                palette::greyText,
                false,
                true,
                LockButton::none};
    if (locked && !ownedByMe)
        return {QObject::tr("Bloqueado"), palette::red, palette::redText, true, false,
                LockButton::none};
    if (locked)
        return {QObject::tr("Editando"), palette::blue, palette::blueText, false, true,
                LockButton::release};
    return {QObject::tr("Disponible"),
            palette::green,
            palette::greenText,
            false,
            true,
            ownedByMe ? LockButton::release : LockButton::lock};
}

QString rowSecondLine(bool lockKnown, bool locked, bool ownedByMe,
                      const std::optional<QString>& lockedBy, qint64 size) {
    // Asks rowState instead of testing the flags again: with lockKnown false the size is shown,
    // even if locked is true.
    if (rowState(lockKnown, locked, ownedByMe).lockedByOther)
        return QObject::tr("Editando: ") + lockedBy.value_or(QObject::tr("otro usuario"));
    return sizeText(size);
}

QString fileRowAccessibleName(const QString& name, bool lockShown, bool lockKnown, bool locked,
                              bool ownedByMe, const std::optional<QString>& lockedBy, qint64 size) {
    QString text = name + QLatin1String(", ") + sizeText(size);
    if (!lockShown) return text;
    const RowState s = rowState(lockKnown, locked, ownedByMe);
    text += QLatin1String(", ") + s.badge;
    if (s.lockedByOther)
        text += QObject::tr(" por ") + lockedBy.value_or(QObject::tr("otro usuario"));
    return text;
}

QString folderAccessibleName(const QString& name) {
    return QObject::tr("Carpeta %1").arg(name);
}

// Connecting and syncing share icon and colour, so only the title tells them apart. The
// disconnected look stands after the switch, where it also serves as the fallback for any value
// without a case.
StatusView statusView(SyncStatus status) {
    const QString title = syncStatusLabel(status);
    switch (status) {
    case SyncStatus::synced:
        return {"check_circle", palette::green, title};
    case SyncStatus::syncing:
    case SyncStatus::connecting:
        return {"sync", palette::blue, title};
    case SyncStatus::paused:
        return {"pause_circle", palette::amber, title};
    case SyncStatus::error:
        return {"error", palette::red, title};
    case SyncStatus::disconnected:
        break;
    }
    return {"cloud_off", palette::grey, title};
}

StatusView noFolderView() {
    return {"folder_open", palette::accent, QObject::tr("Elige una carpeta para sincronizar")};
}

QString noFolderText() {
    return QObject::tr("Aún no se sincroniza nada. Elige abajo la carpeta de este equipo que se "
                       "mantendrá igual que tus archivos en Velmora Cloud.");
}

namespace {

struct ActionName {
    StatusAction action;
    const char* name;
};
// Read in both directions, by statusActionName and statusActionFromName, so a name handed to the
// view is understood when it comes back.
constexpr ActionName kActionNames[] = {{StatusAction::pause, "pause"},
                                       {StatusAction::resume, "resume"},
                                       {StatusAction::retry, "retry"},
                                       {StatusAction::syncNow, "syncNow"}};

StatusButtonView button(StatusAction action) {
    switch (action) {
    case StatusAction::pause:
        return {action, QObject::tr("Pausar"), "pause"};
    case StatusAction::resume:
        return {action, QObject::tr("Reanudar"), "play_arrow"};
    case StatusAction::retry:
        return {action, QObject::tr("Reintentar"), "refresh"};
    case StatusAction::syncNow:
        break;
    }
    return {StatusAction::syncNow, QObject::tr("Sincronizar ahora"), "sync"};
}

} // namespace

// The list is in display order. While the engine is not running, each status except paused offers
// retry alone; paused offers resume whatever engineRunning says. With a running engine, error puts
// retry first, and the synced group puts pause first.
QList<StatusButtonView> statusButtons(SyncStatus status, bool hasFolder, bool engineRunning) {
    // The folder card just below has the ways to choose one.
    if (!hasFolder) return {};
    switch (status) {
    case SyncStatus::paused:
        return {button(StatusAction::resume)};
    case SyncStatus::synced:
    case SyncStatus::syncing:
    case SyncStatus::connecting:
        // The same two buttons in the same places all the time the folder is
        // synced: the status turns from one to the other every few seconds.
        if (engineRunning) return {button(StatusAction::pause), button(StatusAction::syncNow)};
        return {button(StatusAction::retry)};
    case SyncStatus::error:
        // A run that failed while the folder is watched can be paused too.
        if (engineRunning) return {button(StatusAction::retry), button(StatusAction::pause)};
        return {button(StatusAction::retry)};
    case SyncStatus::disconnected:
        break;
    }
    return {button(StatusAction::retry)};
}

QString statusActionName(StatusAction action) {
    for (const ActionName& a : kActionNames)
        if (a.action == action) return QString::fromLatin1(a.name);
    return {};
}

std::optional<StatusAction> statusActionFromName(const QString& name) {
    for (const ActionName& a : kActionNames)
        if (name == QLatin1String(a.name)) return a.action;
    return std::nullopt;
}

// Zero and negative counts give an empty text. One has a sentence of its own because noun and
// adjective both change in the plural.
QString pendingText(int pending) {
    if (pending <= 0) return {};
    if (pending == 1) return QObject::tr("1 operación pendiente");
    return QString::number(pending) + QObject::tr(" operaciones pendientes");
}

QString uploadProgressText(const QString& name, qint64 sent, qint64 total) {
    // The integer division rounds down: 512 of 1536 gives 33. A total of 0 gives 0 instead of a
    // division by zero, and the clamp holds the result at 100 if sent goes past total.
    const qint64 percent = total > 0 ? std::clamp<qint64>(sent * 100 / total, 0, 100) : 0;
    // All four values go into a single arg() call. With chained calls, a file name that contains
    // "%2" would itself be taken for a place marker.
    return QObject::tr("Subiendo «%1»: %2 de %3 (%4 %)")
        .arg(name, sizeText(sent), sizeText(total), QString::number(percent));
}

QString bannerText(const std::optional<QString>& realtimeError) {
    if (!realtimeError) return QObject::tr("Tiempo real desconectado");
    return QObject::tr("Tiempo real: ") + *realtimeError;
}

QString avatarLetter(const std::optional<QString>& name) {
    if (!name || name->isEmpty()) return QStringLiteral("?");
    // The first character as the user sees it (a surrogate pair stays whole).
    const qsizetype n = name->at(0).isHighSurrogate() && name->size() > 1 ? 2 : 1;
    return name->left(n).toUpper();
}

const QStringList& permissionCodes() {
    static const QStringList codes{"VIEW",   "DOWNLOAD", "UPLOAD", "EDIT",
                                   "DELETE", "MOVE",     "SHARE",  "MANAGE"};
    return codes;
}

// The table holds source texts, which QT_TR_NOOP only marks for the translation tools. tr() runs
// at each call, so the label follows the translation installed at that moment although the table
// is built once.
QString permissionLabel(const QString& code) {
    static const QHash<QString, const char*> labels{{"VIEW", QT_TR_NOOP("Ver")},
                                                    {"DOWNLOAD", QT_TR_NOOP("Descargar")},
                                                    {"UPLOAD", QT_TR_NOOP("Crear / Subir")},
                                                    {"EDIT", QT_TR_NOOP("Editar")},
                                                    {"DELETE", QT_TR_NOOP("Eliminar")},
                                                    {"MOVE", QT_TR_NOOP("Mover")},
                                                    {"SHARE", QT_TR_NOOP("Compartir")},
                                                    {"MANAGE", QT_TR_NOOP("Administrar")}};
    const auto it = labels.constFind(code);
    return it == labels.cend() ? code : QObject::tr(*it);
}

// ---- for the views ----------------------------------------------------------

QVariantMap UiHelpers::fileIcon(const QString& name, const QVariant& mimeType) const {
    const IconInfo info = fileIconFor(name, optionalText(mimeType));
    return {{"icon", info.icon}, {"color", colorName(info.color)}};
}

QVariantMap UiHelpers::fileRow(bool lockKnown, bool locked, bool ownedByMe,
                               const QVariant& lockedBy, qint64 size) const {
    const RowState s = rowState(lockKnown, locked, ownedByMe);
    const std::optional<QString> by = optionalText(lockedBy);
    // The view gets the button as a name, empty for none. lockText and lockIcon are filled in that
    // case too, with the release wording, so lockButton alone tells whether there is a button.
    const char* button = s.lockButton == LockButton::lock      ? "lock"
                         : s.lockButton == LockButton::release ? "release"
                                                               : "";
    return {{"badge", s.badge},
            {"badgeColor", colorName(s.badgeColor)},
            {"badgeTextColor", colorName(s.badgeTextColor)},
            {"secondLine", rowSecondLine(lockKnown, locked, ownedByMe, by, size)},
            {"secondLineColor", colorName(s.lockedByOther ? palette::orangeText : palette::grey)},
            {"showOpen", s.showOpen},
            {"lockButton", QString::fromLatin1(button)},
            {"lockText", s.lockButton == LockButton::lock ? tr("Bloquear") : tr("Dejar de editar")},
            {"lockIcon", s.lockButton == LockButton::lock ? "lock" : "lock_open"}};
}

QString UiHelpers::fileRowName(const QString& name, bool lockShown, bool lockKnown, bool locked,
                               bool ownedByMe, const QVariant& lockedBy, qint64 size) const {
    return fileRowAccessibleName(name, lockShown, lockKnown, locked, ownedByMe,
                                 optionalText(lockedBy), size);
}

// A name that is no known status is shown as disconnected. Without a folder the name is not looked
// at, and only then is message filled.
QVariantMap UiHelpers::status(const QString& statusName, bool hasFolder) const {
    const StatusView v =
        hasFolder ? statusView(statusFromName(statusName).value_or(SyncStatus::disconnected))
                  : noFolderView();
    return {{"icon", v.icon},
            {"color", colorName(v.color)},
            {"title", v.title},
            {"message", hasFolder ? QString() : noFolderText()}};
}

// The first rule that applies gives the text, so a name with both a slash and a control character
// is refused for the slash. Only the exact names "." and ".." are refused by the first rule; "..a"
// passes it.
std::optional<QString> nameProblem(const QString& name) {
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QObject::tr("El nombre no puede ser «.» ni «..»");
    if (name.contains(u'/') || name.contains(u'\\'))
        return QObject::tr("El nombre no puede contener «/» ni «\\»");
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QObject::tr("El nombre no puede contener caracteres de control");
    // The limit is on UTF-8 bytes, not on characters: 255 times "a" passes, while 128 times "ñ"
    // makes 256 bytes and is refused.
    if (name.toUtf8().size() > 255)
        return QObject::tr("El nombre es demasiado largo (máximo 255 bytes)");
    return std::nullopt;
}

} // namespace velmora
