#pragma once

#include <QByteArray>
#include <QDateTime>
#include <chrono>
#include <optional>

namespace velmora {

// A server that says it is busy (429 Too Many Requests, 503 Service
// Unavailable) is asked again after the wait it names in Retry-After, a
// bounded number of times. Which answers are retried depends on the request:
enum class RetryRule {
    Never,       // the user waits on it and is told at once (the sign-in)
    WhenRefused, // 429 only: the request was turned away before any work was done
    Idempotent,  // 429 and 503: asking again cannot do anything twice
};

struct BusyServer {
    static constexpr int kMaxRetries = 5;
    static constexpr std::chrono::seconds kMaxWait{60};
};

// Retry-After in seconds or as an HTTP date, from `now`; none when absent or
// unreadable. A date in the past is a wait of zero.
std::optional<std::chrono::seconds> parseRetryAfter(const QByteArray& value, const QDateTime& now);

// How long to wait before asking again, after `retriesSoFar` retries of a
// request under `rule` that got `status` with this Retry-After; none when
// the answer stands. The wait is the server's, at most kMaxWait; without one,
// 1, 2, 4… seconds.
std::optional<std::chrono::milliseconds> retryDelay(RetryRule rule, int status,
                                                    const QByteArray& retryAfter, int retriesSoFar,
                                                    const QDateTime& now);

} // namespace velmora
