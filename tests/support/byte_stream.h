#pragma once

// Reproducible pseudo-random byte streams for checking that large outputs arrive whole and in
// order: a stand-in child writes them, the test regenerates them and compares length and
// checksum (never the bytes themselves in a failure message).

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace quorvel::test_support {

enum class StreamKind {
  kNoise,  // every byte value, NUL included: never valid UTF-8 for long
  kText,   // 64 printable ASCII characters: valid UTF-8 that JSON carries unescaped
};

// Appends bytes [from, from + count) of the stream that kind and seed name.
inline void append_stream(std::string& out, StreamKind kind, std::uint64_t seed, std::uint64_t from,
                          std::uint64_t count) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Sized once and written through a pointer: the streams run to hundreds of megabytes, and a
  // byte-by-byte append is many times slower, most of all under the sanitizers.
  const std::size_t start = out.size();
  out.resize(start + count);
  char* next = out.data() + start;
  std::uint64_t word = 0;
  for (std::uint64_t i = from; i < from + count; ++i) {
    if (i == from || i % 8 == 0) {
      // splitmix64 of the word index: every 8-byte word of the stream differs.
      std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + (i / 8 + 1) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
    const auto byte = static_cast<unsigned char>(word >> (8 * (i % 8)));
    *next++ = kind == StreamKind::kText ? kAlphabet[byte & 63] : static_cast<char>(byte);
  }
}

// Length and 64-bit FNV-1a hash of some bytes.
struct Digest {
  std::uint64_t length = 0;
  std::uint64_t fnv = 0xCBF29CE484222325ull;

  void add(std::string_view bytes) {
    for (const char c : bytes) {
      fnv = (fnv ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    }
    length += bytes.size();
  }
  friend bool operator==(const Digest&, const Digest&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Digest& d) {
    return os << "{" << d.length << " bytes, fnv " << std::hex << d.fnv << std::dec << "}";
  }
};

inline Digest digest_of(std::string_view bytes) {
  Digest d;
  d.add(bytes);
  return d;
}

// The digest of the first count bytes of a stream, made a megabyte at a time.
inline Digest stream_digest(StreamKind kind, std::uint64_t seed, std::uint64_t count) {
  Digest d;
  std::string chunk;
  for (std::uint64_t at = 0; at < count;) {
    const std::uint64_t n = count - at < (1u << 20) ? count - at : (1u << 20);
    chunk.clear();
    append_stream(chunk, kind, seed, at, n);
    d.add(chunk);
    at += n;
  }
  return d;
}

}  // namespace quorvel::test_support
