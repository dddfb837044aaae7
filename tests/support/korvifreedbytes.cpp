// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvifreedbytes.h"

#include <QtGlobal>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void *, size_t),
                                              void (*freeHook)(const volatile void *));
int __sanitizer_get_ownership(const volatile void *pointer);
size_t __sanitizer_get_allocated_size(const volatile void *pointer);
}
#endif

namespace KorviTest {

namespace {

// The watched bytes, set before the hook looks at them and kept until the watch ends.
std::vector<char> watchedBytes;
// Atomic because any thread may free memory while a watch lives. The byte vector is not, so it may
// change only while this is false.
std::atomic<bool> watching {false};
std::atomic<bool> found {false};

#if defined(__SANITIZE_ADDRESS__)
void onMalloc(const volatile void *, size_t) { }

void onFree(const volatile void *pointer)
{
    // Ownership is checked before the size is asked for, since the size query is valid only for
    // blocks of the sanitizer's allocator.
    if (!watching.load() || !pointer || !__sanitizer_get_ownership(pointer)) {
        return;
    }
    const auto size = __sanitizer_get_allocated_size(pointer);
    const auto *block = const_cast<const char *>(static_cast<const volatile char *>(pointer));
    const auto needle = watchedBytes.size();
    // An empty needle would make watchedBytes[0] an out-of-range read.
    if (needle == 0 || size < needle) {
        return;
    }
    // With a block of 10 bytes and a needle of 4, the last start is 6, covering bytes 6 to 9.
    for (size_t i = 0; i + needle <= size; ++i) {
        if (block[i] == watchedBytes[0]
            && std::memcmp(block + i, watchedBytes.data(), needle) == 0) {
            found.store(true);
            return;
        }
    }
}

bool installHooks()
{
    // Hooks cannot be removed again: installed once, they look only while a watch lives.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    return installed;
}
#endif

} // namespace

FreedBytesWatch::FreedBytesWatch(const QByteArray &bytes)
{
    Q_ASSERT(!watching.load());
    watchedBytes.assign(bytes.cbegin(), bytes.cend());
    found.store(false);
#if defined(__SANITIZE_ADDRESS__)
    installHooks();
#endif
    // Set last, so a hook that sees true also finds the new bytes and a cleared result.
    watching.store(true);
}

FreedBytesWatch::~FreedBytesWatch()
{
    stop();
}

// Where this is false no hook runs and seen() stays false whatever is freed, so callers need to
// ask first.
bool FreedBytesWatch::isAvailable()
{
#if defined(__SANITIZE_ADDRESS__)
    return installHooks();
#else
    return false;
#endif
}

bool FreedBytesWatch::seen() const
{
    return found.load();
}

// Leaves the result in place: seen() still answers for this watch until another one is
// constructed.
void FreedBytesWatch::stop()
{
    watching.store(false);
}

} // namespace KorviTest
