// SPDX-License-Identifier: LGPL-2.1-or-later
// Life cycles of tasks and promises: resumption, abandonment, contexts, shared state.
#include "korvierror.h"
#include "korvitask.h"

#include <QTest>

#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// What happened to one coroutine.
struct Probe
{
    bool resumed = false; // code after the co_await ran
    bool finished = false; // the body ran to its end
    bool destroyed = false; // the frame is gone (after finishing, or abandoned)
    int value = 0;

    bool abandoned() const { return destroyed && !resumed; }
};

struct FrameGuard
{
    Probe *probe;
    ~FrameGuard() { probe->destroyed = true; }
};

// Awaits `task`, optionally bound to `context`, and returns the value plus one.
KorviTask<int> awaitValue(Probe *probe, KorviTask<int> task, bool bind = false,
                          const QObject *context = nullptr)
{
    FrameGuard guard {probe};
    const int value = bind ? co_await std::move(task).withContext(context) : co_await task;
    probe->resumed = true;
    probe->value = value;
    probe->finished = true;
    co_return value + 1;
}

KorviTask<void> awaitVoid(Probe *probe, KorviTask<void> task)
{
    FrameGuard guard {probe};
    co_await task;
    probe->resumed = true;
    probe->finished = true;
}

KorviTask<std::unique_ptr<int>> awaitMoveOnly(Probe *probe, KorviTask<std::unique_ptr<int>> task)
{
    FrameGuard guard {probe};
    auto pointer = co_await task;
    probe->resumed = true;
    probe->value = *pointer;
    co_return std::move(pointer);
}

KorviTask<Korvi::EmptyResult> awaitResult(Probe *probe, KorviTask<Korvi::EmptyResult> task)
{
    FrameGuard guard {probe};
    auto result = co_await task;
    probe->resumed = true;
    if (const auto *error = std::get_if<KorviError>(&result)) {
        probe->value = int(error->description.size());
        co_return KorviError {error->description + u" (relayed)"_s, error->error};
    }
    co_return Korvi::Success();
}

// Awaits a task that is already finished, bound to an object that is gone.
KorviTask<int> awaitReady(Probe *probe, const QObject *goneContext)
{
    FrameGuard guard {probe};
    const int value = co_await Korvi::Private::makeReadyTask(41).withContext(goneContext);
    probe->resumed = true;
    co_return value + 1;
}

} // namespace

class tst_Task : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readyTask();
    void finishResumesInsideTheCall();
    void contextAlive();
    void contextGone_data();
    void contextGone();
    void promiseDroppedWhileAwaited();
    void awaitAfterPromiseGone();
    void finishBeforeTask();
    void copiedPromise_data();
    void copiedPromise();
    void copiedPromisesAllDropped();
    void twoTasksOnOnePromise();
    void finishTwice();
    void movesKeepTheLink();
    void promiseAssignment();
    void voidTasks();
    void moveOnlyResults();
    void variantResults();
    void abandonmentTravelsUpTheChain();
};

void tst_Task::readyTask()
{
    auto task = Korvi::Private::makeReadyTask(7);
    QVERIFY(task.await_ready());
    QCOMPARE(task.await_resume(), 7);

    // Once a task is finished, a context that is gone does not matter.
    Probe probe;
    auto outer = awaitReady(&probe, nullptr);
    QVERIFY(probe.resumed);
    QVERIFY(outer.await_ready());
    QCOMPARE(outer.await_resume(), 42);
}

void tst_Task::finishResumesInsideTheCall()
{
    KorviPromise<int> promise;
    Probe probe;
    auto outer = awaitValue(&probe, promise.task());
    QVERIFY(!probe.resumed);
    QVERIFY(!outer.await_ready());

    promise.finish(5);
    // Resumed inside finish(): the coroutine ran to its end before finish() returned.
    QVERIFY(probe.finished);
    QVERIFY(probe.destroyed);
    QCOMPARE(probe.value, 5);
    QVERIFY(outer.await_ready());
    QCOMPARE(outer.await_resume(), 6);
}

void tst_Task::contextAlive()
{
    QObject context;
    KorviPromise<int> promise;
    Probe probe;
    auto outer = awaitValue(&probe, promise.task(), true, &context);
    promise.finish(1);
    QVERIFY(probe.finished);
    QCOMPARE(outer.await_resume(), 2);
}

void tst_Task::contextGone_data()
{
    QTest::addColumn<bool>("nullContext");
    QTest::addColumn<bool>("shared");

    QTest::newRow("context deleted") << false << false;
    QTest::newRow("null context") << true << false;
    QTest::newRow("context deleted, shared state") << false << true;
    QTest::newRow("null context, shared state") << true << true;
}

void tst_Task::contextGone()
{
    QFETCH(bool, nullContext);
    QFETCH(bool, shared);

    auto context = std::make_unique<QObject>();
    KorviPromise<int> promise;
    std::optional<KorviPromise<int>> copy;
    if (shared) {
        copy.emplace(promise);
    }
    Probe inner;
    Probe outer;
    auto innerTask
        = awaitValue(&inner, promise.task(), true, nullContext ? nullptr : context.get());
    auto outerTask = awaitValue(&outer, std::move(innerTask));
    context.reset();
    QVERIFY(!inner.destroyed);

    promise.finish(1);
    // The bound coroutine is destroyed, not resumed, and so is the one awaiting it.
    QVERIFY(inner.abandoned());
    QVERIFY(outer.abandoned());
    QVERIFY(!outerTask.await_ready());
}

void tst_Task::promiseDroppedWhileAwaited()
{
    auto promise = std::make_unique<KorviPromise<int>>();
    Probe probe;
    auto outer = awaitValue(&probe, promise->task());
    QVERIFY(!probe.destroyed);
    promise.reset();
    QVERIFY(probe.abandoned());
    QVERIFY(!outer.await_ready());
}

void tst_Task::awaitAfterPromiseGone()
{
    std::optional<KorviTask<int>> task;
    {
        KorviPromise<int> promise;
        task.emplace(promise.task());
    }
    Probe probe;
    auto outer = awaitValue(&probe, std::move(*task));
    // Destroyed inside await_suspend: nothing could ever finish the task.
    QVERIFY(probe.abandoned());

    // The same for a task of a shared state whose promises are all gone.
    std::optional<KorviTask<int>> sharedTask;
    {
        KorviPromise<int> promise;
        KorviPromise<int> copy(promise);
        sharedTask.emplace(promise.task());
    }
    Probe sharedProbe;
    auto sharedOuter = awaitValue(&sharedProbe, std::move(*sharedTask));
    QVERIFY(sharedProbe.abandoned());
}

void tst_Task::finishBeforeTask()
{
    KorviPromise<int> promise;
    promise.finish(3);
    auto task = promise.task();
    QVERIFY(task.await_ready());
    QCOMPARE(task.await_resume(), 3);

    // A coroutine awaiting it does not suspend.
    KorviPromise<int> second;
    second.finish(8);
    Probe probe;
    auto outer = awaitValue(&probe, second.task());
    QVERIFY(probe.finished);
    QCOMPARE(outer.await_resume(), 9);
}

void tst_Task::copiedPromise_data()
{
    QTest::addColumn<int>("copies");
    // Whether the coroutine awaits the task before the promise is copied or after.
    QTest::addColumn<bool>("awaitedFirst");

    // Around the range of an 8-bit count, where a wrapped count drops the awaiter.
    for (const int copies : {1, 255, 256, 257, 1000}) {
        QTest::addRow("%d copies, awaited first", copies) << copies << true;
        QTest::addRow("%d copies, awaited after", copies) << copies << false;
    }
}

void tst_Task::copiedPromise()
{
    QFETCH(int, copies);
    QFETCH(bool, awaitedFirst);

    auto promise = std::make_unique<KorviPromise<int>>();
    Probe probe;
    std::optional<KorviTask<int>> outer;
    if (awaitedFirst) {
        outer.emplace(awaitValue(&probe, promise->task()));
    }
    std::vector<KorviPromise<int>> copiesAlive(std::size_t(copies), *promise);
    if (!awaitedFirst) {
        outer.emplace(awaitValue(&probe, promise->task()));
    }
    QVERIFY(!probe.destroyed);

    // Any copy can still finish it while one is left.
    promise.reset();
    auto last = std::move(copiesAlive.back());
    copiesAlive.resize(copiesAlive.size() / 2);
    QVERIFY(!probe.destroyed);

    last.finish(7);
    QVERIFY(probe.finished);
    QCOMPARE(outer->await_resume(), 8);
    // The continuation was taken: dropping the other copies destroys nothing.
    copiesAlive.clear();
}

void tst_Task::copiedPromisesAllDropped()
{
    auto promise = std::make_unique<KorviPromise<int>>();
    auto copy = std::make_unique<KorviPromise<int>>(*promise);
    Probe probe;
    auto outer = awaitValue(&probe, promise->task());
    promise.reset();
    QVERIFY(!probe.destroyed); // a copy can still finish it
    copy.reset();
    QVERIFY(probe.abandoned());
}

void tst_Task::twoTasksOnOnePromise()
{
    KorviPromise<int> promise;
    Probe first;
    Probe second;
    auto firstOuter = awaitValue(&first, promise.task());
    auto secondOuter = awaitValue(&second, promise.task());
    // The second awaiter replaces the first, which is destroyed.
    QVERIFY(first.abandoned());
    QVERIFY(!second.destroyed);

    promise.finish(10);
    QVERIFY(second.finished);
    QCOMPARE(secondOuter.await_resume(), 11);
    QVERIFY(!firstOuter.await_ready());
}

void tst_Task::finishTwice()
{
    // Before the result is taken, the second value replaces the first.
    KorviPromise<int> promise;
    auto task = promise.task();
    promise.finish(1);
    promise.finish(2);
    QCOMPARE(task.await_resume(), 2);

    // The awaiting coroutine is resumed once only.
    KorviPromise<int> awaited;
    Probe probe;
    auto outer = awaitValue(&probe, awaited.task());
    awaited.finish(1);
    QCOMPARE(probe.value, 1);
    probe.value = 0;
    awaited.finish(2);
    QCOMPARE(probe.value, 0);
    QCOMPARE(outer.await_resume(), 2);
}

void tst_Task::movesKeepTheLink()
{
    std::vector<KorviPromise<int>> promises;
    KorviPromise<int> promise;
    auto task = promise.task();
    promises.push_back(std::move(promise));
    promises.reserve(16); // moves the promise again
    KorviTask<int> movedTask = std::move(task);
    KorviTask<int> assignedTask = Korvi::Private::makeReadyTask(0);
    assignedTask = std::move(movedTask);

    Probe probe;
    auto outer = awaitValue(&probe, std::move(assignedTask));
    KorviPromise<int> finalPromise = std::move(promises.front());
    promises.clear();
    QVERIFY(!probe.destroyed); // moved-from promises own nothing
    finalPromise.finish(4);
    QCOMPARE(outer.await_resume(), 5);
}

void tst_Task::promiseAssignment()
{
    // Assigning over a promise that a coroutine awaits drops that coroutine.
    KorviPromise<int> promise;
    Probe probe;
    auto outer = awaitValue(&probe, promise.task());
    KorviPromise<int> other;
    auto otherTask = other.task();
    promise = other;
    QVERIFY(probe.abandoned());
    promise.finish(12);
    QCOMPARE(otherTask.await_resume(), 12);

    // Self-assignment keeps the link.
    KorviPromise<int> self;
    Probe selfProbe;
    auto selfOuter = awaitValue(&selfProbe, self.task());
    auto &alias = self;
    self = alias;
    self = std::move(alias);
    self.finish(1);
    QCOMPARE(selfOuter.await_resume(), 2);
}

void tst_Task::voidTasks()
{
    KorviPromise<void> promise;
    Probe probe;
    auto outer = awaitVoid(&probe, promise.task());
    QVERIFY(!probe.resumed);
    promise.finish();
    QVERIFY(probe.finished);
    QVERIFY(outer.await_ready());
    outer.await_resume();

    KorviPromise<void> dropped;
    Probe droppedProbe;
    {
        auto task = dropped.task();
        KorviPromise<void> gone = std::move(dropped);
        auto droppedOuter = awaitVoid(&droppedProbe, std::move(task));
    }
    QVERIFY(droppedProbe.abandoned());
}

void tst_Task::moveOnlyResults()
{
    KorviPromise<std::unique_ptr<int>> promise;
    Probe probe;
    auto outer = awaitMoveOnly(&probe, promise.task());
    promise.finish(std::make_unique<int>(9));
    QCOMPARE(probe.value, 9);
    QCOMPARE(*outer.await_resume(), 9);
}

void tst_Task::variantResults()
{
    KorviPromise<Korvi::EmptyResult> promise;
    Probe probe;
    auto outer = awaitResult(&probe, promise.task());
    promise.finish(KorviError {u"Disconnected"_s, Korvi::SendError::Disconnected});
    QCOMPARE(probe.value, 12);
    const auto result = outer.await_resume();
    const auto &error = std::get<KorviError>(result);
    QCOMPARE(error.description, u"Disconnected (relayed)");
    QCOMPARE(error.value<Korvi::SendError>(), std::optional(Korvi::SendError::Disconnected));

    KorviPromise<Korvi::EmptyResult> success;
    auto task = success.task();
    success.finish(Korvi::Success());
    QVERIFY(std::holds_alternative<Korvi::Success>(task.await_resume()));
}

void tst_Task::abandonmentTravelsUpTheChain()
{
    auto promise = std::make_unique<KorviPromise<int>>();
    Probe probes[4];
    KorviTask<int> task = awaitValue(&probes[0], promise->task());
    for (int i = 1; i < 4; ++i) {
        task = awaitValue(&probes[i], std::move(task));
    }
    promise.reset();
    for (const auto &probe : probes) {
        QVERIFY(probe.abandoned());
    }
    QVERIFY(!task.await_ready());

    // And a result travels down it, each level adding one.
    KorviPromise<int> finishing;
    Probe finishingProbes[4];
    KorviTask<int> chain = awaitValue(&finishingProbes[0], finishing.task());
    for (int i = 1; i < 4; ++i) {
        chain = awaitValue(&finishingProbes[i], std::move(chain));
    }
    finishing.finish(0);
    QCOMPARE(chain.await_resume(), 4);
}

QTEST_GUILESS_MAIN(tst_Task)
#include "tst_task.moc"
