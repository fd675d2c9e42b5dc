// velmora-cloud: the desktop client's window.

#include "app/app_state.h"
#include "app/instance_lock.h"
#include "common/app_log.h"
#include "platform/app_paths.h"
#include "platform/termination.h"
#include "realtime/realtime_service.h"
#include "session/sync_session.h"
#include "sync_engine/sync_state.h"
#include "ui/qt_translations.h"
#include "ui/shell.h"
#include "ui/single_instance.h"
#include "ui/tray.h"
#include "ui/tray_notifications.h"
#include "ui/ui_module.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTextStream>
#include <memory>

using namespace velmora;

namespace {

struct Program {
    std::unique_ptr<AppState> app;
    std::unique_ptr<SyncState> sync;
    std::unique_ptr<RealtimeService> realtime;
    // The one sync of the program, whichever page is shown and across
    // sign-ins (it drops an engine whose account signed out).
    std::unique_ptr<SyncSession> syncSession;
    std::unique_ptr<QQmlApplicationEngine> engine;
    std::unique_ptr<Tray> tray;
    std::unique_ptr<TrayNotifications> notifications;
    Shell shell;
};

// Start-up after the toolkit and the log: the session (its settings and, with
// a stored token, the signed-in user), then the shared objects (the sync
// session among them), then the window.
QCoro::Task<void> start(Program& p, SingleInstance& instance) {
    p.app = AppState::createDefault();
    co_await p.app->init();

    p.sync = std::make_unique<SyncState>();
    p.realtime = std::make_unique<RealtimeService>();
    p.syncSession = std::make_unique<SyncSession>();
    p.syncSession->setAppState(p.app.get());
    p.syncSession->setSyncState(p.sync.get());
    p.syncSession->setRealtime(p.realtime.get());
    p.shell.setSyncSession(p.syncSession.get());
    p.engine = std::make_unique<QQmlApplicationEngine>();
    setUpEngine(*p.engine,
                {p.app.get(), p.sync.get(), p.realtime.get(), p.syncSession.get(), &p.shell});
    // Hidden in the tray only where there is a tray to bring it back from,
    // and only for a session (the sign-in page is the window's whole job).
    p.shell.setStartHidden(p.app->startHidden() && p.app->signedIn() && Tray::available());
    p.engine->load(QUrl(QString::fromLatin1(kRootView)));
    // Qt's own texts (standard buttons, the pickers) in Spanish. After the
    // load: the engine installs Qt's catalog of the default locale as it
    // loads, and the translator installed last is asked first.
    const QString qtCatalogs = qtTranslationsDir();
    for (const QString& missing : installQtSpanishTexts(*QCoreApplication::instance(), qtCatalogs))
        AppLog::log(
            QStringLiteral("traducciones de Qt: falta %1_es en %2").arg(missing, qtCatalogs));
    if (p.engine->rootObjects().isEmpty()) {
        QTextStream(stderr) << "velmora-cloud: the window could not be loaded\n";
        QCoreApplication::exit(1);
        co_return;
    }
    auto* window = qobject_cast<QQuickWindow*>(p.engine->rootObjects().constFirst());
    p.shell.setWindow(window);

    if (Tray::available()) {
        p.tray = std::make_unique<Tray>(p.sync.get());
        p.shell.setTrayShown(true);
        QObject::connect(p.tray.get(), &Tray::openRequested, &p.shell, &Shell::showWindow);
        QObject::connect(p.tray.get(), &Tray::pauseRequested, &p.shell, &Shell::pause);
        QObject::connect(p.tray.get(), &Tray::resumeRequested, &p.shell, &Shell::resume);
        QObject::connect(p.tray.get(), &Tray::quitRequested, &p.shell, &Shell::quit);
        p.tray->setAppState(p.app.get());
        QObject::connect(p.tray.get(), &Tray::openFolderRequested, &p.shell, &Shell::openFolder);
        p.notifications = std::make_unique<TrayNotifications>(
            p.tray.get(), p.app.get(), p.sync.get(), p.realtime.get(), window);
        p.tray->show();
    }
    QObject::connect(&instance, &SingleInstance::activationRequested, &p.shell, &Shell::showWindow);
}

// The command line: --help, --version and the testing aid (the folder
// "Seleccionar carpeta" takes; empty when unset).
QUrl parseOptions(const QApplication& qapp) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Velmora Cloud: the desktop client's window."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption pickerAnswer(
        QStringLiteral("folder-picker-answer"),
        QStringLiteral("Testing aid: \"Seleccionar carpeta\" takes DIR as the sync folder "
                       "without showing the folder picker."),
        QStringLiteral("DIR"));
    parser.addOption(pickerAnswer);
    parser.process(qapp);
    if (!parser.isSet(pickerAnswer)) return {};
    return QUrl::fromLocalFile(parser.value(pickerAnswer));
}

} // namespace

int main(int argc, char** argv) {
    // 1. The toolkit, so that settings and platform services work from here on.
    QApplication qapp(argc, argv);
    setApplicationIdentity();
    QApplication::setApplicationDisplayName(QStringLiteral("Velmora Cloud"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/velmora/assets/velmora-cloud.png")));
    QGuiApplication::setDesktopFileName(QStringLiteral("velmora-cloud"));
    QApplication::setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const QUrl folderPickerAnswer = parseOptions(qapp);

    // 2. The activity log.
    AppLog::init(logDirectory());
    // Dates and sizes in Qt's pickers written as Spanish writes them, like
    // every other text of the window.
    if (QLocale().language() != QLocale::Spanish)
        QLocale::setDefault(QLocale(QLocale::Spanish, QLocale::Spain));

    // One instance per installation: a second start shows the first window.
    const QString dataDir = appDataDir();
    SingleInstance instance(dataDir);
    InstanceLock lock(dataDir);
    if (!lock.tryLock()) {
        if (instance.activateRunning()) return 0;
        QTextStream(stderr) << QObject::tr(
                                   "Velmora Cloud ya se está ejecutando con esta configuración "
                                   "(otro proceso sincroniza la carpeta).")
                            << "\n";
        return 1;
    }
    instance.listen();

    Program program;
    program.shell.setFolderPickerAnswer(folderPickerAnswer);
    // Ctrl-C or SIGTERM (a session ending) quit as the tray's "Salir" does.
    Termination termination;
    QObject::connect(&termination, &Termination::terminationRequested, &program.shell,
                     &Shell::quit);
    start(program, instance);
    const int rc = QApplication::exec();
    // The window goes before the objects it shows.
    program.engine.reset();
    program.notifications.reset();
    program.tray.reset();
    return rc;
}
