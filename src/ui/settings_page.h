#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>
#include <qcorotask.h>

namespace velmora {

class AppState;
class DefaultAppOpener;
class SyncSession;

// The settings page without its drawing. The session's settings themselves
// stay with AppState (the same setters the command line's --proxy and
// --ca-file go through); this page turns what the person typed or picked
// into them, says why a value is refused (and changes nothing then), and
// does the page's own jobs: starting at login, opening the activity log and
// the diagnostic archive.
class SettingsPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* session READ sessionObject WRITE setSessionObject NOTIFY changed)
    // The sync session whose record the diagnostic archive sums up.
    Q_PROPERTY(
        QObject* syncSession READ syncSessionObject WRITE setSyncSessionObject NOTIFY changed)

    // "system", "none" or "manual", and the manual proxy's parts.
    Q_PROPERTY(QString proxyMode READ proxyMode NOTIFY changed)
    Q_PROPERTY(QString proxyHost READ proxyHost NOTIFY changed)
    Q_PROPERTY(QString proxyPort READ proxyPort NOTIFY changed)
    Q_PROPERTY(QString proxyUser READ proxyUser NOTIFY changed)
    // A password is kept in the keychain for the proxy's user (never shown).
    Q_PROPERTY(bool proxyHasPassword READ proxyHasPassword NOTIFY changed)
    Q_PROPERTY(QString proxyError READ proxyError NOTIFY changed)
    Q_PROPERTY(QString caFile READ caFile NOTIFY changed)
    // Who the company's certificates name (one line each), empty without a file.
    Q_PROPERTY(QString caSubject READ caSubject NOTIFY changed)
    Q_PROPERTY(QString caError READ caError NOTIFY changed)
    // The limits as the fields show them: "" for none.
    Q_PROPERTY(QString uploadLimitText READ uploadLimitText NOTIFY changed)
    Q_PROPERTY(QString downloadLimitText READ downloadLimitText NOTIFY changed)
    Q_PROPERTY(QString limitsError READ limitsError NOTIFY changed)
    Q_PROPERTY(bool startAtLogin READ startAtLogin WRITE setStartAtLogin NOTIFY changed)
    Q_PROPERTY(bool trayAvailable READ trayAvailable CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    // {name, licence} of each component the program ships with.
    Q_PROPERTY(QVariantList licences READ licences CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)

public:
    explicit SettingsPage(QObject* parent = nullptr);
    ~SettingsPage() override;

    void setAppState(AppState* app);
    QObject* sessionObject() const;
    void setSessionObject(QObject* o);
    QObject* syncSessionObject() const;
    void setSyncSessionObject(QObject* o);
    // Opens the activity log (default: the desktop's opener).
    void setOpener(std::unique_ptr<DefaultAppOpener> opener);
    // The program written into the autostart entry (default: this one).
    void setProgram(QString program) { _program = std::move(program); }

    QString proxyMode() const;
    QString proxyHost() const;
    QString proxyPort() const;
    QString proxyUser() const;
    bool proxyHasPassword() const;
    QString proxyError() const { return _proxyError; }
    QString caFile() const;
    QString caSubject() const;
    QString caError() const { return _caError; }
    QString uploadLimitText() const;
    QString downloadLimitText() const;
    QString limitsError() const { return _limitsError; }
    bool startAtLogin() const;
    void setStartAtLogin(bool on);
    static bool trayAvailable();
    static QString version();
    static QVariantList licences();
    bool busy() const { return _busy; }

    // "Guardar" of the proxy: `password` empty keeps the one stored for the
    // same user and host.
    Q_INVOKABLE void applyProxy(const QString& mode, const QString& host, const QString& port,
                                const QString& user, const QString& password);
    Q_INVOKABLE void chooseCaFile(const QUrl& file); // empty: cancelled
    Q_INVOKABLE void clearCaFile();
    Q_INVOKABLE void applyLimits(const QString& upload, const QString& download);
    Q_INVOKABLE void openLog();
    Q_INVOKABLE void createDiagnostics(const QUrl& file); // empty: cancelled
    // The file to offer the save picker: a dated name in the documents folder.
    Q_INVOKABLE QUrl diagnosticsFile() const;

    // The same, awaited (tests).
    QCoro::Task<void> applyProxyNow(QString mode, QString host, QString port, QString user,
                                    QString password);
    QCoro::Task<void> setCaFileNow(QString path);
    QCoro::Task<bool> openLogNow();
    // Raises nothing: a failure is told as a message.
    void createDiagnosticsNow(const QString& path);

    // A limit field's text in KB/s: blank or 0 is none. Raises Error, in
    // words for the user, for anything but a whole number up to kMaxLimit.
    static int parseSpeedLimit(const QString& text, const QString& what);
    static constexpr int kMaxLimitKBps = 10'000'000;
    // The local file a picker answered, or nothing for one that is not a
    // local file named by an absolute path. Qt's own save picker answers a
    // bare path (no "file:" scheme), its open picker a file URL.
    static std::optional<QString> pickedFile(const QUrl& answer);
    // The proxy URL of a manual proxy (what AppState::setProxy takes).
    // Raises Error for a missing or malformed host or port.
    static QString manualProxy(const QString& host, const QString& port, const QString& user,
                               const QString& password);
    // One line per certificate of a PEM text: its subject's common name and
    // organisation.
    static QString certificateSubjects(const QByteArray& pem);

signals:
    void changed();
    // A sentence for the user (a snack message).
    void message(const QString& text);

private:
    QPointer<AppState> _app;
    QPointer<SyncSession> _syncSession;
    std::shared_ptr<DefaultAppOpener> _opener;
    QString _program;
    QString _proxyError;
    QString _caError;
    QString _limitsError;
    bool _busy = false;
};

} // namespace velmora
