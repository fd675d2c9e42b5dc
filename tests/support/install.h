#pragma once

#include "app/app_state.h"
#include "async_test.h"
#include "platform/secret_store.h"

#include <QSettings>
#include <QTemporaryDir>
#include <memory>
#include <optional>

namespace velmora::test {

// One installation: a settings file and a secret store that outlive the
// AppState objects made on them (a restart makes a new AppState).
struct Install {
    QTemporaryDir dir;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();

    QString settingsPath() const { return dir.filePath("settings.ini"); }
    std::unique_ptr<QSettings> settings() const {
        return std::make_unique<QSettings>(settingsPath(), QSettings::IniFormat);
    }
    std::unique_ptr<AppState> start() {
        auto s = std::make_unique<AppState>(settings(), secrets);
        runTask(s->init());
        return s;
    }
    std::optional<QString> stored(const QString& key) const {
        auto s = settings();
        return s->contains(key) ? std::optional<QString>(s->value(key).toString()) : std::nullopt;
    }
    std::optional<QString> token() const { return runTask(secrets->read("token")); }
};

} // namespace velmora::test
