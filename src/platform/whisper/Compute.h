#pragma once
// Numeric building blocks of the engine. A thread pool with one thread per
// core spreads every step: large matrix products as tiles, each tile one
// single-threaded OpenBLAS call; single-row products (decoding steps) with
// AVX2 dot products over float32 or float16 weights; layer norm, GELU,
// softmax and attention by rows or heads. Matrices are row-major; a linear
// layer's weight is {out, in}.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace parlen::whisper::compute {

// Starts the thread pool (one thread per core this process may use) and
// makes OpenBLAS run each call on its caller's thread. Safe to call any
// number of times.
void initialiseThreads();

// Number of threads used for element-wise work.
int threadCount();

// Runs fn(begin, end) over [0, n) split into ranges of at least `grain`
// items, on the pool's threads and the caller's.
void parallelFor(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn);

// A weight matrix {out, in}, as float32 or as float16 bits.
struct Weights {
    Weights() = default;
    Weights(const float* values) : f32(values) { }
    Weights(const float* values, const uint16_t* halves) : f32(values), f16(halves) { }
    const float* f32 = nullptr;
    const uint16_t* f16 = nullptr;
};

// y[rows][out] = x[rows][in] * w^T + bias (bias may be null).
void linear(const float* x, int rows, int in, Weights w, const float* bias, int out, float* y);
// y[rows][out] += x[rows][in] * w^T + bias (bias may be null).
void linearAccumulate(const float* x, int rows, int in, Weights w, const float* bias, int out, float* y);

// Row-wise layer norm with epsilon 1e-5.
void layerNorm(const float* x, int rows, int n, const float* gamma, const float* beta, float* y);

// In place, GELU with the error function.
void gelu(float* x, std::size_t n);

// Scaled dot-product attention over several heads. q is [nq][ld], k and v are
// [nk][ld], out is [nq][ld]; head h uses the columns [h*headDim, (h+1)*headDim).
// With causalBase >= 0, query i only sees keys [0, causalBase + i].
// `scratch` is resized as needed.
void attention(const float* q, int nq, const float* k, const float* v, int nk, int ld, int heads, int headDim,
               int causalBase, float* out, std::vector<float>& scratch);

} // namespace parlen::whisper::compute
