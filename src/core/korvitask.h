// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QObject>
#include <QPointer>

#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

template<typename T> class KorviTask;
template<typename T> class KorviPromise;

namespace Korvi::Private {

// The result slot of a task: an optional value, nothing for void.
template<typename T> struct TaskResult
{
    std::optional<T> result;
};
template<> struct TaskResult<void>
{ };

// State shared by several promises and tasks of one result (after a promise was copied, a second
// task was taken, or a promise was finished before its task existed).
template<typename T> struct TaskData : TaskResult<T>
{
    std::coroutine_handle<> continuation;
    QPointer<const QObject> context;
    bool finished = false;
    bool hasContext = false;
    // Promises that refer to this state; when it drops to zero nothing can finish it any more.
    // Wide enough that live copies cannot wrap it in practice; it sits in the padding after the
    // flags, so the shared state does not grow.
    uint32_t promiseCount = 0;
};

// Coroutine return hooks of KorviPromise: return_value for values, return_void for void.
template<typename T, typename Promise> struct PromiseReturn
{
    template<typename U = T> void return_value(U &&value)
    {
        static_cast<Promise *>(this)->finish(std::forward<U>(value));
    }
};
template<typename Promise> struct PromiseReturn<void, Promise>
{
    void return_void() { static_cast<Promise *>(this)->finish(); }
};

} // namespace Korvi::Private

// The producer side of a KorviTask: finishing it delivers the result and resumes the coroutine
// that awaits the task, synchronously inside finish(), on the caller's thread. Destroying the
// last promise of an unfinished task destroys the awaiting coroutine instead (it never resumes).
//
// The usual pair of one promise and one task needs no allocation. Copying a promise, taking a
// second task, or finishing before the task is taken switches to shared state.
//
// KorviPromise is also the promise type of coroutines that return KorviTask<T>: they start at
// once, and co_return finishes the task.
template<typename T> class KorviPromise : public Korvi::Private::PromiseReturn<T, KorviPromise<T>>
{
public:
    KorviPromise() = default;
    KorviPromise(const KorviPromise &other) { copyFrom(other); }
    KorviPromise(KorviPromise &&other) noexcept { moveFrom(std::move(other)); }
    ~KorviPromise() { release(); }

    KorviPromise &operator=(const KorviPromise &other)
    {
        if (this != &other) {
            // Share first, so that releasing our state cannot destroy what other refers to.
            other.makeShared();
            auto data = std::get<Shared>(other.d);
            release();
            d = std::move(data);
            ++std::get<Shared>(d)->promiseCount;
        }
        return *this;
    }
    KorviPromise &operator=(KorviPromise &&other) noexcept
    {
        if (this != &other) {
            release();
            moveFrom(std::move(other));
        }
        return *this;
    }

    // A task for this promise. The first one stays inline; further ones share the state.
    KorviTask<T> task()
    {
        if (auto *state = std::get_if<Inline>(&d); state && !state->task) {
            return KorviTask<T>(this);
        }
        makeShared();
        return KorviTask<T>(std::get<Shared>(d));
    }

    // Delivers the result. A result not yet taken is replaced; the awaiting coroutine is resumed
    // only by the first finish (or destroyed when its context object is gone).
    template<typename U>
    requires(!std::is_void_v<T> && std::is_constructible_v<T, U &&>) void finish(U &&value)
    {
        if (auto *state = std::get_if<Inline>(&d); state && state->task) {
            std::get<typename KorviTask<T>::Inline>(state->task->d)
                .result.emplace(std::forward<U>(value));
            std::get<typename KorviTask<T>::Inline>(state->task->d).finished = true;
        } else {
            makeShared();
            auto &data = *std::get<Shared>(d);
            data.result.emplace(std::forward<U>(value));
            data.finished = true;
        }
        resumeContinuation();
    }
    void finish() requires std::is_void_v<T>
    {
        if (auto *state = std::get_if<Inline>(&d); state && state->task) {
            std::get<typename KorviTask<T>::Inline>(state->task->d).finished = true;
        } else {
            makeShared();
            std::get<Shared>(d)->finished = true;
        }
        resumeContinuation();
    }

    // Switches from inline to shared state (nothing to do when already shared).
    void makeShared() const
    {
        auto *state = std::get_if<Inline>(&d);
        if (!state) {
            return;
        }
        auto data = std::make_shared<Korvi::Private::TaskData<T>>();
        data->promiseCount = 1;
        if (auto *task = state->task) {
            auto &taskState = std::get<typename KorviTask<T>::Inline>(task->d);
            if constexpr (!std::is_void_v<T>) {
                data->result = std::move(taskState.result);
            }
            data->finished = taskState.finished;
            data->continuation = std::exchange(state->continuation, {});
            data->context = std::move(state->context);
            data->hasContext = state->hasContext;
            task->d = data;
        }
        // Without a linked task a stored continuation could only belong to a task that no
        // longer exists: it is dropped with the inline state.
        d = std::move(data);
    }

    // Coroutine interface.
    KorviTask<T> get_return_object() { return task(); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void unhandled_exception() { throw; }

private:
    friend class KorviTask<T>;

    struct Inline
    {
        KorviTask<T> *task = nullptr;
        QPointer<const QObject> context;
        std::coroutine_handle<> continuation;
        bool hasContext = false;
    };
    using Shared = std::shared_ptr<Korvi::Private::TaskData<T>>;

    void copyFrom(const KorviPromise &other)
    {
        other.makeShared();
        d = std::get<Shared>(other.d);
        ++std::get<Shared>(d)->promiseCount;
    }

    void moveFrom(KorviPromise &&other) noexcept
    {
        if (auto *state = std::get_if<Inline>(&other.d)) {
            Inline taken {std::exchange(state->task, nullptr), std::move(state->context),
                          std::exchange(state->continuation, {}),
                          std::exchange(state->hasContext, false)};
            d = std::move(taken);
            if (auto *task = std::get<Inline>(d).task) {
                std::get<typename KorviTask<T>::Inline>(task->d).promise = this;
            }
        } else {
            d = std::move(std::get<Shared>(other.d));
            other.d = Inline {};
        }
    }

    // What destruction does: an awaiting coroutine that can no longer be finished is destroyed.
    void release() noexcept
    {
        std::coroutine_handle<> orphan;
        if (auto *state = std::get_if<Inline>(&d)) {
            if (state->task) {
                std::get<typename KorviTask<T>::Inline>(state->task->d).promise = nullptr;
                state->task = nullptr;
            }
            orphan = std::exchange(state->continuation, {});
        } else if (auto &data = std::get<Shared>(d)) {
            if (--data->promiseCount == 0) {
                orphan = std::exchange(data->continuation, {});
            }
        }
        // Leave a clean state before the coroutine's frame (and what it owns) goes away.
        d = Inline {};
        if (orphan) {
            orphan.destroy();
        }
    }

    void resumeContinuation()
    {
        std::coroutine_handle<> continuation;
        bool hasContext = false;
        bool contextAlive = false;
        if (auto *state = std::get_if<Inline>(&d)) {
            continuation = std::exchange(state->continuation, {});
            hasContext = state->hasContext;
            contextAlive = !state->context.isNull();
        } else {
            auto &data = *std::get<Shared>(d);
            continuation = std::exchange(data.continuation, {});
            hasContext = data.hasContext;
            contextAlive = !data.context.isNull();
        }
        if (!continuation) {
            return;
        }
        // Nothing of this promise is touched from here on: the coroutine may destroy it.
        if (!hasContext || contextAlive) {
            continuation.resume();
        } else {
            continuation.destroy();
        }
    }

    mutable std::variant<Inline, Shared> d;
};

// A single-result, single-consumer asynchronous result, awaited with co_await from a coroutine.
// Tasks are moved, not copied; further tasks on the same result come from KorviPromise::task().
template<typename T> class KorviTask
{
public:
    using promise_type = KorviPromise<T>;

    KorviTask(KorviTask &&other) noexcept { moveFrom(std::move(other)); }
    KorviTask &operator=(KorviTask &&other) noexcept
    {
        if (this != &other) {
            release();
            moveFrom(std::move(other));
        }
        return *this;
    }
    KorviTask(const KorviTask &) = delete;
    KorviTask &operator=(const KorviTask &) = delete;
    ~KorviTask() { release(); }

    // Binds the awaiting to `context`: when the object is gone by the time the result arrives,
    // the awaiting coroutine is destroyed instead of resumed. A null object counts as gone.
    // Has no effect on a finished task. Returns the task, so that
    // `co_await call().withContext(this)` binds and awaits in one expression. (For a named task,
    // bind first and then `co_await task;`: GCC 12 cannot await a returned lvalue reference to a
    // move-only awaiter. GCC 12.2 also refuses a braced list as an argument inside a `co_await`
    // expression, `co_await send(KorviIq {…})` or `co_await f({a, b})`, with "array used as
    // initializer" at the function's closing brace: build the value in a local first,
    // `auto iq = KorviIq {…}; co_await send(std::move(iq));`. And a task that is a parameter of
    // the coroutine is awaited into a local, `const bool done = co_await task;`, not inside a
    // condition: GCC 12 resumed a lost frame there.)
    KorviTask &withContext(const QObject *context) &
    {
        bindContext(context);
        return *this;
    }
    KorviTask &&withContext(const QObject *context) &&
    {
        bindContext(context);
        return std::move(*this);
    }

    // True when the result has arrived.
    bool await_ready() const noexcept
    {
        if (const auto *state = std::get_if<Inline>(&d)) {
            return state->finished;
        }
        const auto &data = std::get<Shared>(d);
        return data && data->finished;
    }

    // Stores the awaiting coroutine; when nothing can finish the task any more, the coroutine is
    // destroyed at once. A coroutine that awaited this result before is destroyed.
    void await_suspend(std::coroutine_handle<> handle)
    {
        std::coroutine_handle<> *slot = nullptr;
        if (auto *state = std::get_if<Inline>(&d)) {
            if (auto *promise = state->promise) {
                slot = &std::get<typename KorviPromise<T>::Inline>(promise->d).continuation;
            }
        } else if (auto &data = std::get<Shared>(d); data && data->promiseCount != 0) {
            slot = &data->continuation;
        }
        if (!slot) {
            handle.destroy(); // `this` lives in that frame: touch nothing afterwards
            return;
        }
        if (auto previous = std::exchange(*slot, handle)) {
            previous.destroy();
        }
    }

    // Moves the result out (nothing for void).
    T await_resume()
    {
        if constexpr (!std::is_void_v<T>) {
            auto &result = std::holds_alternative<Inline>(d) ? std::get<Inline>(d).result
                                                             : std::get<Shared>(d)->result;
            Q_ASSERT(result.has_value());
            T value = std::move(*result);
            result.reset();
            return value;
        }
    }

private:
    friend class KorviPromise<T>;

    struct Inline : Korvi::Private::TaskResult<T>
    {
        KorviPromise<T> *promise = nullptr;
        bool finished = false;
    };
    using Shared = std::shared_ptr<Korvi::Private::TaskData<T>>;

    explicit KorviTask(KorviPromise<T> *promise)
    {
        d = Inline {};
        std::get<Inline>(d).promise = promise;
        std::get<typename KorviPromise<T>::Inline>(promise->d).task = this;
    }
    explicit KorviTask(Shared data)
        : d(std::move(data))
    { }

    void bindContext(const QObject *context)
    {
        if (auto *state = std::get_if<Inline>(&d)) {
            if (auto *promise = state->promise) {
                auto &promiseState = std::get<typename KorviPromise<T>::Inline>(promise->d);
                promiseState.context = context;
                promiseState.hasContext = true;
            }
        } else if (auto &data = std::get<Shared>(d); data && !data->finished) {
            data->context = context;
            data->hasContext = true;
        }
    }

    void moveFrom(KorviTask &&other) noexcept
    {
        if (auto *state = std::get_if<Inline>(&other.d)) {
            d = std::move(*state);
            state->promise = nullptr;
            if (auto *promise = std::get<Inline>(d).promise) {
                std::get<typename KorviPromise<T>::Inline>(promise->d).task = this;
            }
        } else {
            d = std::move(std::get<Shared>(other.d));
            other.d = Inline {};
        }
    }

    void release() noexcept
    {
        if (auto *state = std::get_if<Inline>(&d); state && state->promise) {
            std::get<typename KorviPromise<T>::Inline>(state->promise->d).task = nullptr;
            state->promise = nullptr;
        }
        d = Inline {};
    }

    std::variant<Inline, Shared> d;
};

namespace Korvi::Private {

// A task that is already finished with `value`: `makeReadyTask<Korvi::EmptyResult>(Success())`
// or `makeReadyTask(std::move(result))`.
template<typename T> KorviTask<std::remove_cvref_t<T>> makeReadyTask(T &&value)
{
    KorviPromise<std::remove_cvref_t<T>> promise;
    auto task = promise.task();
    promise.finish(std::forward<T>(value));
    return task;
}

} // namespace Korvi::Private
