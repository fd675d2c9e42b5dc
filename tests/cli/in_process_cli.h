#pragma once

// The command line run in-process on a private settings file, keychain and
// data directory: one computer's HOME, kept across runs.

#include "app/app_state.h"
#include "async_test.h"
#include "cli/cloudcmd.h"
#include "platform/secret_store.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTextStream>
#include <memory>

namespace velmora::test {

struct InProcessCli {
    QTemporaryDir dir;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    QString out, err;
    bool progress = false; // as on a terminal

    int run(const QStringList& args, const QString& input = {}, int timeoutMs = kTaskTimeoutMs) {
        AppState app(std::make_unique<QSettings>(dir.filePath("s.ini"), QSettings::IniFormat),
                     secrets);
        out.clear();
        err.clear();
        QString in = input;
        QTextStream o(&out), e(&err), i(&in);
        CloudCmd cmd(app, o, e, i);
        cmd.setDataDir(dir.filePath("data"));
        cmd.setProgressShown(progress);
        return runTask(cmd.run(args), timeoutMs);
    }
};

} // namespace velmora::test
