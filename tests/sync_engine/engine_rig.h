#pragma once

// The engine's test rig: one engine on the scripted company server, with a
// temporary root and manifest.

#include "fake_cloud.h"
#include "sync_engine/sync_engine.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>

namespace velmora::test {

using namespace std::chrono_literals;

// One engine on a scripted server, a temporary root and manifest.
struct Rig {
    FakeCloud cloud;
    QTemporaryDir dir;
    SyncState state;
    std::shared_ptr<ApiClient> api;
    std::shared_ptr<SyncEngine> engine;
    QPointer<ScriptedWatch> watch;
    QList<QString> closed;

    Rig() {
        api = std::make_shared<ApiClient>(cloud.server.url(), QStringLiteral("t"));
        make();
    }
    QString root() const { return dir.filePath("root"); }
    QString manifestPath() const { return dir.filePath("app/manifest.json"); }
    void make(const QString& rootPath = QString()) {
        engine = SyncEngine::create(api, QStringLiteral("pc"), QStringLiteral("dev-uuid"),
                                    std::make_unique<Manifest>(manifestPath()),
                                    rootPath.isEmpty() ? root() : rootPath, &state);
        engine->setWatchFactory([this] {
            auto w = std::make_unique<ScriptedWatch>();
            watch = w.get();
            return w;
        });
        engine->setTimings(60ms, 1h);
        // The scripted server has no listing of its files; the tests of the
        // full reconciliation turn it on with one.
        engine->setHealPeriod(0ms);
        engine->onFileClosed = [this](const QString& name) { closed << name; };
    }
    QString path(const QString& rel) const { return root() + u'/' + rel; }
    void write(const QString& rel, const QByteArray& bytes) const {
        QDir().mkpath(QFileInfo(path(rel)).absolutePath());
        QFile f(path(rel));
        if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(rel));
        f.write(bytes);
    }
    QByteArray read(const QString& rel) const {
        QFile f(path(rel));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    bool exists(const QString& rel) const { return QFileInfo::exists(path(rel)); }
    // Every file below the root (relative paths), sorted.
    QStringList files() const {
        QStringList out;
        QDirIterator it(root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(root()).relativeFilePath(it.next());
        out.sort();
        return out;
    }
    struct Row {
        QString path;
        std::optional<QString> uuid;
        std::optional<QString> hash;
        qint64 size = 0;
    };
    // Writes the manifest a previous run would have left.
    void record(const QList<Row>& rows, const QList<QPair<QString, qint64>>& folders = {},
                qint64 cursor = 0) const {
        Manifest m(manifestPath());
        m.cursor = cursor;
        for (const Row& row : rows)
            m.files.insert(row.path, ManifestEntry{row.uuid, row.hash, row.size});
        for (const auto& [path, id] : folders)
            m.folders.insert(path, id);
        m.saveSync();
    }
    void writeManifest(const QByteArray& text) const {
        QDir().mkpath(QFileInfo(manifestPath()).absolutePath());
        QFile f(manifestPath());
        if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write the manifest");
        f.write(text);
    }
    const ManifestEntry* entry(const QString& rel) const {
        return engine->manifest().files.find(rel);
    }
};

inline bj::object initiateBody(const FakeCloud& c, int i) {
    return json::asObject(c.requestsTo("POST", "/upload/initiate").at(i).json());
}

} // namespace velmora::test
