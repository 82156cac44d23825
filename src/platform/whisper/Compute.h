#pragma once
// Numeric building blocks of the engine. A thread pool with one thread per
// core spreads every step: products over many rows (the encoder) as tiles,
// each tile one single-threaded OpenBLAS call on weights converted to
// float32 a few rows at a time; products of a few rows (decoding steps) as
// dot products on the stored weights, several matrices that read the same
// input in one pass; layer norm, GELU and attention by rows or heads.
// Matrices are row-major; a linear layer's weight is {out, in}.

#include "platform/whisper/Kernels.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace parlen::whisper::compute {

// Starts the thread pool (one thread per core this process may use) and
// makes OpenBLAS run each call on its caller's thread. Safe to call any
// number of times.
void initialiseThreads();

// Threads that take part in the work (the caller's included).
int threadCount();
// Lets at most `count` threads take part (at least 1, at most one per core);
// 0 restores one per core. For measurements.
void setThreadLimit(int count);

// A non-owning reference to a callable, cheaper to pass than std::function.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(F&& f)
        : m_object(const_cast<void*>(static_cast<const void*>(&f)))
        , m_call([](void* object, Args... args) -> R {
            return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        })
    {
    }
    R operator()(Args... args) const { return m_call(m_object, std::forward<Args>(args)...); }

private:
    void* m_object;
    R (*m_call)(void*, Args...);
};

// Runs fn(begin, end) over [0, n) split into ranges of at least `grain`
// items, on the pool's threads and the caller's.
void parallelFor(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> fn);

// y[rows][out] = x[rows][in] * w^T + bias (bias may be null); in = w.columns, out = w.rows.
void linear(const float* x, int rows, const Matrix& w, const float* bias, float* y);
// y[rows][out] += x[rows][in] * w^T + bias (bias may be null).
void linearAccumulate(const float* x, int rows, const Matrix& w, const float* bias, float* y);

// One matrix of a `project` call.
struct Projection {
    Matrix weights;
    const float* bias = nullptr;
    // [rows][weights.rows]
    float* out = nullptr;
    // Add to `out` instead of overwriting it.
    bool accumulate = false;
    // Apply GELU to the result (not with `accumulate`).
    bool gelu = false;
};
// Several linear layers over the same input x[rows][in], in one pass over
// the pool. Meant for a few rows (decoding steps); more rows go through
// `linear`.
void project(const float* x, int rows, std::span<const Projection> projections);

// Row-wise layer norm with epsilon 1e-5.
void layerNorm(const float* x, int rows, int n, const float* gamma, const float* beta, float* y);

// In place, GELU with the error function.
void gelu(float* x, std::size_t n);

// Scaled dot-product attention over several heads. q is [nq][ld], k and v are
// [nk][ld], out is [nq][ld]; head h uses the columns [h*headDim, (h+1)*headDim).
// With causalBase >= 0, query i only sees keys [0, causalBase + i].
void attention(const float* q, int nq, const float* k, const float* v, int nk, int ld, int heads, int headDim,
               int causalBase, float* out);

// Keys and values kept as float16, head by head: head h holds `capacity`
// rows of headDim values from keys + h * capacity * headDim.
struct HalfCache {
    uint16_t* keys = nullptr;
    uint16_t* values = nullptr;
    int heads = 0;
    int headDim = 0;
    int capacity = 0;

    uint16_t* keyRow(int head, int position) const { return keys + offset(head, position); }
    uint16_t* valueRow(int head, int position) const { return values + offset(head, position); }

private:
    std::size_t offset(int head, int position) const
    {
        return (std::size_t(head) * std::size_t(capacity) + std::size_t(position)) * std::size_t(headDim);
    }
};

// Writes `rows` rows of keys and values, [rows][heads * headDim] float32, to
// the cache from `position` on.
void storeInCache(const HalfCache& cache, int position, int rows, const float* keys, const float* values);

// Queries [nq][ld] attending to the cache: query i sees the first
// `visible + i * growth` positions (growth 1 for a causal self-attention,
// 0 for cross-attention). out is [nq][ld].
void attendCached(const float* q, int nq, int ld, const HalfCache& cache, int visible, int growth, float* out);

} // namespace parlen::whisper::compute
