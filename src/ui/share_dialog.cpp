/*
 * Holds the state of a dialog that shares one resource: its links and, for a folder, its
 * permission entries and possible recipients. The view's calls, such as load() and grant(), start
 * a coroutine and hand it to logFailure(). A successful change ends in refresh(), which reads the
 * lists again from the server instead of editing them here. The dialog can be closed or destroyed
 * during a request, so after a request each coroutine checks self, then _closed, before it touches
 * a member.
 */
#include "share_dialog.h"

#include "api/api_client.h"
#include "common/errors.h"
#include "common/log_failure.h"
#include "ui/ui_helpers.h"

#include <QClipboard>
#include <QGuiApplication>

namespace velmora {

ShareDialog::ShareDialog(std::shared_ptr<ApiClient> api, QString resourceType, qint64 id,
                         QString name, QObject* parent)
    : QObject(parent)
    , _api(std::move(api))
    , _type(std::move(resourceType))
    , _id(id)
    , _name(std::move(name)) {}

ShareDialog::~ShareDialog() = default;

QString ShareDialog::title() const {
    return tr("Compartir") + QStringLiteral(" \"") + _name + QStringLiteral("\"");
}

QVariantList ShareDialog::linkItems() const {
    QVariantList out;
    for (const ShareLink& link : _links)
        out.append(QVariantMap{{"id", link.id}, {"url", linkAddress(link)}});
    return out;
}

QVariantList ShareDialog::entryItems() const {
    QVariantList out;
    for (const Permission& entry : _entries) {
        QStringList labels;
        for (const QString& code : entry.codes)
            labels.append(permissionLabel(code));
        out.append(QVariantMap{{"id", entry.id},
                               {"subjectName", entry.subjectName},
                               {"permissions", labels.join(QStringLiteral(", "))}});
    }
    return out;
}

QVariantList ShareDialog::recipientItems() const {
    QVariantList out;
    const QList<Person>& list = _subjectType == QLatin1String("group") ? _groups : _users;
    for (const Person& p : list) {
        if (!p.id) continue;
        out.append(QVariantMap{{"id", *p.id}, {"name", p.name}});
    }
    return out;
}

std::optional<qint64> ShareDialog::_firstRecipient() const {
    const QList<Person>& list = _subjectType == QLatin1String("group") ? _groups : _users;
    if (list.isEmpty()) return std::nullopt;
    return list.first().id;
}

void ShareDialog::setSubjectType(const QString& type) {
    _subjectType = type.isEmpty() ? QStringLiteral("user") : type;
    // Replaced even if one was chosen: a user's id must not be sent with the type "group".
    _recipient = _firstRecipient();
    emit changed();
}

void ShareDialog::setRecipientValue(const QVariant& id) {
    bool ok = false;
    const qint64 n = id.toLongLong(&ok);
    // A null or a value that is no number leaves nobody chosen, and grantSelected() then refuses;
    // "12" becomes 12.
    _recipient = (id.isValid() && !id.isNull() && ok) ? std::optional(n) : std::nullopt;
    emit changed();
}

void ShareDialog::togglePermission(const QString& code) {
    // removeOne() returns false when the code is absent, so no code is in the list twice: toggling
    // x, y, x leaves just y.
    if (!_selected.removeOne(code)) _selected.append(code);
    emit changed();
}

QString ShareDialog::linkAddress(const ShareLink& link) const {
    if (!link.url.isEmpty()) return link.url;
    return (_api ? _api->baseUrl() : QString()) + QStringLiteral("/s/") + link.token;
}

void ShareDialog::_snack(const QString& text) {
    if (!_closed) emit snack(text);
}

// ---- operations -------------------------------------------------------------

void ShareDialog::load() {
    logFailure(refresh(), QStringLiteral("share load"));
}
void ShareDialog::grant() {
    logFailure(grantSelected(), QStringLiteral("grant"));
}
void ShareDialog::revoke(qint64 id) {
    logFailure(revokeEntry(id), QStringLiteral("revoke"));
}
void ShareDialog::createLink() {
    logFailure(makeLink(), QStringLiteral("createLink"));
}
void ShareDialog::deleteLink(qint64 id) {
    logFailure(removeLink(id), QStringLiteral("deleteLink"));
}
void ShareDialog::copy() {
    copyLink();
}

void ShareDialog::close() {
    // deleteLater() waits for the event loop, so a coroutine can resume before the object is gone;
    // _closed stops it in that interval, the QPointer afterwards.
    _closed = true;
    deleteLater();
}

QCoro::Task<void> ShareDialog::refresh() {
    QPointer<ShareDialog> self(this);
    // A share of its own keeps the client alive through the requests even if the dialog is
    // deleted.
    const std::shared_ptr<ApiClient> api = _api;
    _loading = true;
    _error.reset();
    emit changed();
    try {
        const QList<ShareLink> all = co_await api->shareLinks();
        if (!self || _closed) co_return;
        // The answer can hold other resources' links; type and id must both match, as a number
        // alone may belong to another type.
        QList<ShareLink> links;
        for (const ShareLink& link : all)
            if (link.resourceType == _type && link.resourceId == _id) links.append(link);
        _links = std::move(links);
        if (isFolder()) {
            // Awaited into a local: assigning straight to _entries could write to a deleted
            // dialog.
            QList<Permission> entries = co_await api->aclEntries(_id);
            if (!self || _closed) co_return;
            _entries = std::move(entries);
            People people = co_await api->companyPeople();
            if (!self || _closed) co_return;
            _users = std::move(people.users);
            _groups = std::move(people.groups);
            // A reload keeps the recipient already chosen.
            if (!_recipient) _recipient = _firstRecipient();
        }
    } catch (const std::exception& e) {
        if (!self || _closed) co_return;
        // Lists read before the failure stay: if aclEntries() throws, the links are new and the
        // entries are the old ones.
        _error = velmora::errorText(e);
    }
    if (!self || _closed) co_return;
    _loading = false;
    emit changed();
}

QCoro::Task<void> ShareDialog::makeLink() {
    QPointer<ShareDialog> self(this);
    const std::shared_ptr<ApiClient> api = _api;
    std::optional<QString> failure;
    try {
        const ShareLink link = co_await api->createShareLink(_id, _type);
        if (!self || _closed) co_return;
        _createdLink = linkAddress(link);
        emit changed();
    } catch (const std::exception& e) {
        // Only recorded here; the check below must come first, since _snack() reads a member.
        failure = velmora::errorText(e);
    }
    if (!self || _closed) co_return;
    if (failure) {
        _snack(*failure);
        co_return;
    }
    co_await refresh();
}

void ShareDialog::copyLink() {
    // Set by makeLink(), so there is nothing to copy before a link has been made.
    if (!_createdLink) return;
    if (_clipboard)
        _clipboard(*_createdLink);
    else if (QClipboard* c = QGuiApplication::clipboard())
        c->setText(*_createdLink);
    _snack(tr("Enlace copiado"));
}

QCoro::Task<void> ShareDialog::removeLink(qint64 linkId) {
    QPointer<ShareDialog> self(this);
    const std::shared_ptr<ApiClient> api = _api;
    // The answer is not examined; a network failure ends here without a reload.
    co_await api->deleteShareLink(linkId);
    if (!self || _closed) co_return;
    co_await refresh();
}

QCoro::Task<void> ShareDialog::grantSelected() {
    if (!_recipient || _selected.isEmpty()) {
        _snack(tr("Selecciona un destinatario y al menos un permiso"));
        co_return;
    }
    QPointer<ShareDialog> self(this);
    const std::shared_ptr<ApiClient> api = _api;
    std::optional<QString> failure;
    try {
        co_await api->grantAcl(_id, _selected, *_recipient, _subjectType);
    } catch (const std::exception& e) {
        failure = velmora::errorText(e);
    }
    if (!self || _closed) co_return;
    if (failure) {
        _snack(*failure);
        co_return;
    }
    // Cleared only after the grant succeeded, so a failed one can be tried again with the same
    // choice.
    _selected.clear();
    emit changed();
    co_await refresh();
}

QCoro::Task<void> ShareDialog::revokeEntry(qint64 entryId) {
    QPointer<ShareDialog> self(this);
    const std::shared_ptr<ApiClient> api = _api;
    // Not caught here: a failure leaves through the task, to logFailure() when started by
    // revoke(), and the list is not reloaded.
    co_await api->revokeAcl(entryId);
    if (!self || _closed) co_return;
    co_await refresh();
}

} // namespace velmora
