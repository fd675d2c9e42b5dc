#pragma once

#include "sync_engine/sync_state.h"
#include "ui/palette.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace velmora {

// An icon of the window's icon font (a ligature name) and its colour.
struct IconInfo {
    QString icon;
    QColor color;
    bool operator==(const IconInfo&) const = default;
};

// Icon and colour of a file by its name and MIME type; the first rule that
// matches wins (MIME type before extension for PDF, images, video and audio;
// spreadsheets, documents and archives by extension only).
IconInfo fileIconFor(const QString& name, const std::optional<QString>& mimeType);

// "512 B", "1.5 KB", "5120.0 MB": one decimal from 1 KiB up, "." whatever the locale.
QString sizeText(qint64 bytes);

// The folder filter: a filter of blanks only keeps everything; otherwise a
// name stays when it contains the filter, case ignored.
bool filterActive(const QString& filter);
bool matchesFilter(const QString& name, const QString& filter);

// The line shown when the folder (after the filter) has nothing to show.
QString emptyFolderText(const QString& filter);

// What a file row shows for its lock state. Until the lock is known the row
// is neutral ("Comprobando…", no lock button, the size, "Abrir" as for a free
// file): saying "Disponible" before the server did could make two people edit.
enum class LockButton { none, lock, release };
struct RowState {
    QString badge;
    QColor badgeColor;          // the badge's tint
    QColor badgeTextColor;      // its text: a darker shade that stays readable on the tint
    bool lockedByOther = false; // second line: who edits it, instead of the size
    bool showOpen = true;
    LockButton lockButton = LockButton::lock;
};
RowState rowState(bool lockKnown, bool locked, bool ownedByMe);
// The second line of a file row.
QString rowSecondLine(bool lockKnown, bool locked, bool ownedByMe,
                      const std::optional<QString>& lockedBy, qint64 size);

// What a screen reader says of a file row: its name, its size and, when the
// row shows one, its lock state ("plan.md, 1.2 KB, Bloqueado por Marta Ruiz").
// A search result shows no lock state, so `lockShown` is false for it.
QString fileRowAccessibleName(const QString& name, bool lockShown, bool lockKnown, bool locked,
                              bool ownedByMe, const std::optional<QString>& lockedBy, qint64 size);
// "Carpeta Ventas".
QString folderAccessibleName(const QString& name);

// How the status card presents a status: its icon, colour and title.
struct StatusView {
    QString icon;
    QColor color;
    QString title;
};
StatusView statusView(SyncStatus status);
// The same card before any sync folder is chosen: no status to show yet, an
// invitation to choose one instead.
StatusView noFolderView();
QString noFolderText();

// The status card's buttons, in order. Pausing is offered whenever a folder
// is synced (also while all is synced: that is when one pauses before a big
// change); syncing now beside it, except while paused (a run then would say
// "Sincronizado" of a folder nobody watches) and after a start that failed
// (retrying is the way on). Without a folder there is nothing to act on: the
// card points at the folder card's buttons.
enum class StatusAction { pause, resume, retry, syncNow };
struct StatusButtonView {
    StatusAction action;
    QString text;
    QString icon;
    bool operator==(const StatusButtonView&) const = default;
};
// `engineRunning`: an engine exists and its start did not fail nor was it stopped.
QList<StatusButtonView> statusButtons(SyncStatus status, bool hasFolder, bool engineRunning);
// "pause", "resume", "retry", "syncNow" (the view's names).
QString statusActionName(StatusAction action);
std::optional<StatusAction> statusActionFromName(const QString& name);

// "1 operación pendiente", "3 operaciones pendientes"; empty for 0.
QString pendingText(int pending);

// An upload from the file browser under way: "Subiendo «vídeo.mp4»: 512.0 MB
// de 1536.0 MB (33 %)" (the percentage rounded down: 100 % only once all is sent).
QString uploadProgressText(const QString& name, qint64 sent, qint64 total);

// The connection banner's text.
QString bannerText(const std::optional<QString>& realtimeError);

// Why the server would refuse this name for a file or folder, told before
// anything is sent (the dialog shows it under its field); none when only the
// server can tell (a name already taken there). The same rules and words as
// the server's: not "." or "..", no "/" or "\\", no control character, at
// most 255 bytes of UTF-8.
std::optional<QString> nameProblem(const QString& name);

// The avatar's letter: the name's first character in upper case, or "?".
QString avatarLetter(const std::optional<QString>& name);

// The share dialog's permission codes in display order, and their labels (a
// code without one is shown as itself).
const QStringList& permissionCodes();
QString permissionLabel(const QString& code);

// The helpers above for the views: the singleton Ui of the module Velmora.
class UiHelpers : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Ui)
    QML_SINGLETON
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QStringList permissionCodes READ codes CONSTANT)

public:
    using QObject::QObject;

    QColor accent() const { return palette::accent; }
    QStringList codes() const { return permissionCodes(); }

    // {icon, color}
    Q_INVOKABLE QVariantMap fileIcon(const QString& name, const QVariant& mimeType) const;
    Q_INVOKABLE QString formatBytes(qint64 bytes) const { return sizeText(bytes); }
    // {badge, badgeColor, secondLine, secondLineColor, showOpen, lockButton
    //  ("" | "lock" | "release"), lockText, lockIcon}
    Q_INVOKABLE QVariantMap fileRow(bool lockKnown, bool locked, bool ownedByMe,
                                    const QVariant& lockedBy, qint64 size) const;
    Q_INVOKABLE QString fileRowName(const QString& name, bool lockShown, bool lockKnown,
                                    bool locked, bool ownedByMe, const QVariant& lockedBy,
                                    qint64 size) const;
    Q_INVOKABLE QString folderName(const QString& name) const { return folderAccessibleName(name); }
    // {icon, color, title}; without a folder, the invitation to choose one
    // (and its text as `message`).
    Q_INVOKABLE QVariantMap status(const QString& statusName, bool hasFolder = true) const;
    Q_INVOKABLE QString pendingText(int pending) const { return velmora::pendingText(pending); }
    Q_INVOKABLE QString uploadText(const QString& name, qint64 sent, qint64 total) const {
        return uploadProgressText(name, sent, total);
    }
    Q_INVOKABLE QString emptyFolderText(const QString& filter) const {
        return velmora::emptyFolderText(filter);
    }
    Q_INVOKABLE QString permissionLabel(const QString& code) const {
        return velmora::permissionLabel(code);
    }
    Q_INVOKABLE QString avatarLetter(const QString& name) const {
        return velmora::avatarLetter(name.isEmpty() ? std::nullopt : std::optional(name));
    }
};

} // namespace velmora
