// MD5 and Base64 of the shared library beside OpenSSL's EVP_md5, EVP_EncodeBlock
// and EVP_DecodeBlock, on the same 1 MiB in one run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "m_digest.h"

namespace {

// Measures MD5, Base64 encoding and Base64 decoding, each once through the shared library and once
// through OpenSSL, as bytes per second. All six functions draw on one cached block of 1,048,576
// pseudo-random bytes; the decoders read the text that Base64Encode makes from it, so Encoded
// depends on Data.
constexpr int kSize = 1 << 20;

const std::vector<unsigned char>& Data() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(kSize);
    std::mt19937 rng(1);
    // The fixed seed gives the same bytes in every run; each byte is the low 8 bits of one
    // generator output.
    for (auto& b : d) b = static_cast<unsigned char>(rng());
    return d;
  }();
  return data;
}

const std::string& Encoded() {
  static const std::string text = [] {
    CString t;
    Base64Encode(Data().data(), kSize, t);
    return std::string(t.GetString());
  }();
  return text;
}

void BM_Md5_CMD5(benchmark::State& state) {
  unsigned char digest[16];
  // One object serves all iterations, so its construction is not timed.
  CMD5 md5;
  for (auto _ : state) {
    md5.Digest(digest, Data().data(), kSize);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Md5_CMD5);

void BM_Md5_OpenSSL(benchmark::State& state) {
  unsigned char digest[16];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(Data().data(), kSize, digest, &n, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Md5_OpenSSL);

void BM_Base64Encode_Q9(benchmark::State& state) {
  for (auto _ : state) {
    CString text;
    Base64Encode(Data().data(), kSize, text);
    benchmark::DoNotOptimize(text.GetString());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Base64Encode_Q9);

// The same work for the peer: a fresh output buffer each time, as the CString gets one.
void BM_Base64Encode_OpenSSL(benchmark::State& state) {
  for (auto _ : state) {
    // For 1,048,576 bytes this is 349,526 groups of 4 characters plus the terminating NUL that
    // EVP_EncodeBlock writes: 1,398,105 bytes.
    std::vector<unsigned char> out((kSize + 2) / 3 * 4 + 1);
    EVP_EncodeBlock(out.data(), Data().data(), kSize);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Base64Encode_OpenSSL);

void BM_Base64Decode_Q9(benchmark::State& state) {
  for (auto _ : state) {
    CByteArray bytes;
    Base64Decode(Encoded().c_str(), bytes);
    benchmark::DoNotOptimize(bytes.GetData());
  }
  // Counts decoded bytes, not Base64 characters, so the rate can be set beside the encoders'.
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Base64Decode_Q9);

void BM_Base64Decode_OpenSSL(benchmark::State& state) {
  for (auto _ : state) {
    // EVP_DecodeBlock writes 3 bytes for every 4 characters and turns padding into zero bytes.
    // Unbroken text of 1,398,104 characters therefore needs 1,048,578 bytes, two more than the
    // original data.
    std::vector<unsigned char> out(Encoded().size() / 4 * 3);
    EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(Encoded().data()),
                    static_cast<int>(Encoded().size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Base64Decode_OpenSSL);

}  // namespace

BENCHMARK_MAIN();
