#pragma once

#include "api/records.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcorotask.h>

namespace velmora {

class ApiClient;

// The share dialog of one file or folder, without its drawing: the public
// links (list, create, copy the new one's address, delete) and, for a folder,
// the access entries with the company's users and groups (grant, revoke).
// Every change ends with a full reload.
class ShareDialog : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by HomePage")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool isFolder READ isFolder CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString error READ errorText NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(QString createdLink READ createdLinkText NOTIFY changed)
    Q_PROPERTY(bool hasCreatedLink READ hasCreatedLink NOTIFY changed)
    Q_PROPERTY(QVariantList links READ linkItems NOTIFY changed)
    Q_PROPERTY(QVariantList entries READ entryItems NOTIFY changed)
    Q_PROPERTY(QVariantList recipients READ recipientItems NOTIFY changed)
    Q_PROPERTY(QString subjectType READ subjectType WRITE setSubjectType NOTIFY changed)
    Q_PROPERTY(QVariant recipient READ recipientValue WRITE setRecipientValue NOTIFY changed)
    Q_PROPERTY(QStringList selectedPermissions READ selectedPermissions NOTIFY changed)

public:
    using Clipboard = std::function<void(const QString&)>;

    ShareDialog(std::shared_ptr<ApiClient> api, QString resourceType, qint64 id, QString name,
                QObject* parent = nullptr);
    ~ShareDialog() override;

    QString title() const;
    bool isFolder() const { return _type == QLatin1String("folder"); }
    bool loading() const { return _loading; }
    const std::optional<QString>& error() const { return _error; }
    QString errorText() const { return _error.value_or(QString()); }
    bool hasError() const { return _error.has_value(); }
    const std::optional<QString>& createdLink() const { return _createdLink; }
    QString createdLinkText() const { return _createdLink.value_or(QString()); }
    bool hasCreatedLink() const { return _createdLink.has_value(); }
    const QList<ShareLink>& links() const { return _links; }
    const QList<Permission>& entries() const { return _entries; }
    const QList<Person>& users() const { return _users; }
    const QList<Person>& groups() const { return _groups; }
    QString subjectType() const { return _subjectType; }
    const std::optional<qint64>& recipient() const { return _recipient; }
    QVariant recipientValue() const { return _recipient ? QVariant(*_recipient) : QVariant(); }
    QStringList selectedPermissions() const { return _selected; }

    // For the view: {id, url}; {id, subjectName, email, isGroup,
    // permissions}; {id, name, email}.
    QVariantList linkItems() const;
    QVariantList entryItems() const;
    QVariantList recipientItems() const;

    // The signed-in user: never offered as a recipient (one cannot share
    // with oneself).
    void setSignedInUser(std::optional<qint64> id);

    // Subject type ("user" when none). The recipient is chosen anew: none
    // until the user picks one, so that nobody is given rights by default.
    void setSubjectType(const QString& type);
    void setRecipientValue(const QVariant& id);
    Q_INVOKABLE void togglePermission(const QString& code);
    Q_INVOKABLE bool isSelected(const QString& code) const { return _selected.contains(code); }

    // Puts a link's address on the clipboard and says so.
    Q_INVOKABLE void copyAddress(const QString& address);
    // Replaces the system clipboard (tests).
    void setClipboard(Clipboard c) { _clipboard = std::move(c); }

    // The buttons.
    Q_INVOKABLE void load();
    Q_INVOKABLE void grant();
    Q_INVOKABLE void revoke(qint64 entryId);
    Q_INVOKABLE void createLink();
    Q_INVOKABLE void deleteLink(qint64 linkId);
    Q_INVOKABLE void copy();
    // "Cerrar": requests under way are abandoned; their results are ignored.
    Q_INVOKABLE void close();

    QCoro::Task<void> refresh();
    QCoro::Task<void> grantSelected();
    QCoro::Task<void> revokeEntry(qint64 entryId);
    QCoro::Task<void> makeLink();
    QCoro::Task<void> removeLink(qint64 linkId);
    void copyLink();
    // The address shown for a link.
    QString linkAddress(const ShareLink& link) const;
    // The codes a grant to the chosen recipient sends: what that recipient
    // already holds here, then the selected codes it lacks. The server
    // replaces an entry's codes on a grant to the same user or group, and
    // "Agregar permiso" must add to them.
    QStringList grantedCodes() const;

signals:
    void changed();
    // A short message at the bottom of the window.
    void snack(const QString& text);

private:
    void _snack(const QString& text);
    const QList<Person>& _recipientList() const;
    const Person* _chosenPerson() const;
    const Permission* _entryOfRecipient() const;

    std::shared_ptr<ApiClient> _api;
    QString _type;
    qint64 _id;
    QString _name;
    bool _closed = false;
    Clipboard _clipboard;
    std::optional<qint64> _signedInUser;

    bool _loading = true;
    std::optional<QString> _error;
    std::optional<QString> _createdLink;
    QList<ShareLink> _links;
    QList<Permission> _entries;
    QList<Person> _users;
    QList<Person> _groups;
    QString _subjectType = QStringLiteral("user");
    std::optional<qint64> _recipient;
    QStringList _selected;
};

} // namespace velmora
