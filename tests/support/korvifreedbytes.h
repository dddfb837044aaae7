// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QByteArray>

namespace KorviTest {

// Tells whether the program freed a heap block that still held some bytes (a key that should
// have been wiped first) while the watch lived. It sees every block that is freed, through the
// free hook of AddressSanitizer; without AddressSanitizer isAvailable() is false and nothing is
// seen. One watch at a time.
class FreedBytesWatch
{
public:
    // The bytes are copied before the watch starts; that copy is not freed while it lives.
    explicit FreedBytesWatch(const QByteArray &bytes);
    ~FreedBytesWatch();
    FreedBytesWatch(const FreedBytesWatch &) = delete;
    FreedBytesWatch &operator=(const FreedBytesWatch &) = delete;

    static bool isAvailable();
    // Whether a block freed since the watch began held the bytes.
    bool seen() const;
    // Stops watching; seen() keeps its answer.
    void stop();
};

} // namespace KorviTest
