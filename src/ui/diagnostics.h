#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QSettings;

namespace velmora {

// The diagnostic archive for support: a ZIP of the activity log, the settings
// without secrets, a summary of the sync record (counts, folder, cursor; no
// file names, no contents) and the versions of what runs.
struct DiagnosticSources {
    QString logFile;      // the activity log
    QString manifestFile; // the signed-in account's sync record; empty: none
    QString syncFolder;   // the sync folder set; empty: none
    const QSettings* settings = nullptr;
    // Values that must never reach the archive (the token, the proxy's
    // password), blotted out wherever they appear, the log included.
    QStringList secrets;
};

// The log's last part that goes into the archive: a log is never cut, and
// support needs its end.
inline constexpr qint64 kDiagnosticLogBytes = 20LL << 20;

// "key = value" lines, sorted; a key that names a secret (token, password,
// secret) shows "(oculto)", a URL loses its password, and `secrets` are
// blotted out.
QString settingsWithoutSecrets(const QSettings& settings, const QStringList& secrets);
QString syncRecordSummary(const QString& manifestFile, const QString& syncFolder);
QString versionsText();
// `text` with every one of `secrets` (non-empty ones) replaced by "(oculto)".
QByteArray blotOut(QByteArray text, const QStringList& secrets);

// Writes the archive to `zipFile` (replacing it only once it is complete).
// Raises Error, in the user's words, when it cannot be written.
void writeDiagnosticArchive(const QString& zipFile, const DiagnosticSources& sources);

} // namespace velmora
