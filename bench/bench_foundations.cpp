// SPDX-License-Identifier: LGPL-2.1-or-later
// Serialising a small element, and finishing and awaiting tasks, with heap allocations counted
// per iteration: "new/iter" counts operator new, "malloc/iter" every malloc, calloc and realloc
// (Qt's string and byte-array buffers come from malloc). The malloc count is not available in
// sanitizer builds, which own malloc.
#include "korvibenchallocations.h"
#include "korvitask.h"
#include "korvixmlwriter_p.h"

#include <QBuffer>

#include <benchmark/benchmark.h>

namespace {

using namespace Korvi::Private;
using KorviBench::AllocationCounter;

// A small element in the shape most element structs have.
struct Feature
{
    static constexpr KorviXmlTag XmlTag = {u"enable", u"urn:xmpp:sm:3"};

    bool resume = true;
    quint32 max = 600;
    QString location = QStringLiteral("xmpp.example.org:5222");
    QString ignored;

    void toXml(XmlWriter &w) const
    {
        w.write(Element {
            XmlTag,
            BoolAttribute {u"resume", resume, false},
            Attribute {u"max", max},
            OptionalAttribute {u"location", location},
            OptionalAttribute {u"ignored", ignored},
            SingleAttributeElement {u"feature", u"var", u"urn:xmpp:csi:0"},
        });
    }
};

void serializeSmallElement(benchmark::State &state)
{
    const Feature feature;
    AllocationCounter counter(state, AllocationCounter::NewAndMalloc);
    for (auto _ : state) {
        benchmark::DoNotOptimize(serializeXml(feature));
    }
}
BENCHMARK(serializeSmallElement);

// The writing alone, into a writer and buffer that are reused.
void writeSmallElement(benchmark::State &state)
{
    const Feature feature;
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QXmlStreamWriter stream(&buffer);
    XmlWriter writer(&stream);
    // Warm up the buffers, then measure.
    feature.toXml(writer);
    AllocationCounter counter(state, AllocationCounter::NewAndMalloc);
    for (auto _ : state) {
        buffer.seek(0);
        feature.toXml(writer);
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(writeSmallElement);

// The same tokens written straight to QXmlStreamWriter: the baseline that shows what the stream
// writer itself allocates (Qt 6.4 escapes and encodes every token into a temporary buffer).
void writeSmallElementByHand(benchmark::State &state)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QXmlStreamWriter stream(&buffer);
    const QString location = QStringLiteral("xmpp.example.org:5222");
    auto write = [&] {
        stream.writeStartElement(QStringLiteral("enable"));
        stream.writeDefaultNamespace(QStringLiteral("urn:xmpp:sm:3"));
        stream.writeAttribute(QStringLiteral("resume"), QStringLiteral("true"));
        stream.writeAttribute(QStringLiteral("max"), QStringLiteral("600"));
        stream.writeAttribute(QStringLiteral("location"), location);
        stream.writeEmptyElement(QStringLiteral("feature"));
        stream.writeAttribute(QStringLiteral("var"), QStringLiteral("urn:xmpp:csi:0"));
        stream.writeEndElement();
    };
    write();
    AllocationCounter counter(state, AllocationCounter::NewAndMalloc);
    for (auto _ : state) {
        buffer.seek(0);
        write();
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(writeSmallElementByHand);

// One promise, one task: finish, then take the result.
void finishAndAwaitInline(benchmark::State &state)
{
    AllocationCounter counter(state, AllocationCounter::NewAndMalloc);
    int value = 0;
    for (auto _ : state) {
        KorviPromise<int> promise;
        auto task = promise.task();
        promise.finish(++value);
        benchmark::DoNotOptimize(task.await_ready());
        benchmark::DoNotOptimize(task.await_resume());
    }
}
BENCHMARK(finishAndAwaitInline);

KorviTask<int> addOne(KorviTask<int> task)
{
    co_return co_await task + 1;
}

// A coroutine suspended on the task is resumed by finish(); the coroutine frame is the one
// allocation.
void finishResumesCoroutine(benchmark::State &state)
{
    AllocationCounter counter(state, AllocationCounter::NewAndMalloc);
    int value = 0;
    for (auto _ : state) {
        KorviPromise<int> promise;
        auto outer = addOne(promise.task());
        promise.finish(++value);
        benchmark::DoNotOptimize(outer.await_resume());
    }
}
BENCHMARK(finishResumesCoroutine);

// For comparison: a copied promise switches to the shared state.
void finishAndAwaitShared(benchmark::State &state)
{
    AllocationCounter counter(state, AllocationCounter::NewAndMalloc);
    int value = 0;
    for (auto _ : state) {
        KorviPromise<int> promise;
        auto task = promise.task();
        KorviPromise<int> copy(promise);
        copy.finish(++value);
        benchmark::DoNotOptimize(task.await_resume());
    }
}
BENCHMARK(finishAndAwaitShared);

} // namespace

BENCHMARK_MAIN();
