/*
 * Collects the log's end, the settings, a summary of the sync record and the versions as text, and
 * packs them into a ZIP. The first three pass through blotOut after they are formatted, so a
 * secret is found wherever it ended up in the text; the versions come from the program and its
 * libraries and skip that step. The functions share no state, and what can't be read becomes a
 * line of text, while a failure to write the archive is thrown.
 */
#include "ui/diagnostics.h"

#include "api/http_transfer.h"
#include "common/errors.h"
#include "common/zip_writer.h"
#include "sync_engine/manifest.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QSaveFile>
#include <QSettings>
#include <QSysInfo>
#include <QUrl>
#include <boost/version.hpp>
#include <openssl/crypto.h>

namespace velmora {

namespace {

const QString kHidden = QStringLiteral("(oculto)");

bool namesSecret(const QString& key) {
    // The last part of the key decides, in any case of letters: "proxy/Password" is hidden,
    // "tokens/count" is not.
    const QString last = key.section(u'/', -1).toLower();
    for (const char* word : {"token", "password", "secret", "contraseña"})
        if (last.contains(QString::fromUtf8(word))) return true;
    return false;
}

// A value that is a URL with a password keeps everything but the password.
QString withoutUrlPassword(const QString& value) {
    if (!value.contains(QLatin1String("://")) || !value.contains(u'@')) return value;
    const QUrl url(value);
    if (!url.isValid() || url.password().isEmpty()) return value;
    return url.toString(QUrl::RemovePassword);
}

QString valueText(const QVariant& v) {
    // QVariant::toString gives an empty string for a list of several items, which would look like
    // a setting without a value.
    if (v.typeId() == QMetaType::QStringList) return v.toStringList().join(QStringLiteral(", "));
    return v.toString();
}

} // namespace

QByteArray blotOut(QByteArray text, const QStringList& secrets) {
    for (const QString& secret : secrets) {
        // An empty search text would match at every position and fill the text with marks.
        if (secret.isEmpty()) continue;
        text.replace(secret.toUtf8(), kHidden.toUtf8());
        // As it would appear inside a URL, too.
        const QByteArray encoded = QUrl::toPercentEncoding(secret);
        // A secret "p@ss" is also looked for as "p%40ss"; one that encodes to itself was dealt
        // with above.
        if (encoded != secret.toUtf8()) text.replace(encoded, kHidden.toUtf8());
    }
    return text;
}

QString settingsWithoutSecrets(const QSettings& settings, const QStringList& secrets) {
    QStringList keys = settings.allKeys();
    keys.sort();
    QString out;
    for (const QString& key : keys) {
        const QString value =
            namesSecret(key) ? kHidden : withoutUrlPassword(valueText(settings.value(key)));
        out += key + QStringLiteral(" = ") + value + u'\n';
    }
    // Run over the finished lines, so a secret held under a harmless key, or within a longer
    // value, is replaced too.
    return QString::fromUtf8(blotOut(out.toUtf8(), secrets));
}

QString syncRecordSummary(const QString& manifestFile, const QString& syncFolder) {
    QString out;
    const auto line = [&out](const QString& label, const QString& value) {
        out += label + QStringLiteral(": ") + value + u'\n';
    };
    line(QStringLiteral("Carpeta de sincronización"),
         syncFolder.isEmpty() ? QStringLiteral("ninguna") : QDir::toNativeSeparators(syncFolder));
    // From here each missing piece ends the summary early, with a line that says why: no record
    // file named, none on disk yet, or one that can't be loaded.
    if (manifestFile.isEmpty()) {
        line(QStringLiteral("Registro de sincronización"), QStringLiteral("ninguno (sin sesión)"));
        return out;
    }
    const QFileInfo info(manifestFile);
    line(QStringLiteral("Registro de sincronización"), QDir::toNativeSeparators(manifestFile));
    if (!info.exists()) {
        line(QStringLiteral("Estado del registro"), QStringLiteral("aún no existe"));
        return out;
    }
    line(QStringLiteral("Tamaño del registro"), QStringLiteral("%1 bytes").arg(info.size()));
    line(QStringLiteral("Guardado"), info.lastModified().toString(Qt::ISODate));
    Manifest m(manifestFile);
    try {
        // A damaged record is itself worth reporting, so the error becomes a line and the archive
        // is still written.
        m.loadSync();
    } catch (const std::exception& e) {
        line(QStringLiteral("Estado del registro"),
             QStringLiteral("no se puede leer: %1").arg(errorText(e)));
        return out;
    }
    line(QStringLiteral("Carpeta del registro"),
         m.root ? QDir::toNativeSeparators(*m.root) : QStringLiteral("sin indicar"));
    line(QStringLiteral("Archivos registrados"), QString::number(m.files.size()));
    line(QStringLiteral("Carpetas registradas"), QString::number(m.folders.size()));
    line(QStringLiteral("Cursor de cambios"), QString::number(m.cursor));
    // Tells whether there is a fingerprint, not its value.
    line(QStringLiteral("Evento del cursor"),
         m.cursorFingerprint() ? QStringLiteral("conocido") : QStringLiteral("desconocido"));
    line(QStringLiteral("Subida esperando su evento"),
         m.sentAfter ? QStringLiteral("sí, desde el cursor %1").arg(*m.sentAfter)
                     : QStringLiteral("no"));
    if (m.account)
        line(QStringLiteral("Cuenta del registro"),
             QStringLiteral("%1, usuario %2").arg(m.account->server).arg(m.account->user));
    const QFileInfo journal(m.journalFile());
    line(QStringLiteral("Diario pendiente"),
         journal.exists() ? QStringLiteral("%1 bytes").arg(journal.size()) : QStringLiteral("no"));
    return out;
}

QString versionsText() {
    QString out;
    const auto line = [&out](const QString& label, const QString& value) {
        out += label + QStringLiteral(": ") + value + u'\n';
    };
    line(QStringLiteral("Velmora Cloud"), QCoreApplication::applicationVersion());
    // qVersion() is the library loaded at run time, QT_VERSION_STR the headers built against; the
    // two can differ.
    line(QStringLiteral("Qt"),
         QStringLiteral("%1 (compilado con %2)")
             .arg(QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR)));
    line(QStringLiteral("libcurl"), http::transferLibraryVersion());
    line(QStringLiteral("OpenSSL"), QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION)));
    // The macro separates with underscores: "1_84" is shown as "1.84". It tells the headers used
    // for the build.
    line(QStringLiteral("Boost"), QStringLiteral(BOOST_LIB_VERSION).replace(u'_', u'.'));
    line(QStringLiteral("Sistema"),
         QStringLiteral("%1 (%2 %3, %4)")
             .arg(QSysInfo::prettyProductName(), QSysInfo::kernelType(), QSysInfo::kernelVersion(),
                  QSysInfo::currentCpuArchitecture()));
    // platformName() needs a QGuiApplication; a run with a plain QCoreApplication leaves the line
    // out.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        line(QStringLiteral("Plataforma gráfica"), QGuiApplication::platformName());
    line(QStringLiteral("Idioma"), QLocale().name());
    line(QStringLiteral("Creado"), QDateTime::currentDateTime().toString(Qt::ISODate));
    return out;
}

void writeDiagnosticArchive(const QString& zipFile, const DiagnosticSources& sources) {
    QByteArray log;
    if (QFile f(sources.logFile); !sources.logFile.isEmpty() && f.open(QIODevice::ReadOnly)) {
        if (f.size() > kDiagnosticLogBytes) {
            // The limit is 20 << 20 = 20971520 bytes. A log 100 bytes longer is read from offset
            // 100, and what is left of the line cut there is thrown away.
            f.seek(f.size() - kDiagnosticLogBytes);
            f.readLine(); // from the start of a line
        }
        log = blotOut(f.readAll(), sources.secrets);
    } else {
        // A log that can't be opened still gets its entry, with this line in place of the content.
        log = QByteArrayLiteral("(sin registro de actividad)\n");
    }
    const QString settings =
        sources.settings ? settingsWithoutSecrets(*sources.settings, sources.secrets) : QString();

    // Writes go to a temporary file until commit(). An exception before that discards it and
    // leaves an earlier archive untouched.
    QSaveFile out(zipFile);
    if (!out.open(QIODevice::WriteOnly))
        throw Error(QStringLiteral("No se pudo crear el archivo de diagnóstico «%1»: %2")
                        .arg(QDir::toNativeSeparators(zipFile), out.errorString()));
    ZipWriter zip(&out);
    zip.add(QStringLiteral("velmora-cloud.log"), log);
    zip.add(QStringLiteral("ajustes.txt"), settings.toUtf8());
    zip.add(QStringLiteral("sincronizacion.txt"),
            blotOut(syncRecordSummary(sources.manifestFile, sources.syncFolder).toUtf8(),
                    sources.secrets));
    zip.add(QStringLiteral("versiones.txt"), versionsText().toUtf8());
    // A ZIP ends with its directory of entries, so this must come before the commit.
    zip.finish();
    // Fails as well when an earlier write did, such as on a full disk, so the writes above need no
    // test of their own.
    if (!out.commit())
        throw Error(QStringLiteral("No se pudo guardar el archivo de diagnóstico «%1»: %2")
                        .arg(QDir::toNativeSeparators(zipFile), out.errorString()));
}

} // namespace velmora
