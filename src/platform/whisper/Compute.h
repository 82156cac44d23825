#pragma once
// Numeric building blocks of the engine: matrix products on OpenBLAS, a small
// thread pool for element-wise work, layer norm, GELU, softmax and attention.
// Matrices are row-major; a linear layer's weight is {out, in}.

#include <cstddef>
#include <functional>
#include <vector>

namespace parlen::whisper::compute {

// Sets OpenBLAS to use every core (unless OPENBLAS_NUM_THREADS says
// otherwise). Safe to call any number of times.
void initialiseThreads();

// Number of threads used for element-wise work.
int threadCount();

// Runs fn(begin, end) over [0, n) split into ranges of at least `grain`
// items, on the pool's threads and the caller's.
void parallelFor(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn);

// y[rows][out] = x[rows][in] * w^T + bias (bias may be null).
void linear(const float* x, int rows, int in, const float* w, const float* bias, int out, float* y);
// y[rows][out] += x[rows][in] * w^T + bias (bias may be null).
void linearAccumulate(const float* x, int rows, int in, const float* w, const float* bias, int out, float* y);

// Row-wise layer norm with epsilon 1e-5.
void layerNorm(const float* x, int rows, int n, const float* gamma, const float* beta, float* y);

// In place, GELU with the error function.
void gelu(float* x, std::size_t n);

// exp() for float, accurate to a few ulp; 0 for -inf and anything below -87.
float fastExp(float x);

// Scaled dot-product attention over several heads. q is [nq][ld], k and v are
// [nk][ld], out is [nq][ld]; head h uses the columns [h*headDim, (h+1)*headDim).
// With causalBase >= 0, query i only sees keys [0, causalBase + i].
// `scratch` is resized as needed.
void attention(const float* q, int nq, const float* k, const float* v, int nk, int ld, int heads, int headDim,
               int causalBase, float* out, std::vector<float>& scratch);

} // namespace parlen::whisper::compute
