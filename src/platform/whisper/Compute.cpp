#include "platform/whisper/Compute.h"

#include "platform/whisper/Model.h"

#include <cblas.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <sched.h>

namespace parlen::whisper::compute {

namespace {

int hardwareThreads()
{
    // The processors this process may run on (a container or taskset may allow fewer than exist).
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    if (n <= 0)
        n = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(n, 1, 256);
}

// A fixed set of workers that share one job at a time with the caller. Work
// is split into chunks taken in turn, so a worker the system does not
// schedule in time only leaves its share to the others; the caller waits for
// the chunks, not for every worker. A caller that finds the pool busy
// (another transcription, or a job started from inside a job) runs its work
// on its own thread.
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

    void run(std::size_t chunks, const std::function<void(std::size_t)>& fn)
    {
        std::unique_lock runLock(m_runMutex, std::try_to_lock);
        if (!runLock || m_workers.empty() || chunks < 2) {
            for (std::size_t i = 0; i < chunks; ++i)
                fn(i);
            return;
        }
        auto job = std::make_shared<Job>();
        job->fn = &fn;
        job->chunks = chunks;
        {
            std::lock_guard lock(m_mutex);
            m_job = job;
            ++m_generation;
        }
        m_wake.notify_all();
        work(*job);
        spinWhile([&] { return job->done.load(std::memory_order_acquire) != chunks; });
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == chunks; });
        m_job.reset();
    }

private:
    struct Job {
        const std::function<void(std::size_t)>* fn = nullptr;
        std::size_t chunks = 0;
        std::atomic<std::size_t> next { 0 };
        std::atomic<std::size_t> done { 0 };
    };

    // `fn` is only called for chunks not yet done, so the caller is still
    // waiting and the function still alive.
    void work(Job& job)
    {
        for (std::size_t i = job.next.fetch_add(1); i < job.chunks; i = job.next.fetch_add(1)) {
            (*job.fn)(i);
            if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.chunks) {
                std::lock_guard lock(m_mutex);
                m_done.notify_all();
            }
        }
    }

    // Waits a few tens of microseconds without sleeping: the jobs of a
    // decoding step follow each other closely, and waking a sleeping thread
    // costs more than that.
    template<typename Condition>
    static void spinWhile(Condition condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        for (int i = 0; condition(); ++i) {
#if defined(__x86_64__)
            __builtin_ia32_pause();
#endif
            if ((i & 63) == 63 && std::chrono::steady_clock::now() > deadline)
                return;
        }
    }

    void workerLoop()
    {
        uint64_t seen = 0;
        for (;;) {
            spinWhile([&] { return m_generation.load(std::memory_order_acquire) == seen; });
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stop || m_generation != seen; });
                if (m_stop)
                    return;
                seen = m_generation;
                job = m_job;
            }
            if (job)
                work(*job);
        }
    }

    std::vector<std::thread> m_workers;
    std::mutex m_runMutex;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::shared_ptr<Job> m_job;
    std::atomic<uint64_t> m_generation { 0 };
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
    // Round to the nearest integer by adding and removing 1.5 * 2^23.
    const float kf = (clamped * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
    const int k = static_cast<int>(kf);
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
void softmaxPortable(float* row, int n, int total)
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

float dotPortable(const float* a, const float* b, int n)
{
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (int i = 0; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

float dotHalfPortable(const uint16_t* a, const float* b, int n)
{
    float sum = 0.0f;
    for (int i = 0; i < n; ++i)
        sum += halfToFloat(a[i]) * b[i];
    return sum;
}

void geluPortable(float* x, std::size_t begin, std::size_t end)
{
#pragma omp simd
    for (std::size_t i = begin; i < end; ++i)
        x[i] = geluApprox(x[i]);
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) float horizontalSum(__m256 v)
{
    const __m128 folded = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pairs = _mm_add_ps(folded, _mm_movehl_ps(folded, folded));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

__attribute__((target("avx2,fma"))) float dotAvx2(const float* a, const float* b, int n)
{
    __m256 sum0 = _mm256_setzero_ps();
    __m256 sum1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        sum0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), sum0);
        sum1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), sum1);
    }
    float sum = horizontalSum(_mm256_add_ps(sum0, sum1));
    for (; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

__attribute__((target("avx2,fma,f16c"))) float dotHalfAvx2(const uint16_t* a, const float* b, int n)
{
    __m256 sum0 = _mm256_setzero_ps();
    __m256 sum1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 a0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
        const __m256 a1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 8)));
        sum0 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(b + i), sum0);
        sum1 = _mm256_fmadd_ps(a1, _mm256_loadu_ps(b + i + 8), sum1);
    }
    float sum = horizontalSum(_mm256_add_ps(sum0, sum1));
    for (; i < n; ++i)
        sum += halfToFloat(a[i]) * b[i];
    return sum;
}

// expApprox on eight values.
__attribute__((target("avx2,fma"))) __m256 expAvx2(__m256 x)
{
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
    const __m256 kf = _mm256_round_ps(_mm256_mul_ps(clamped, _mm256_set1_ps(1.44269504088896341f)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(kf, _mm256_set1_ps(0.693145751953125f), clamped);
    r = _mm256_fnmadd_ps(kf, _mm256_set1_ps(1.428606765330187045e-06f), r);
    __m256 p = _mm256_set1_ps(1.0f / 720.0f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 120.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 24.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 6.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    const __m256i exponent = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(kf), _mm256_set1_epi32(127)), 23);
    const __m256 result = _mm256_mul_ps(p, _mm256_castsi256_ps(exponent));
    const __m256 underflow = _mm256_cmp_ps(x, _mm256_set1_ps(-87.0f), _CMP_LT_OQ);
    return _mm256_andnot_ps(underflow, result);
}

__attribute__((target("avx2,fma"))) void softmaxAvx2(float* row, int n, int total)
{
    __m256 maxima = _mm256_set1_ps(-INFINITY);
    int j = 0;
    for (; j + 8 <= n; j += 8)
        maxima = _mm256_max_ps(maxima, _mm256_loadu_ps(row + j));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, maxima);
    float maximum = -INFINITY;
    for (float lane : lanes)
        maximum = std::max(maximum, lane);
    for (; j < n; ++j)
        maximum = std::max(maximum, row[j]);
    const __m256 shift = _mm256_set1_ps(maximum);
    __m256 sums = _mm256_setzero_ps();
    for (j = 0; j + 8 <= n; j += 8) {
        const __m256 e = expAvx2(_mm256_sub_ps(_mm256_loadu_ps(row + j), shift));
        _mm256_storeu_ps(row + j, e);
        sums = _mm256_add_ps(sums, e);
    }
    float sum = horizontalSum(sums);
    for (; j < n; ++j) {
        row[j] = expApprox(row[j] - maximum);
        sum += row[j];
    }
    const float inverse = sum > 0.0f ? 1.0f / sum : 0.0f;
    const __m256 scale = _mm256_set1_ps(inverse);
    for (j = 0; j + 8 <= n; j += 8)
        _mm256_storeu_ps(row + j, _mm256_mul_ps(_mm256_loadu_ps(row + j), scale));
    for (; j < n; ++j)
        row[j] *= inverse;
    for (j = n; j < total; ++j)
        row[j] = 0.0f;
}

__attribute__((target("avx2,fma"))) void geluAvx2(float* x, std::size_t begin, std::size_t end)
{
    const __m256 sign = _mm256_set1_ps(-0.0f);
    std::size_t i = begin;
    for (; i + 8 <= end; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 z = _mm256_mul_ps(_mm256_andnot_ps(sign, v), _mm256_set1_ps(0.70710678118654752f));
        const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(z, _mm256_set1_ps(0.3275911f), _mm256_set1_ps(1.0f)));
        __m256 poly = _mm256_set1_ps(1.061405429f);
        poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(-1.453152027f));
        poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(1.421413741f));
        poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(-0.284496736f));
        poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(0.254829592f));
        poly = _mm256_mul_ps(poly, t);
        const __m256 erfAbs = _mm256_fnmadd_ps(poly, expAvx2(_mm256_xor_ps(_mm256_mul_ps(z, z), sign)), _mm256_set1_ps(1.0f));
        const __m256 erf = _mm256_or_ps(erfAbs, _mm256_and_ps(v, sign)); // the sign of x
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), v), _mm256_add_ps(_mm256_set1_ps(1.0f), erf)));
    }
    for (; i < end; ++i)
        x[i] = geluApprox(x[i]);
}
#endif

struct Kernels {
    float (*dot)(const float*, const float*, int) = dotPortable;
    float (*dotHalf)(const uint16_t*, const float*, int) = dotHalfPortable;
    void (*softmax)(float*, int, int) = softmaxPortable;
    void (*gelu)(float*, std::size_t, std::size_t) = geluPortable;
};

// The AVX2 versions where the processor has them.
const Kernels& kernels()
{
    static const Kernels chosen = [] {
        Kernels k;
#if defined(__x86_64__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
            k.dot = dotAvx2;
            k.softmax = softmaxAvx2;
            k.gelu = geluAvx2;
            // Asked of cpuid directly: not every compiler knows "f16c" as a feature name.
            unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
            if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C))
                k.dotHalf = dotHalfAvx2;
        }
#endif
        return k;
    }();
    return chosen;
}

void softmax(float* row, int n, int total)
{
    kernels().softmax(row, n, total);
}

void layerNormRow(const float* in, int n, const float* gamma, const float* beta, float* result)
{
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

void gemm(const float* x, int rows, int in, Weights w, int out, float beta, float* y)
{
    if (rows > 4 && w.f32) {
        // Tiles of rows and columns, each a single-threaded product on one of
        // the pool's threads. Every tile packs its rows of x and of w again,
        // so the split favours the larger of the two.
        const int tasks = 2 * pool().size();
        const int rowBlocks = std::clamp(int(std::lround(std::sqrt(double(tasks) * rows / out))), 1, std::min(tasks, rows));
        const int columnBlocks = std::min((tasks + rowBlocks - 1) / rowBlocks, out);
        const int rowStep = (rows + rowBlocks - 1) / rowBlocks;
        const int columnStep = (out + columnBlocks - 1) / columnBlocks;
        pool().run(std::size_t(rowBlocks) * std::size_t(columnBlocks), [&](std::size_t task) {
            const int r0 = int(task / std::size_t(columnBlocks)) * rowStep;
            const int c0 = int(task % std::size_t(columnBlocks)) * columnStep;
            const int m = std::min(rowStep, rows - r0);
            const int n = std::min(columnStep, out - c0);
            if (m > 0 && n > 0)
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, in, 1.0f, x + std::size_t(r0) * std::size_t(in),
                            in, w.f32 + std::size_t(c0) * std::size_t(in), in, beta,
                            y + std::size_t(r0) * std::size_t(out) + std::size_t(c0), out);
        });
        return;
    }
    // A few rows (decoding steps): reading the weights is the whole cost, and
    // chunks of output rows spread it over the pool.
    const Kernels& k = kernels();
    parallelFor(std::size_t(out), 32, [&](std::size_t begin, std::size_t end) {
        for (int r = 0; r < rows; ++r) {
            const float* input = x + std::size_t(r) * std::size_t(in);
            float* result = y + std::size_t(r) * std::size_t(out);
            for (std::size_t o = begin; o < end; ++o) {
                const std::size_t offset = o * std::size_t(in);
                const float value = w.f16 ? k.dotHalf(w.f16 + offset, input, in) : k.dot(w.f32 + offset, input, in);
                result[o] = beta == 0.0f ? value : beta * result[o] + value;
            }
        }
    });
}

} // namespace

void initialiseThreads()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The pool spreads the work over every core and calls OpenBLAS on
        // each of its threads; OpenBLAS's own threads would only wait in a
        // busy loop between the calls.
        openblas_set_num_threads(1);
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

void linear(const float* x, int rows, int in, Weights w, const float* bias, int out, float* y)
{
    if (bias) {
        parallelFor(std::size_t(rows), 64, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r)
                std::memcpy(y + r * std::size_t(out), bias, std::size_t(out) * sizeof(float));
        });
    }
    gemm(x, rows, in, w, out, bias ? 1.0f : 0.0f, y);
}

void linearAccumulate(const float* x, int rows, int in, Weights w, const float* bias, int out, float* y)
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
        for (std::size_t r = begin; r < end; ++r)
            layerNormRow(x + r * std::size_t(n), n, gamma, beta, y + r * std::size_t(n));
    });
}

void gelu(float* x, std::size_t n)
{
    parallelFor(n, 16384, [&](std::size_t begin, std::size_t end) { kernels().gelu(x, begin, end); });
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
        const Kernels& kernel = kernels();
        parallelFor(std::size_t(heads), work >= 32768 ? 1 : std::size_t(heads), [&](std::size_t begin, std::size_t end) {
            for (std::size_t h = begin; h < end; ++h) {
                const std::size_t offset = h * std::size_t(headDim);
                const float* query = q + offset;
                float* scores = scratch.data() + h * std::size_t(nk);
                for (int j = 0; j < visible; ++j)
                    scores[j] = kernel.dot(query, k + std::size_t(j) * std::size_t(ld) + offset, headDim) * scale;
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

    // Many queries (the encoder, a prompt): one task per head and block of
    // queries, each with its own single-threaded matrix products.
    constexpr int kBlock = 64;
    const int blocks = (nq + kBlock - 1) / kBlock;
    parallelFor(std::size_t(heads) * std::size_t(blocks), 1, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> scores;
        for (std::size_t task = begin; task < end; ++task) {
            const std::size_t offset = (task / std::size_t(blocks)) * std::size_t(headDim);
            const int first = int(task % std::size_t(blocks)) * kBlock;
            const int rows = std::min(kBlock, nq - first);
            const int keys = visibleKeys(first + rows - 1);
            scores.resize(std::size_t(rows) * std::size_t(keys));
            const std::size_t rowOffset = std::size_t(first) * std::size_t(ld) + offset;
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, keys, headDim, scale, q + rowOffset, ld,
                        k + offset, ld, 0.0f, scores.data(), keys);
            for (int r = 0; r < rows; ++r)
                softmax(scores.data() + std::size_t(r) * std::size_t(keys), visibleKeys(first + r), keys);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, headDim, keys, 1.0f, scores.data(), keys,
                        v + offset, ld, 0.0f, out + rowOffset, ld);
        }
    });
}

} // namespace parlen::whisper::compute
