#include "share_dialog.h"

#include "api/api_client.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/log_failure.h"
#include "ui/ui_helpers.h"

#include <QClipboard>
#include <QGuiApplication>

namespace velmora {

namespace bj = boost::json;

namespace {

// A JSON number (or a text of digits) as an integer.
std::optional<qint64> number(const bj::value* v) {
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return qint64(v->as_uint64());
    if (v->is_double()) {
        const double d = v->as_double();
        if (d == double(qint64(d))) return qint64(d);
        return std::nullopt;
    }
    if (v->is_string()) {
        bool ok = false;
        const qint64 n = json::toQString(v->as_string()).toLongLong(&ok);
        if (ok) return n;
    }
    return std::nullopt;
}

QList<bj::object> objects(const bj::array& a) {
    QList<bj::object> out;
    for (const bj::value& e : a)
        if (e.is_object()) out.append(e.as_object());
    return out;
}

// A member that should hold a list of records; none when missing.
QList<bj::object> objects(const bj::value* v) {
    if (!v || !v->is_array()) return {};
    return objects(v->as_array());
}

} // namespace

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
    for (const bj::object& link : _links)
        out.append(
            QVariantMap{{"id", number(link.if_contains("id")).value_or(0)}, {"url", _url(link)}});
    return out;
}

QVariantList ShareDialog::entryItems() const {
    QVariantList out;
    for (const bj::object& entry : _entries) {
        QStringList labels;
        if (const bj::value* p = entry.if_contains("permissions"); p && p->is_array())
            for (const bj::value& code : p->as_array())
                if (code.is_string())
                    labels.append(permissionLabel(json::toQString(code.as_string())));
        out.append(
            QVariantMap{{"id", number(entry.if_contains("id")).value_or(0)},
                        {"subjectName", json::stringIf(entry, "subject_name").value_or(QString())},
                        {"permissions", labels.join(QStringLiteral(", "))}});
    }
    return out;
}

QVariantList ShareDialog::recipientItems() const {
    QVariantList out;
    const QList<bj::object>& list = _subjectType == QLatin1String("group") ? _groups : _users;
    for (const bj::object& r : list) {
        const std::optional<qint64> id = number(r.if_contains("id"));
        if (!id) continue;
        out.append(
            QVariantMap{{"id", *id}, {"name", json::stringIf(r, "name").value_or(QString())}});
    }
    return out;
}

std::optional<qint64> ShareDialog::_firstRecipient() const {
    const QList<bj::object>& list = _subjectType == QLatin1String("group") ? _groups : _users;
    if (list.isEmpty()) return std::nullopt;
    return number(list.first().if_contains("id"));
}

void ShareDialog::setSubjectType(const QString& type) {
    _subjectType = type.isEmpty() ? QStringLiteral("user") : type;
    _recipient = _firstRecipient();
    emit changed();
}

void ShareDialog::setRecipientValue(const QVariant& id) {
    bool ok = false;
    const qint64 n = id.toLongLong(&ok);
    _recipient = (id.isValid() && !id.isNull() && ok) ? std::optional(n) : std::nullopt;
    emit changed();
}

void ShareDialog::togglePermission(const QString& code) {
    if (!_selected.removeOne(code)) _selected.append(code);
    emit changed();
}

QString ShareDialog::_url(const bj::object& link) const {
    if (const std::optional<QString> url = json::stringIf(link, "url"); url && !url->isEmpty())
        return *url;
    return (_api ? _api->baseUrl() : QString()) + QStringLiteral("/s/") +
           json::stringIf(link, "token").value_or(QString());
}

void ShareDialog::_snack(const QString& text) {
    if (!_closed) emit snack(text);
}

// ---- operations -------------------------------------------------------------

void ShareDialog::load() {
    logFailure(_load(), QStringLiteral("share load"));
}
void ShareDialog::grant() {
    logFailure(_grant(), QStringLiteral("grant"));
}
void ShareDialog::revoke(qint64 id) {
    logFailure(_revoke(id), QStringLiteral("revoke"));
}
void ShareDialog::createLink() {
    logFailure(_createLink(), QStringLiteral("createLink"));
}
void ShareDialog::deleteLink(qint64 id) {
    logFailure(_deleteLink(id), QStringLiteral("deleteLink"));
}
void ShareDialog::copy() {
    _copy();
}

void ShareDialog::close() {
    _closed = true;
    deleteLater();
}

QCoro::Task<void> ShareDialog::_load() {
    QPointer<ShareDialog> self(this);
    const std::shared_ptr<ApiClient> api = _api;
    _loading = true;
    _error.reset();
    emit changed();
    try {
        const bj::array all = co_await api->shareLinks();
        if (!self || _closed) co_return;
        QList<bj::object> links;
        for (const bj::value& v : all) {
            if (!v.is_object()) continue;
            const bj::object& link = v.as_object();
            if (json::stringIf(link, "resource_type").value_or(QString()) != _type) continue;
            if (number(link.if_contains("resource_id")) != std::optional<qint64>(_id)) continue;
            links.append(link);
        }
        _links = std::move(links);
        if (_isFolder()) {
            const bj::array entries = co_await api->aclEntries(_id);
            if (!self || _closed) co_return;
            _entries = objects(entries);
            const bj::object people = co_await api->companyPeople();
            if (!self || _closed) co_return;
            _users = objects(people.if_contains("users"));
            _groups = objects(people.if_contains("groups"));
            if (!_recipient) _recipient = _firstRecipient();
        }
    } catch (const std::exception& e) {
        if (!self || _closed) co_return;
        _error = velmora::errorText(e);
    }
    if (!self || _closed) co_return;
    _loading = false;
    emit changed();
}

QCoro::Task<void> ShareDialog::_createLink() {
    QPointer<ShareDialog> self(this);
    const std::shared_ptr<ApiClient> api = _api;
    std::optional<QString> failure;
    try {
        const bj::object link = co_await api->createShareLink(_id, _type);
        if (!self || _closed) co_return;
        _createdLink = _url(link);
        emit changed();
    } catch (const std::exception& e) {
        failure = velmora::errorText(e);
    }
    if (!self || _closed) co_return;
    if (failure) {
        _snack(*failure);
        co_return;
    }
    co_await _load();
}

void ShareDialog::_copy() {
    if (!_createdLink) return;
    if (_clipboard)
        _clipboard(*_createdLink);
    else if (QClipboard* c = QGuiApplication::clipboard())
        c->setText(*_createdLink);
    _snack(tr("Enlace copiado"));
}

QCoro::Task<void> ShareDialog::_deleteLink(qint64 linkId) {
    QPointer<ShareDialog> self(this);
    const std::shared_ptr<ApiClient> api = _api;
    // The answer is not examined; a network failure ends here without a reload.
    co_await api->deleteShareLink(linkId);
    if (!self || _closed) co_return;
    co_await _load();
}

QCoro::Task<void> ShareDialog::_grant() {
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
    _selected.clear();
    emit changed();
    co_await _load();
}

QCoro::Task<void> ShareDialog::_revoke(qint64 entryId) {
    QPointer<ShareDialog> self(this);
    const std::shared_ptr<ApiClient> api = _api;
    co_await api->revokeAcl(entryId);
    if (!self || _closed) co_return;
    co_await _load();
}

} // namespace velmora
