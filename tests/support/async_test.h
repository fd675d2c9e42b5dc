#pragma once

// Running QCoro tasks to completion inside Qt Test slots.
//
//   AWAIT_OK(const auto folders, api.folders(7));     // fails the test on a throw
//   AWAIT_DONE(api.deleteFile("u"));                  // void tasks, or result unused
//   AWAIT_THROWS(ApiException, "Error", api.me());    // type and text form
//   AWAIT_THROWS(NetworkError, QString(), api.me());  // type only
//
// A task that has not finished after kTaskTimeoutMs fails the test instead of
// hanging it. The task keeps running in the background until it ends; its
// state is shared, so nothing it touches dies under it.

#include "common/errors.h"

#include <QEventLoop>
#include <QString>
#include <QTest>
#include <QTimer>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace velmora::test {

inline constexpr int kTaskTimeoutMs = 20000;

template <class T> struct Settled {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    bool done = false;
    std::exception_ptr error;
    std::optional<Value> value;
    QEventLoop* loop = nullptr;
};

template <class T> QCoro::Task<> driveTask(QCoro::Task<T> task, std::shared_ptr<Settled<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value.emplace();
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop) state->loop->quit();
}

// Runs the event loop until the task ends or the time is up.
template <class T>
std::shared_ptr<Settled<T>> settle(QCoro::Task<T> task, int timeoutMs = kTaskTimeoutMs) {
    auto state = std::make_shared<Settled<T>>();
    driveTask(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeoutMs);
        state->loop = &loop;
        loop.exec();
        state->loop = nullptr;
    }
    return state;
}

// "NetworkError: connection refused" for the failures of the core.
inline QString describeException(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const ApiException& x) {
        return QStringLiteral("ApiException: ") + errorText(x);
    } catch (const NetworkError& x) {
        return QStringLiteral("NetworkError: ") + errorText(x);
    } catch (const JsonFormatError& x) {
        return QStringLiteral("JsonFormatError: ") + errorText(x);
    } catch (const TypeError& x) {
        return QStringLiteral("TypeError: ") + errorText(x);
    } catch (const StateError& x) {
        return QStringLiteral("StateError: ") + errorText(x);
    } catch (const Error& x) {
        return QStringLiteral("Error: ") + errorText(x);
    } catch (const std::exception& x) {
        return QStringLiteral("std::exception: ") + errorText(x);
    } catch (...) {
        return QStringLiteral("an exception of unknown type");
    }
}

template <class T>
bool settledOk(const Settled<T>& s, const char* expr, const char* file, int line) {
    if (!s.done) {
        QTest::qFail(qPrintable(QStringLiteral("%1 did not finish").arg(QLatin1String(expr))), file,
                     line);
        return false;
    }
    if (s.error) {
        QTest::qFail(
            qPrintable(
                QStringLiteral("%1 threw %2").arg(QLatin1String(expr), describeException(s.error))),
            file, line);
        return false;
    }
    return true;
}

// Checks that the task threw E whose text form is `text` (any text when null).
template <class E, class T>
bool settledThrew(const Settled<T>& s, const QString& text, const char* typeName, const char* expr,
                  const char* file, int line) {
    auto fail = [&](const QString& why) {
        QTest::qFail(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(expr), why)), file,
                     line);
        return false;
    };
    if (!s.done) return fail(QStringLiteral("did not finish"));
    if (!s.error)
        return fail(QStringLiteral("expected %1 but it succeeded").arg(QLatin1String(typeName)));
    try {
        std::rethrow_exception(s.error);
    } catch (const E& e) {
        const QString actual = QString::fromUtf8(e.what());
        if (!text.isNull() && actual != text)
            return fail(QStringLiteral("%1 with text \"%2\", expected \"%3\"")
                            .arg(QLatin1String(typeName), actual, text));
        return true;
    } catch (...) {
        return fail(QStringLiteral("expected %1, got %2")
                        .arg(QLatin1String(typeName), describeException(s.error)));
    }
}

// Plain form for helpers that are not test slots: the result, or the task's
// exception rethrown; std::runtime_error when it did not finish in time.
template <class T> T runTask(QCoro::Task<T> task, int timeoutMs = kTaskTimeoutMs) {
    auto s = settle(std::move(task), timeoutMs);
    if (!s->done) throw std::runtime_error("task did not finish in time");
    if (s->error) std::rethrow_exception(s->error);
    if constexpr (!std::is_void_v<T>) return std::move(*s->value);
}

} // namespace velmora::test

#define VELMORA_TEST_CAT_(a, b) a##b
#define VELMORA_TEST_CAT(a, b) VELMORA_TEST_CAT_(a, b)

#define AWAIT_OK(decl, task)                                                                       \
    auto VELMORA_TEST_CAT(velmora_settled_, __LINE__) = ::velmora::test::settle(task);             \
    if (!::velmora::test::settledOk(*VELMORA_TEST_CAT(velmora_settled_, __LINE__), #task,          \
                                    __FILE__, __LINE__))                                           \
        return;                                                                                    \
    decl = std::move(*VELMORA_TEST_CAT(velmora_settled_, __LINE__)->value)

#define AWAIT_DONE(task)                                                                           \
    do {                                                                                           \
        auto velmora_settled = ::velmora::test::settle(task);                                      \
        if (!::velmora::test::settledOk(*velmora_settled, #task, __FILE__, __LINE__)) return;      \
    } while (false)

#define AWAIT_THROWS(ExceptionType, text, task)                                                    \
    do {                                                                                           \
        auto velmora_settled = ::velmora::test::settle(task);                                      \
        if (!::velmora::test::settledThrew<ExceptionType>(                                         \
                *velmora_settled, QString(text), #ExceptionType, #task, __FILE__, __LINE__))       \
            return;                                                                                \
    } while (false)
