#pragma once
// Vector kernels of the base64 codec for x86-64 CPUs that have AVX2 or AVX-512 VBMI, compiled
// per function so the library still runs on any x86-64 and the caller picks one at run time.
// Each kernel does only the easy bulk: whole blocks of plain input. The portable code finishes
// the rest and alone decides every error, so texts and offsets are the same at every level.

#include <cstddef>

#if defined(__x86_64__) && defined(__GNUC__)
#define MERVOK_BASE64_X86 1

namespace mervok::support::base64_x86 {

bool cpu_has_avx2();
bool cpu_has_avx512vbmi();

// Encoders return how many input bytes they encoded (a multiple of 3), having written
// exactly 4/3 as many characters to out.
std::size_t encode_avx2(const unsigned char* in, std::size_t n, char* out);
std::size_t encode_avx512vbmi(const unsigned char* in, std::size_t n, char* out);

// Decoders return how many characters they decoded (a multiple of 4), having written exactly
// 3/4 as many bytes to out. They stop before the first block holding anything but alphabet
// symbols, so "=" and every fault are left to the caller.
std::size_t decode_avx2(const unsigned char* in, std::size_t n, char* out);
std::size_t decode_avx512vbmi(const unsigned char* in, std::size_t n, char* out);

}  // namespace mervok::support::base64_x86

#else
#define MERVOK_BASE64_X86 0
#endif
