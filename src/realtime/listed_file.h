#pragma once

#include "api/records.h"

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace velmora {

// A file listed in the live folder view (one row): the server's file with its editing
// lock as this client knows it. The first five fields are fixed; the lock
// fields and the local path change, each change emitting changed().
//
// A new row does not know its lock yet (lockKnown false): the views draw it
// neutral until a lock status or an editing event tells, never "free".
class ListedFile : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 id READ id CONSTANT)
    Q_PROPERTY(QString uuid READ uuid CONSTANT)
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(qint64 size READ size CONSTANT)
    Q_PROPERTY(QString mimeType READ mimeTypeText CONSTANT)
    Q_PROPERTY(bool lockKnown READ lockKnown NOTIFY changed)
    Q_PROPERTY(bool locked READ locked NOTIFY changed)
    Q_PROPERTY(QString lockedBy READ lockedByText NOTIFY changed)
    Q_PROPERTY(bool ownedByMe READ ownedByMe NOTIFY changed)
    Q_PROPERTY(QString localPath READ localPathText NOTIFY changed)

public:
    ListedFile(qint64 id, QString uuid, QString name, qint64 size, std::optional<QString> mimeType,
               QObject* parent = nullptr);

    // A row for a server file; one without an id (the lock requests need it)
    // or a name raises TypeError. A size not given shows as 0.
    static std::shared_ptr<ListedFile> fromRemote(const RemoteFile& file);

    qint64 id() const { return _id; }
    const QString& uuid() const { return _uuid; }
    const QString& name() const { return _name; }
    qint64 size() const { return _size; }
    const std::optional<QString>& mimeType() const { return _mimeType; }
    bool lockKnown() const { return _lockKnown; }
    bool locked() const { return _locked; }
    const std::optional<QString>& lockedBy() const { return _lockedBy; }
    bool ownedByMe() const { return _ownedByMe; }
    const std::optional<QString>& localPath() const { return _localPath; }

    // The optional fields for views: the empty string for none.
    QString mimeTypeText() const { return _mimeType.value_or(QString()); }
    QString lockedByText() const { return _lockedBy.value_or(QString()); }
    QString localPathText() const { return _localPath.value_or(QString()); }

    // The three lock fields at once (one changed() when anything differs);
    // the lock is known from then on.
    void setLock(bool locked, std::optional<QString> lockedBy, bool ownedByMe);
    void setLocalPath(std::optional<QString> path);
    // Takes over the changing fields of another row of the same file.
    void takeStateFrom(const ListedFile& other);

signals:
    void changed();

private:
    qint64 _id;
    QString _uuid;
    QString _name;
    qint64 _size;
    std::optional<QString> _mimeType;
    bool _lockKnown = false;
    bool _locked = false;
    std::optional<QString> _lockedBy;
    bool _ownedByMe = false;
    std::optional<QString> _localPath;
};

using FileRow = std::shared_ptr<ListedFile>;

} // namespace velmora
