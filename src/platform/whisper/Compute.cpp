#include "platform/whisper/Compute.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace parlen::whisper::compute {

namespace {

int hardwareThreads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(std::min(n, 256u));
}

// A fixed set of workers that split one job at a time with the caller. A
// caller that finds the pool busy (another transcription, or a job started
// from inside a job) runs its work on its own thread instead of waiting.
class ThreadPool {
public:
    ThreadPool()
    {
        const int workers = hardwareThreads() - 1;
        for (int i = 0; i < workers; ++i)
            m_workers.emplace_back([this] { workerLoop(); });
    }

    ~ThreadPool()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        for (auto& worker : m_workers)
            worker.join();
    }

    int size() const { return static_cast<int>(m_workers.size()) + 1; }

    void run(std::size_t chunks, const std::function<void(std::size_t)>& job)
    {
        std::unique_lock runLock(m_runMutex, std::try_to_lock);
        if (!runLock || m_workers.empty() || chunks < 2) {
            for (std::size_t i = 0; i < chunks; ++i)
                job(i);
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_job = &job;
            m_chunks = chunks;
            m_next.store(0);
            m_active = m_workers.size();
            ++m_generation;
        }
        m_wake.notify_all();
        work(job, chunks);
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [this] { return m_active == 0; });
        m_job = nullptr;
    }

private:
    void work(const std::function<void(std::size_t)>& job, std::size_t chunks)
    {
        for (std::size_t i = m_next.fetch_add(1); i < chunks; i = m_next.fetch_add(1))
            job(i);
    }

    void workerLoop()
    {
        uint64_t seen = 0;
        for (;;) {
            const std::function<void(std::size_t)>* job = nullptr;
            std::size_t chunks = 0;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stop || m_generation != seen; });
                if (m_stop)
                    return;
                seen = m_generation;
                job = m_job;
                chunks = m_chunks;
            }
            work(*job, chunks);
            std::lock_guard lock(m_mutex);
            if (--m_active == 0)
                m_done.notify_one();
        }
    }

    std::vector<std::thread> m_workers;
    std::mutex m_runMutex;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    const std::function<void(std::size_t)>* m_job = nullptr;
    std::size_t m_chunks = 0;
    std::atomic<std::size_t> m_next { 0 };
    std::size_t m_active = 0;
    uint64_t m_generation = 0;
    bool m_stop = false;
};

ThreadPool& pool()
{
    static ThreadPool instance;
    return instance;
}

inline float expApprox(float x)
{
    // exp(x) = 2^k * e^r with |r| <= ln2/2; e^r by its Taylor polynomial.
    const float clamped = std::min(std::max(x, -87.0f), 88.0f);
    const float scaled = clamped * 1.44269504088896341f;
    const int k = static_cast<int>(scaled + (scaled >= 0.0f ? 0.5f : -0.5f));
    const float kf = static_cast<float>(k);
    const float r = clamped - kf * 0.693145751953125f - kf * 1.428606765330187045e-06f;
    float p = 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    const float scale = std::bit_cast<float>(static_cast<uint32_t>(k + 127) << 23);
    return x < -87.0f ? 0.0f : p * scale;
}

inline float geluApprox(float x)
{
    // erf by Abramowitz & Stegun 7.1.26 (absolute error below 1.5e-7).
    const float z = std::fabs(x) * 0.70710678118654752f;
    const float t = 1.0f / (1.0f + 0.3275911f * z);
    float poly = 1.061405429f;
    poly = poly * t - 1.453152027f;
    poly = poly * t + 1.421413741f;
    poly = poly * t - 0.284496736f;
    poly = poly * t + 0.254829592f;
    poly = poly * t;
    const float erfAbs = 1.0f - poly * expApprox(-z * z);
    const float erf = x < 0.0f ? -erfAbs : erfAbs;
    return 0.5f * x * (1.0f + erf);
}

// In place; entries [n, total) are set to zero.
void softmax(float* row, int n, int total)
{
    float maximum = -INFINITY;
#pragma omp simd reduction(max : maximum)
    for (int j = 0; j < n; ++j)
        maximum = std::max(maximum, row[j]);
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (int j = 0; j < n; ++j) {
        row[j] = expApprox(row[j] - maximum);
        sum += row[j];
    }
    const float inverse = sum > 0.0f ? 1.0f / sum : 0.0f;
#pragma omp simd
    for (int j = 0; j < n; ++j)
        row[j] *= inverse;
    for (int j = n; j < total; ++j)
        row[j] = 0.0f;
}

void gemm(const float* x, int rows, int in, const float* w, int out, float beta, float* y)
{
    if (rows == 1)
        cblas_sgemv(CblasRowMajor, CblasNoTrans, out, in, 1.0f, w, in, x, 1, beta, y, 1);
    else
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, out, in, 1.0f, x, in, w, in, beta, y, out);
}

} // namespace

void initialiseThreads()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const char* fromEnvironment = std::getenv("OPENBLAS_NUM_THREADS");
        if (!fromEnvironment || !*fromEnvironment)
            openblas_set_num_threads(hardwareThreads());
        pool();
    });
}

int threadCount()
{
    return pool().size();
}

void parallelFor(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn)
{
    if (n == 0)
        return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t maxChunks = static_cast<std::size_t>(pool().size()) * 4;
    const std::size_t chunks = std::min((n + grain - 1) / grain, maxChunks);
    if (chunks <= 1) {
        fn(0, n);
        return;
    }
    const std::size_t step = (n + chunks - 1) / chunks;
    pool().run(chunks, [&](std::size_t chunk) {
        const std::size_t begin = chunk * step;
        const std::size_t end = std::min(n, begin + step);
        if (begin < end)
            fn(begin, end);
    });
}

void linear(const float* x, int rows, int in, const float* w, const float* bias, int out, float* y)
{
    if (bias) {
        parallelFor(std::size_t(rows), 64, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r)
                std::memcpy(y + r * std::size_t(out), bias, std::size_t(out) * sizeof(float));
        });
    }
    gemm(x, rows, in, w, out, bias ? 1.0f : 0.0f, y);
}

void linearAccumulate(const float* x, int rows, int in, const float* w, const float* bias, int out, float* y)
{
    if (bias) {
        parallelFor(std::size_t(rows), 64, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                float* row = y + r * std::size_t(out);
#pragma omp simd
                for (int j = 0; j < out; ++j)
                    row[j] += bias[j];
            }
        });
    }
    gemm(x, rows, in, w, out, 1.0f, y);
}

void layerNorm(const float* x, int rows, int n, const float* gamma, const float* beta, float* y)
{
    parallelFor(std::size_t(rows), 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const float* in = x + r * std::size_t(n);
            float* result = y + r * std::size_t(n);
            float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
            for (int j = 0; j < n; ++j)
                sum += in[j];
            const float mean = sum / float(n);
            float squares = 0.0f;
#pragma omp simd reduction(+ : squares)
            for (int j = 0; j < n; ++j)
                squares += (in[j] - mean) * (in[j] - mean);
            const float inverse = 1.0f / std::sqrt(squares / float(n) + 1e-5f);
#pragma omp simd
            for (int j = 0; j < n; ++j)
                result[j] = (in[j] - mean) * inverse * gamma[j] + beta[j];
        }
    });
}

void gelu(float* x, std::size_t n)
{
    parallelFor(n, 16384, [&](std::size_t begin, std::size_t end) {
#pragma omp simd
        for (std::size_t i = begin; i < end; ++i)
            x[i] = geluApprox(x[i]);
    });
}

float fastExp(float x)
{
    return expApprox(x);
}

void attention(const float* q, int nq, const float* k, const float* v, int nk, int ld, int heads, int headDim,
               int causalBase, float* out, std::vector<float>& scratch)
{
    const float scale = 1.0f / std::sqrt(float(headDim));
    auto visibleKeys = [&](int query) { return causalBase < 0 ? nk : std::min(nk, causalBase + query + 1); };

    if (nq == 1) {
        // One query (a decoding step): plain loops, one head per task.
        const int visible = visibleKeys(0);
        scratch.resize(std::size_t(heads) * std::size_t(nk));
        const std::size_t work = std::size_t(visible) * std::size_t(headDim);
        parallelFor(std::size_t(heads), work >= 32768 ? 1 : std::size_t(heads), [&](std::size_t begin, std::size_t end) {
            for (std::size_t h = begin; h < end; ++h) {
                const std::size_t offset = h * std::size_t(headDim);
                const float* query = q + offset;
                float* scores = scratch.data() + h * std::size_t(nk);
                for (int j = 0; j < visible; ++j) {
                    const float* key = k + std::size_t(j) * std::size_t(ld) + offset;
                    float dot = 0.0f;
#pragma omp simd reduction(+ : dot)
                    for (int d = 0; d < headDim; ++d)
                        dot += query[d] * key[d];
                    scores[j] = dot * scale;
                }
                softmax(scores, visible, visible);
                float* result = out + offset;
                std::fill(result, result + headDim, 0.0f);
                for (int j = 0; j < visible; ++j) {
                    const float p = scores[j];
                    const float* value = v + std::size_t(j) * std::size_t(ld) + offset;
#pragma omp simd
                    for (int d = 0; d < headDim; ++d)
                        result[d] += p * value[d];
                }
            }
        });
        return;
    }

    scratch.resize(std::size_t(nq) * std::size_t(nk));
    float* scores = scratch.data();
    for (int h = 0; h < heads; ++h) {
        const std::size_t offset = std::size_t(h) * std::size_t(headDim);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, nq, nk, headDim, scale, q + offset, ld, k + offset, ld,
                    0.0f, scores, nk);
        parallelFor(std::size_t(nq), 8, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                softmax(scores + i * std::size_t(nk), visibleKeys(int(i)), nk);
        });
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, nq, headDim, nk, 1.0f, scores, nk, v + offset, ld,
                    0.0f, out + offset, ld);
    }
}

} // namespace parlen::whisper::compute
