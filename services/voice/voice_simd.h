// Four-lane double vectors for the voice kernels. Each lane does exactly the scalar arithmetic
// of its own sum, so vector code gives the same bits as the plain loops; only independent sums
// share a vector, never the terms of one sum. On x86-64 the hot kernels are compiled twice (AVX2
// and the baseline) and the loader picks one; neither fuses a multiply with an add. Compilers
// without GNU vector extensions (or a build defining HUSHWREN_VOICE_SCALAR) get the plain loops.
//
// Vectors never cross a function boundary (that would change the calling convention between the
// two builds), so loads and stores are macros.
#pragma once

#include <cstring>

#if defined(__GNUC__) && !defined(HUSHWREN_VOICE_SCALAR)
#define HUSHWREN_VOICE_VECTORS 1

namespace hushwren::voice_simd {

using V4d = double __attribute__((vector_size(32)));
using V4f = float __attribute__((vector_size(16)));

}  // namespace hushwren::voice_simd

#define HUSHWREN_V4D_LOAD(dst, src) std::memcpy(&(dst), (src), sizeof(::hushwren::voice_simd::V4d))
#define HUSHWREN_V4D_STORE(dst, src) std::memcpy((dst), &(src), sizeof(::hushwren::voice_simd::V4d))
#else
#define HUSHWREN_VOICE_VECTORS 0
#endif

#if HUSHWREN_VOICE_VECTORS && defined(__x86_64__) && defined(__ELF__) && !defined(__clang__) && \
    !defined(HUSHWREN_VOICE_BASELINE_ONLY)
#define HUSHWREN_VOICE_KERNEL __attribute__((target_clones("avx2", "default")))
// Eight-lane kernels for processors with AVX-512 are separate functions, called only where
// hasVoiceAvx512() says so (their vectors would be emulated in the other builds).
#define HUSHWREN_VOICE_AVX512 1
#define HUSHWREN_VOICE_KERNEL_512 __attribute__((target("avx512f")))
#else
#define HUSHWREN_VOICE_KERNEL
#define HUSHWREN_VOICE_AVX512 0
#endif

#if HUSHWREN_VOICE_AVX512
namespace hushwren::voice_simd {

using V8d = double __attribute__((vector_size(64)));

// Whether this processor runs the eight-lane kernels; HUSHWREN_VOICE_NO_AVX512 in the environment
// keeps them off (to compare both paths on one machine).
bool hasVoiceAvx512();

}  // namespace hushwren::voice_simd

#define HUSHWREN_V8D_LOAD(dst, src) std::memcpy(&(dst), (src), sizeof(::hushwren::voice_simd::V8d))
#define HUSHWREN_V8D_STORE(dst, src) std::memcpy((dst), &(src), sizeof(::hushwren::voice_simd::V8d))
#endif
