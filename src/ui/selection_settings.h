#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

namespace velmora {

class AppState;
class SyncSession;

// The "Carpeta y selección" choice of folders and the "Archivos ignorados"
// patterns, without their drawing: the server's folder tree with what is
// synchronised here, the big new folders that wait for a yes, why a folder
// left out is still here, and the user's ignore patterns. Every change is
// stored (SelectionStore, the settings) and a sync is asked for at once.
class SelectionSettings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* session READ sessionObject WRITE setSessionObject NOTIFY changed)
    Q_PROPERTY(
        QObject* syncSession READ syncSessionObject WRITE setSyncSessionObject NOTIFY changed)
    // One row per folder shown (those below a folder collapsed are not):
    // path, name, depth, checked, enabled (its parent is synchronised),
    // waiting, sizeText, hasChildren, expanded.
    Q_PROPERTY(QVariantList folders READ folders NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString loadError READ loadError NOTIFY changed)
    // The big new folders that wait: path, sizeText.
    Q_PROPERTY(QVariantList waiting READ waiting NOTIFY changed)
    // Why a folder left out is still here; empty when none is.
    Q_PROPERTY(QString keptText READ keptText NOTIFY changed)
    Q_PROPERTY(QString limitText READ limitText NOTIFY changed)
    Q_PROPERTY(QStringList builtInPatterns READ builtInPatterns CONSTANT)
    Q_PROPERTY(QString userPatternsText READ userPatternsText NOTIFY changed)
    Q_PROPERTY(QString patternsError READ patternsError NOTIFY changed)

public:
    explicit SelectionSettings(QObject* parent = nullptr);

    QObject* sessionObject() const;
    void setSessionObject(QObject* o);
    QObject* syncSessionObject() const;
    void setSyncSessionObject(QObject* o);

    QVariantList folders() const;
    bool loading() const { return _loading; }
    QString loadError() const { return _loadError; }
    QVariantList waiting() const;
    QString keptText() const;
    QString limitText() const;
    static QStringList builtInPatterns();
    QString userPatternsText() const;
    QString patternsError() const { return _patternsError; }

    // Reads the server's folder tree again.
    Q_INVOKABLE void reload();
    Q_INVOKABLE void setChecked(const QString& path, bool on);
    Q_INVOKABLE void setExpanded(const QString& path, bool on);
    // The answer to a big new folder: yes brings it down, no leaves it out.
    Q_INVOKABLE void answerWaiting(const QString& path, bool yes);
    // The text box of the user's patterns, one per line; a wrong line is
    // told and nothing is stored.
    Q_INVOKABLE bool savePatterns(const QString& text);

    QCoro::Task<void> reloadNow();

signals:
    void changed();

private:
    void _changedSelection();
    QPointer<AppState> _app;
    QPointer<SyncSession> _syncSession;
    QList<QPair<qint64, QString>> _tree;
    QSet<QString> _expanded;
    bool _loading = false;
    QString _loadError;
    QString _patternsError;
};

} // namespace velmora
