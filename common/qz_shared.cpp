/*
 * Generates and verifies a byte stream whose contents depend only on the offset, and finds a free
 * loopback port. FillPattern and CheckPattern split a range the same way: single bytes up to an
 * 8-byte boundary of the stream, whole words, then the remaining bytes. Both derive their bytes
 * from Word, so the two must change together. The port lookup shares no state with them.
 */
#include "qz_shared.h"

#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace qzshared {
namespace {

constexpr std::uint64_t kSalt = 0x9E3779B97F4A7C15ull;
inline std::uint64_t Word(std::uint64_t k) { return k + kSalt; }
// Words are stored little-endian, byte by byte, so the stream is the same on
// every machine.
inline char StreamByte(std::uint64_t o) { return static_cast<char>(Word(o >> 3) >> (8 * (o & 7))); }
// The first byte of a 16-bit 1 is 1 only on a little-endian machine; elsewhere the word is swapped
// so that whole words agree with StreamByte.
inline std::uint64_t LittleEndian(std::uint64_t w) {
  const std::uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1 ? w : __builtin_bswap64(w);
}

} // namespace

void FillPattern(char* p, std::size_t n, std::uint64_t offset) {
  // Offset 13 with n 20 takes 3 single bytes to reach 16, then words 2 and 3, then 1 last byte.
  while (n > 0 && (offset & 7) != 0) {
    *p++ = StreamByte(offset++);
    --n;
  }
  const std::uint64_t k = offset >> 3;
  const std::size_t words = n / 8;
  for (std::size_t i = 0; i < words; ++i) {
    const std::uint64_t w = LittleEndian(Word(k + i));
    // memcpy is needed because p may be unaligned: the loop above aligns the stream offset, not
    // the pointer.
    std::memcpy(p + 8 * i, &w, 8);
  }
  p += 8 * words;
  offset += 8 * words;
  n -= 8 * words;
  while (n > 0) {
    *p++ = StreamByte(offset++);
    --n;
  }
}

std::size_t CheckPattern(const char* p, std::size_t n, std::uint64_t offset) {
  // Branch-free over the words, so the compiler keeps it vectorised; only a
  // mismatch pays for finding the byte.
  std::size_t head = 0;
  unsigned diff = 0;
  while (head < n && ((offset + head) & 7) != 0) {
    diff |= static_cast<unsigned char>(p[head] ^ StreamByte(offset + head));
    ++head;
  }
  const std::uint64_t k = (offset + head) >> 3;
  const std::size_t words = (n - head) / 8;
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t w;
    std::memcpy(&w, p + head + 8 * i, 8);
    acc |= w ^ LittleEndian(Word(k + i));
  }
  for (std::size_t i = head + 8 * words; i < n; ++i)
    diff |= static_cast<unsigned char>(p[i] ^ StreamByte(offset + i));
  if (diff == 0 && acc == 0) return n;
  // Rescans from the start, so the result is the first mismatch whichever part noticed it.
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != StreamByte(offset + i)) return i;
  return n;
}

unsigned short FreeLoopbackPort() {
#if defined(_WIN32)
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const bool opened = s != INVALID_SOCKET;
#else
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool opened = s >= 0;
#endif
  unsigned short port = 0;
  if (opened) {
    // Zero-initialising leaves sin_port at 0, which asks bind for a free port; getsockname then
    // reports the one chosen.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#if defined(_WIN32)
    int len = sizeof a;
#else
    socklen_t len = sizeof a;
#endif
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
#if defined(_WIN32)
    closesocket(s);
#else
    close(s);
#endif
  }
#if defined(_WIN32)
  WSACleanup();
#endif
  return port;
}

} // namespace qzshared
