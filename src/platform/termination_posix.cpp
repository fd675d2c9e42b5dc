/*
 * Turns SIGINT and SIGTERM into terminationRequested through a pipe: the handler writes a byte,
 * and a notifier on the read end calls request() from the event loop.
 */
#include "platform/termination.h"

#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace velmora {

namespace {
int g_pipe[2] = {-1, -1};

void onSignal(int) {
    const char c = 1;
    // A handler may only make async-signal-safe calls, which write() is and emitting a Qt signal
    // is not.
    [[maybe_unused]] const auto n = ::write(g_pipe[1], &c, 1);
}
} // namespace

Termination::Termination(QObject* parent)
    : QObject(parent) {
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char buf[16];
        // Emptied completely, or the notifier would fire again for the bytes left over.
        while (::read(g_pipe[0], buf, sizeof buf) > 0) {
        }
        request();
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

Termination::~Termination() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

void Termination::request() {
    if (_requested) return;
    _requested = true;
    emit terminationRequested();
}

} // namespace velmora
