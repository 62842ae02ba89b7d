// Batched reads of the kernel's random generator.
#include "dns/random.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/random.h>

namespace qz::dns {

namespace {

uint32_t random_u32()
{
    // Used on the one I/O thread only, but thread_local keeps it safe anyway.
    thread_local uint32_t pool[64];
    thread_local size_t left = 0;
    if (left == 0) {
        size_t got = 0;
        auto* bytes = reinterpret_cast<unsigned char*>(pool);
        while (got < sizeof pool) {
            const ssize_t n = ::getrandom(bytes + got, sizeof pool - got, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw std::system_error(errno, std::generic_category(), "getrandom");
            }
            got += static_cast<size_t>(n);
        }
        left = sizeof pool / sizeof pool[0];
    }
    const uint32_t v = pool[--left];
    pool[left] = 0;
    return v;
}

} // namespace

uint16_t random_u16() { return static_cast<uint16_t>(random_u32()); }

size_t random_index(size_t n)
{
    // Rejection sampling keeps the choice uniform.
    const uint32_t bound = static_cast<uint32_t>(n);
    const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    uint32_t v;
    do {
        v = random_u32();
    } while (v >= limit);
    return v % bound;
}

} // namespace qz::dns
