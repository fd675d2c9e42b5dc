// Placement of the server's folder tree below the root: time and peak memory
// for a very deep chain and for a large ordinary tree.
//
//   tree_bench [--folders N]
#include "sync_engine/folder_index.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <sys/resource.h>

using namespace velmora;

namespace {

double peakMiB() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

void measure(const char* what, const QList<ServerFolder>& tree) {
    QElapsedTimer t;
    t.start();
    const FolderPlacement placed = placeFolders(tree, NameRule::Posix);
    const qint64 ms = t.elapsed();
    std::printf("%-34s %8lld folders  %6lld ms  placed %lld, passed over %lld  (peak %.1f MiB)\n",
                what, static_cast<long long>(tree.size()), static_cast<long long>(ms),
                static_cast<long long>(placed.paths.size()),
                static_cast<long long>(placed.passedOver.size()), peakMiB());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 n = 200000;
    const QStringList args = app.arguments();
    if (const qsizetype i = args.indexOf("--folders"); i >= 0 && i + 1 < args.size())
        n = args.at(i + 1).toLongLong();

    QList<ServerFolder> chain;
    chain.reserve(n);
    for (qint64 id = 1; id <= n; ++id)
        chain.append(
            {id, QStringLiteral("carpeta"), id > 1 ? std::optional(id - 1) : std::nullopt});
    measure("one chain, children first", QList<ServerFolder>(chain.rbegin(), chain.rend()));
    measure("one chain, parents first", chain);

    // An ordinary company tree: ten sub-folders a folder, about six levels.
    QList<ServerFolder> wide;
    wide.reserve(n);
    for (qint64 id = 1; id <= n; ++id)
        wide.append({id, QStringLiteral("Carpeta %1").arg(id),
                     id > 10 ? std::optional((id - 1) / 10) : std::nullopt});
    measure("ten sub-folders a folder", wide);
    return 0;
}
