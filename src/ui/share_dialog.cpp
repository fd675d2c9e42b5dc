/*
 * Builds rows for the view from server records and runs the sharing requests as coroutines. The
 * button methods hand a task to logFailure; after a successful request the task calls refresh,
 * which refills the links and, for a folder, the entries, users and groups. The chosen recipient
 * and selected codes are matched against those lists to decide what a grant sends. After each
 * await the code checks that the object still exists and is not closed before it touches a member.
 */
#include "share_dialog.h"

#include "api/api_client.h"
#include "common/errors.h"
#include "common/log_failure.h"
#include "ui/ui_helpers.h"

#include <QClipboard>
#include <QGuiApplication>
#include <algorithm>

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
        const bool isGroup = entry.subjectType == QLatin1String("group");
        // The address beside the name tells two people of the same name apart.
        QString email;
        // Only a user entry that carries an id gets an address; for groups, entries without an id
        // and users not in the loaded list it stays empty.
        if (!isGroup && entry.subjectId)
            for (const Person& p : _users)
                if (p.id == entry.subjectId) email = p.email;
        out.append(QVariantMap{{"id", entry.id},
                               {"subjectName", entry.subjectName},
                               {"email", email},
                               {"isGroup", isGroup},
                               {"permissions", labels.join(QStringLiteral(", "))}});
    }
    return out;
}

const QList<Person>& ShareDialog::_recipientList() const {
    return _subjectType == QLatin1String("group") ? _groups : _users;
}

QVariantList ShareDialog::recipientItems() const {
    QVariantList out;
    const bool users = _subjectType != QLatin1String("group");
    for (const Person& p : _recipientList()) {
        // A grant is sent with the recipient's id, so a person or group without one cannot be
        // offered.
        if (!p.id) continue;
        // Checked for users only: a group whose id happens to equal the signed-in user's stays in
        // the list.
        if (users && _signedInUser && *p.id == *_signedInUser) continue;
        out.append(QVariantMap{{"id", *p.id}, {"name", p.name}, {"email", p.email}});
    }
    return out;
}

// The pointer leads into _users or _groups and is valid only until refresh replaces them, so it
// must not be kept across an await.
const Person* ShareDialog::_chosenPerson() const {
    if (!_recipient) return nullptr;
    for (const Person& p : _recipientList())
        if (p.id == _recipient) return &p;
    return nullptr;
}

// Finds the entry the chosen recipient already holds, or null. An entry without a subject type
// passes the type check. An id decides alone: if it differs, the entry is skipped even when the
// names are equal. The pointer leads into _entries, which refresh replaces.
const Permission* ShareDialog::_entryOfRecipient() const {
    if (!_recipient) return nullptr;
    const Person* person = _chosenPerson();
    for (const Permission& e : _entries) {
        if (!e.subjectType.isEmpty() && e.subjectType != _subjectType) continue;
        if (e.subjectId) {
            if (*e.subjectId == *_recipient) return &e;
            continue;
        }
        // An entry that does not say whose it is is known by its name.
        if (person && !person->name.isEmpty() && e.subjectName == person->name) return &e;
    }
    return nullptr;
}

// Held codes keep their order and new ones follow without duplicates: with a and b held and b and
// c selected, the result is a, b, c.
QStringList ShareDialog::grantedCodes() const {
    const Permission* held = _entryOfRecipient();
    QStringList codes = held ? held->codes : QStringList();
    for (const QString& code : _selected)
        if (!codes.contains(code)) codes.append(code);
    return codes;
}

void ShareDialog::setSignedInUser(std::optional<qint64> id) {
    _signedInUser = id;
    // The id may arrive after a choice was made, so a recipient that turns out to be the signed-in
    // user is dropped here as well as in setRecipientValue.
    if (_subjectType != QLatin1String("group") && _recipient && _recipient == id)
        _recipient.reset();
    emit changed();
}

void ShareDialog::setSubjectType(const QString& type) {
    _subjectType = type.isEmpty() ? QStringLiteral("user") : type;
    // The old id came from the other list and could match an unrelated subject in the new one.
    _recipient.reset();
    emit changed();
}

void ShareDialog::setRecipientValue(const QVariant& id) {
    bool ok = false;
    const qint64 n = id.toLongLong(&ok);
    // An invalid, null or non-numeric value clears the choice: "12" gives 12, "abc" gives no
    // recipient.
    _recipient = (id.isValid() && !id.isNull() && ok) ? std::optional(n) : std::nullopt;
    if (_subjectType != QLatin1String("group") && _recipient && _recipient == _signedInUser)
        _recipient.reset();
    emit changed();
}

void ShareDialog::togglePermission(const QString& code) {
    // removeOne returns false when the code was not selected, and only then is it appended.
    if (!_selected.removeOne(code)) _selected.append(code);
    emit changed();
}

QString ShareDialog::linkAddress(const ShareLink& link) const {
    if (!link.url.isEmpty()) return link.url;
    // A link without its own url gets one from the client's base URL: token abc ends in /s/abc.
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
    // Deletion waits for the event loop, so a request that resumes before then is stopped by this
    // flag.
    _closed = true;
    deleteLater();
}

// Links are stored before the folder requests start, so if one of those fails the new links stay
// beside the earlier entries and people.
QCoro::Task<void> ShareDialog::refresh() {
    QPointer<ShareDialog> self(this);
    // This copy keeps the client alive while a request is suspended, even if the dialog is
    // destroyed meanwhile.
    const std::shared_ptr<ApiClient> api = _api;
    _loading = true;
    _error.reset();
    emit changed();
    try {
        const QList<ShareLink> all = co_await api->shareLinks();
        // self must be tested first, because _closed is itself a member of the object that may be
        // gone.
        if (!self || _closed) co_return;
        QList<ShareLink> links;
        // Both type and id must match, so a file and a folder with the same id do not show each
        // other's links.
        for (const ShareLink& link : all)
            if (link.resourceType == _type && link.resourceId == _id) links.append(link);
        _links = std::move(links);
        if (isFolder()) {
            QList<Permission> entries = co_await api->aclEntries(_id);
            if (!self || _closed) co_return;
            _entries = std::move(entries);
            People people = co_await api->companyPeople();
            if (!self || _closed) co_return;
            _users = std::move(people.users);
            _groups = std::move(people.groups);
            // A recipient no longer listed is no longer chosen.
            if (_recipient && !_chosenPerson()) _recipient.reset();
        }
    } catch (const std::exception& e) {
        if (!self || _closed) co_return;
        // The namespace is spelled out because the member errorText() would otherwise hide the
        // free function.
        _error = velmora::errorText(e);
    }
    if (!self || _closed) co_return;
    // Reached after success and failure alike, so an error also ends the loading state.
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
        // Set before the reload, so the new address can be copied even if refresh fails.
        _createdLink = linkAddress(link);
        emit changed();
    } catch (const std::exception& e) {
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
    if (_createdLink) copyAddress(*_createdLink);
}

void ShareDialog::copyAddress(const QString& address) {
    if (address.isEmpty()) return;
    if (_clipboard)
        _clipboard(address);
    else if (QClipboard* c = QGuiApplication::clipboard())
        c->setText(address);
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
    // all_of is true for an empty list, so this test relies on the earlier return when nothing is
    // selected.
    if (const Permission* held = _entryOfRecipient();
        held && std::all_of(_selected.cbegin(), _selected.cend(),
                            [held](const QString& c) { return held->codes.contains(c); })) {
        // Nothing to add: no request, and the user learns why nothing changed.
        const Person* person = _chosenPerson();
        const QString name = person && !person->name.isEmpty() ? person->name : held->subjectName;
        _selected.clear();
        emit changed();
        _snack(tr("%1 ya tiene esos permisos").arg(name));
        co_return;
    }
    QPointer<ShareDialog> self(this);
    const std::shared_ptr<ApiClient> api = _api;
    const QStringList codes = grantedCodes();
    std::optional<QString> failure;
    try {
        co_await api->grantAcl(_id, codes, *_recipient, _subjectType);
    } catch (const std::exception& e) {
        failure = velmora::errorText(e);
    }
    if (!self || _closed) co_return;
    if (failure) {
        _snack(*failure);
        co_return;
    }
    // Cleared only after success; a failed grant keeps the selection for another try.
    _selected.clear();
    emit changed();
    co_await refresh();
}

QCoro::Task<void> ShareDialog::revokeEntry(qint64 entryId) {
    QPointer<ShareDialog> self(this);
    const std::shared_ptr<ApiClient> api = _api;
    // An exception leaves the coroutine here, so the entries are then not reloaded.
    co_await api->revokeAcl(entryId);
    if (!self || _closed) co_return;
    co_await refresh();
}

} // namespace velmora
