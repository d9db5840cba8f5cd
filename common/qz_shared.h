// What the tool, the benchmarks and the tests share in checking the library
// from the outside: one byte pattern that every receiver can check wherever
// its chunks fall, and one way to find a free loopback port. Hosts' helpers,
// not part of the library: this code calls the OS directly, never the
// library's platform layer.
#ifndef QZCOMM_COMMON_QZ_SHARED_H
#define QZCOMM_COMMON_QZ_SHARED_H

#include <cstddef>
#include <cstdint>

namespace qzshared {

// A byte stream in which every 8-byte word holds its own index (plus a salt),
// so a lost, repeated, reordered or stale range shows at the first wrong word.
// FillPattern writes the bytes at stream offsets [offset, offset + n) to p.
void FillPattern(char* p, std::size_t n, std::uint64_t offset);
// The index of the first byte of p[0, n) that differs from the stream at
// `offset`, or n when all match. Checks whole words branch-free first, so a
// check costs about as much as reading the bytes once.
std::size_t CheckPattern(const char* p, std::size_t n, std::uint64_t offset);

// A TCP port on 127.0.0.1 that nobody listened on a moment ago: the system
// picks it for a socket bound to port 0, which is then closed. Another
// process may take it in between, so a caller that fails to bind it tries
// again with a new one. 0 when the system gave none.
unsigned short FreeLoopbackPort();

} // namespace qzshared

#endif // QZCOMM_COMMON_QZ_SHARED_H
