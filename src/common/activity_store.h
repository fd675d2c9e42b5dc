#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>

namespace velmora {

// One file operation the sync or the file browser carried out.
struct ActivityEntry {
    enum class Kind {
        Uploaded,
        Downloaded,
        DeletedHere,     // a server deletion carried to the sync folder
        DeletedOnServer, // a local deletion carried up, or a delete in the browser
        Moved,
        ConflictCopy,
        Failed,
    };

    QDateTime time;
    Kind kind = Kind::Uploaded;
    // Relative to the sync folder when `local`; the server path otherwise.
    QString path;
    QString oldPath; // where a moved file was
    QString reason;  // why a failure failed
    bool local = true;

    bool operator==(const ActivityEntry&) const = default;
};

// What the views call a kind: "Subido", "Copia en conflicto"…
QString activityLabel(ActivityEntry::Kind kind);

// The stable name of a kind ("uploaded", "conflict_copy"…), as the file and
// the command line write it; none for a name no kind has.
QString activityKindName(ActivityEntry::Kind kind);
std::optional<ActivityEntry::Kind> activityKindFromName(const QString& name);

// The last kMaxEntries file operations, newest first, kept across restarts in
// one file. Entries come in bursts (a first sync of thousands of files), so
// the file is not written per entry: a write follows an addition within
// kWriteDelay, flush() writes at once (the end of a sync run, quitting), and
// going away writes what is pending.
class ActivityStore : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype kMaxEntries = 200;
    static constexpr std::chrono::milliseconds kWriteDelay{1000};

    explicit ActivityStore(QObject* parent = nullptr);
    ~ActivityStore() override;

    // Writes what is pending to the old file, then loads this one. A file
    // that cannot be read is set aside (FILE.bad) and the list starts empty.
    void setFile(const QString& file);
    QString file() const { return _file; }

    const QList<ActivityEntry>& entries() const { return _entries; }
    void add(ActivityEntry entry);
    // Writes the entries now if any changed since the last write; false when
    // the write failed (logged; tried again with the next change).
    bool flush();
    bool dirty() const { return _dirty; }

    // The file's text for these entries, and back; parsing throws on a
    // malformed file.
    static QByteArray serialize(const QList<ActivityEntry>& entries);
    static QList<ActivityEntry> parse(const QByteArray& text);

signals:
    // `entry` is now the first; the list had kMaxEntries already when
    // `droppedOldest` (its last entry went).
    void added(const velmora::ActivityEntry& entry, bool droppedOldest);
    // The whole list changed (another file was loaded).
    void reset();

private:
    void _load();

    QString _file;
    QList<ActivityEntry> _entries;
    bool _dirty = false;
    QTimer _writeTimer;
};

} // namespace velmora
