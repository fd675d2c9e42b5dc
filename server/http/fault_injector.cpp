/*
 * Picks, from one seeded random engine, which requests fail and how, and turns an answer into a
 * failed one. parse yields the seed and rate that the constructor takes. draw consults covers
 * before it touches the engine, and the Fault it returns tells spoil how to alter a Reply.
 */
#include "http/fault_injector.h"

#include "http/http_util.h"

#include <cstdio>

namespace velmora::server::http {

const char* Fault::name() const {
    switch (kind) {
    case Kind::Error500:
        return "500";
    case Kind::Drop:
        return "drop";
    case Kind::Stall:
        return "stall";
    }
    return "?";
}

FaultInjector::FaultInjector(quint64 seed, double rate, int stallMs)
    : _rng(seed)
    , _rate(rate)
    , _stallMs(stallMs) {}

std::optional<std::pair<quint64, double>> FaultInjector::parse(const QString& text) {
    const QStringList parts = text.split(u':');
    if (parts.size() != 2) return std::nullopt;
    bool okSeed = false, okRate = false;
    const quint64 seed = parts[0].toULongLong(&okSeed);
    const double rate = parts[1].toDouble(&okRate);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    // "42:0.25" gives (42, 0.25); "42:1.5" gives none.
    if (!okSeed || !okRate || !(rate >= 0.0 && rate <= 1.0)) return std::nullopt;
    return std::make_pair(seed, rate);
}

bool FaultInjector::covers(const QByteArray& method, const QStringList& seg) {
    const auto is = [&](std::initializer_list<const char*> parts) {
        return segmentsMatch(seg, parts);
    };
    if (method == "GET")
        return is({"sync", "download", "*"}) || is({"sync", "changes"}) ||
               is({"folders", "tree"}) || is({"files"});
    if (method == "POST")
        return is({"files", "upload", "initiate"}) || is({"files", "upload", "*", "chunk"}) ||
               is({"files", "upload", "*", "complete"}) || is({"folders"});
    if (method == "DELETE")
        return is({"sync", "files", "*"}) || is({"files", "*"}) || is({"folders", "*"});
    return false;
}

std::optional<Fault> FaultInjector::draw(const QByteArray& method, const QStringList& seg,
                                         const QString& path) {
    // Requests turned away here use up no random numbers, so they do not shift the faults of later
    // ones.
    if (_rate <= 0.0 || !covers(method, seg)) return std::nullopt;
    // Held for all the draws of one fault, so that another thread's draws cannot mix in.
    const std::lock_guard lock(_lock);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // The draw lies in [0, 1): at rate 0.25 a 0.1 fails and a 0.25 passes, and rate 1 lets nothing
    // through.
    if (unit(_rng) >= _rate) return std::nullopt;
    Fault f;
    // The range 0 to 2 must match the enumerators of Kind.
    f.kind = Fault::Kind(std::uniform_int_distribution<int>(0, 2)(_rng));
    // Half of the failures of a request that changes something come after the
    // change was committed, as when a server fails while answering. A stall
    // changes nothing: the request is cut before it is handled.
    const bool changes = method != "GET";
    // Drawn even for a GET or a stall, where it has no effect.
    const bool coin = std::uniform_int_distribution<int>(0, 1)(_rng) == 1;
    f.afterWork = changes && f.kind != Fault::Kind::Stall && coin;
    f.cutAt = unit(_rng);
    std::fprintf(stderr, "fault: %s %s %s%s\n", f.name(), method.constData(), qPrintable(path),
                 f.afterWork ? " (after the work)" : "");
    std::fflush(stderr);
    return f;
}

void FaultInjector::spoil(Reply& reply, const Fault& fault) {
    if (fault.kind == Fault::Kind::Drop) {
        // Status, headers and body stay whole: sending needs the full length to promise more than
        // it delivers.
        reply.cutAt = fault.cutAt;
        return;
    }
    reply = Reply::json(500, R"({"message":"fallo inyectado"})");
}

} // namespace velmora::server::http
