/*
 * Compresses and decompresses whole buffers as one gzip member through zlib, so the fake can send
 * gzip bodies and tests can read them back. A zlib setup failure aborts the process, while bad
 * input to decompression only yields an empty result.
 */
#include "fakes/gzip_codec.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace mervok::test {
namespace {

// windowBits 15 plus 16 selects the gzip wrapper instead of zlib's own.
constexpr int gzip_window_bits = 15 + 16;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "gzip: %s failed\n", what);
  std::abort();
}

}  // namespace

std::string gzip_compress(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip_window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    die("deflateInit2");
  }
  // deflateBound is the most output deflate can produce for this input size, so one deflate call
  // with Z_FINISH has room to end the stream; the string is then cut to the bytes actually
  // written.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) die("deflate");
  return out;
}

std::optional<std::string> gzip_decompress(std::string_view data) {
  z_stream stream{};
  if (inflateInit2(&stream, gzip_window_bits) != Z_OK) die("inflateInit2");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[64 * 1024];
  int status = Z_OK;
  // Each pass drains up to 64 KiB. inflate returns Z_OK while it makes progress and Z_STREAM_END
  // at the member's end. When the input runs out first it returns an error such as Z_BUF_ERROR, so
  // empty or truncated input ends with no value.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace mervok::test
