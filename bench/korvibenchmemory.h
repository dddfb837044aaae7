// SPDX-License-Identifier: LGPL-2.1-or-later
// Memory figures for the benchmarks: how far the process's peak resident set rises during a
// measured run (Linux: /proc/self/clear_refs and VmHWM).
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace KorviBench {

// A field of /proc/self/status in bytes, -1 when it cannot be read.
inline qint64 statusField(const char *name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray prefix = QByteArray(name) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix)) {
            return line.mid(prefix.size()).trimmed().split(' ').first().toLongLong() * 1024;
        }
    }
    return -1;
}

// Measures how far the peak resident set rises above the current one while it lives.
class PeakMemory
{
public:
    PeakMemory()
    {
#if defined(__GLIBC__)
        // Hand freed heap pages back first, so that reusing them does not hide an allocation.
        malloc_trim(0);
#endif
        QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
        // "5" resets the peak to the current resident set.
        m_valid = clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
        clearRefs.close();
        m_baseline = statusField("VmRSS");
    }
    double extraMiB() const
    {
        if (!m_valid || m_baseline < 0) {
            return -1;
        }
        return double(std::max<qint64>(statusField("VmHWM") - m_baseline, 0)) / double(1024 * 1024);
    }

private:
    bool m_valid = false;
    qint64 m_baseline = -1;
};

} // namespace KorviBench
