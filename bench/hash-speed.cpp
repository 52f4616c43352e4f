// Throughput of the block hashes in MB/s (10^6 bytes a second), over an 8 MB buffer
// hashed whole and cut into blocks of the sizes archives hold (400 bytes, 4 KiB,
// 256 KiB), best of five runs. Build and run from the checkout:
//   g++ -O2 -std=c++17 -Isrc bench/hash-speed.cpp src/hash/*.cpp -o /tmp/hash-speed && /tmp/hash-speed
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "hash/multihash.hpp"
#include "hash/sha256.hpp"

using namespace quarn;

namespace {

uint8_t sink = 0;  // keeps the digests alive

template <class Hash>
double mb_per_second(const std::vector<uint8_t>& data, size_t block, Hash hash) {
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    uint8_t out[64];
    for (size_t at = 0; at < data.size(); at += block) {
      hash(data.data() + at, std::min(block, data.size() - at), out);
      sink ^= out[0];
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, double(data.size()) / seconds / 1e6);
  }
  return best;
}

}  // namespace

int main() {
  std::vector<uint8_t> data(8000000);
  std::mt19937 random(7);
  for (uint8_t& b : data) b = uint8_t(random());
  const size_t blocks[] = {400, 4096, 262144, data.size()};
  std::printf("%-26s %10s %10s %10s %10s\n", "MB/s, block size:", "400 B", "4 KiB", "256 KiB", "8 MB");
  auto row = [&](const char* name, auto hash) {
    std::printf("%-26s", name);
    for (size_t b : blocks) std::printf(" %10.0f", mb_per_second(data, b, hash));
    std::printf("\n");
  };
  row("sha2-256 portable",
      [](const uint8_t* p, size_t n, uint8_t* out) { sha256_on(Sha256Path::Portable, p, n, out); });
  if (sha256_path_available(Sha256Path::ShaInstructions))
    row("sha2-256 SHA instructions",
        [](const uint8_t* p, size_t n, uint8_t* out) { sha256_on(Sha256Path::ShaInstructions, p, n, out); });
  else
    std::printf("sha2-256 SHA instructions: not on this processor or build\n");
  const uint64_t codes[] = {0x12, 0x11, 0x13, 0x20, 0xb220, 0xb240, 0xb260};
  for (uint64_t code : codes)
    row(hash_name(code), [code](const uint8_t* p, size_t n, uint8_t* out) { hash_digest(code, p, n, out); });
  std::printf("(digest bits seen: %02x)\n", sink);
  return 0;
}
