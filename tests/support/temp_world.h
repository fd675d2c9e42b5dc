#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace velmora::test {

// A private HOME (and XDG directories) for the lifetime of the object, so a
// test gets its own settings, logs and application data.
class TempWorld {
public:
    TempWorld();
    ~TempWorld();
    QString home() const { return _dir.path(); }
    QString path(const QString& rel) const { return _dir.filePath(rel); }

private:
    QTemporaryDir _dir;
    QByteArray _oldHome;
    bool _hadHome = false;
};

} // namespace velmora::test
