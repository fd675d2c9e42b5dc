/*
 * Shows the sync status as a tray icon with a tooltip and a menu, and turns clicks into signals
 * for others to act on. _update() works out the whole look from the current state objects, so
 * whatever changes in them just calls it again. Both objects may be null, which gives the
 * disconnected look and hides the folder entry.
 */
#include "tray.h"

#include "app/app_state.h"
#include "sync_engine/sync_state.h"
#include "ui/ui_helpers.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPixmap>

namespace velmora {

Tray::Tray(SyncState* state, QObject* parent)
    : QObject(parent)
    , _state(state)
    , _menu(new QMenu) {
    QAction* open = _menu->addAction(tr("Abrir Velmora Cloud"));
    connect(open, &QAction::triggered, this, &Tray::openRequested);
    _openFolder = _menu->addAction(tr("Abrir carpeta"));
    connect(_openFolder, &QAction::triggered, this, &Tray::openFolderRequested);
    _pauseResume = _menu->addAction(tr("Pausar sincronización"));
    connect(_pauseResume, &QAction::triggered, this, [this] {
        // Decided from the status at the moment of the click, not from the entry's text.
        if (_state && _state->status() == SyncStatus::paused)
            emit resumeRequested();
        else
            emit pauseRequested();
    });
    _menu->addSeparator();
    QAction* quit = _menu->addAction(tr("Salir"));
    connect(quit, &QAction::triggered, this, &Tray::quitRequested);
    _icon.setContextMenu(_menu);
    connect(&_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // Other reasons, such as the right click that opens the menu, do not ask for the window.
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick)
            emit openRequested();
    });
    if (_state) connect(_state, &SyncState::changed, this, &Tray::_update);
    // Sets the first look; it uses _pauseResume and _openFolder, so it has to come after the menu
    // is built.
    _update();
}

Tray::~Tray() {
    // The menu has no parent, and QSystemTrayIcon does not take ownership of a context menu.
    delete _menu;
}

void Tray::show() {
    _icon.show();
}

void Tray::setAppState(AppState* app) {
    if (_app) disconnect(_app, nullptr, this, nullptr);
    _app = app;
    if (app) connect(app, &AppState::changed, this, &Tray::_update);
    _update();
}

void Tray::showMessage(const QString& title, const QString& text) {
    // Without a state the empty name gives the grey dot. messageShown() follows whether or not the
    // desktop displays the balloon.
    _icon.showMessage(title, text, iconFor(_state ? _state->statusName() : QString()));
    emit messageShown(title, text);
}

QString Tray::tooltipFor(const QString& statusName, const QString& label, const QString& message) {
    Q_UNUSED(statusName);
    QString text = QStringLiteral("Velmora Cloud — ") + label;
    // The message goes on a second line; when it is empty, the tooltip is just the name and the
    // label.
    if (!message.isEmpty()) text += QStringLiteral("\n") + message;
    return text;
}

QIcon Tray::iconFor(const QString& statusName) {
    // The logo with a dot in the status colour at its lower right.
    QPixmap pixmap(64, 64);
    // A new QPixmap has undefined contents, so it must be filled before painting.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QPixmap logo(QStringLiteral(":/velmora/assets/logo.png"));
    if (!logo.isNull()) {
        const QPixmap scaled = logo.scaled(64, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // Centred across the width: a square logo scales to 48x48 and is drawn at x = 8. Without
        // the logo the icon is the dot alone.
        p.drawPixmap((64 - scaled.width()) / 2, 4, scaled);
    }
    // Grey stays for names not listed below, "disconnected" and the empty one among them.
    QColor dot = palette::grey;
    if (statusName == QLatin1String("synced"))
        dot = palette::green;
    else if (statusName == QLatin1String("syncing") || statusName == QLatin1String("connecting"))
        dot = palette::blue;
    else if (statusName == QLatin1String("paused"))
        dot = palette::amber;
    else if (statusName == QLatin1String("error"))
        dot = palette::red;
    p.setPen(QPen(Qt::white, 4));
    p.setBrush(dot);
    // The pen is centred on the edge and adds 2 pixels on each side, so the dot spans 36 to 64
    // across and 34 to 62 down and just fits the pixmap.
    p.drawEllipse(QRectF(38, 36, 24, 24));
    return QIcon(pixmap);
}

void Tray::_update() {
    const QString status = _state ? _state->statusName() : QStringLiteral("disconnected");
    _icon.setIcon(iconFor(status));
    _icon.setToolTip(_state ? tooltipFor(status, _state->label(), _state->message())
                            : QStringLiteral("Velmora Cloud"));
    const bool paused = _state && _state->status() == SyncStatus::paused;
    _pauseResume->setText(paused ? tr("Reanudar sincronización") : tr("Pausar sincronización"));
    // Hidden while no folder is set; AppState::changed brings the entry back once there is one.
    _openFolder->setVisible(_app && !_app->rootFolderText().isEmpty());
}

} // namespace velmora
