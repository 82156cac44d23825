#include "platform/whisper/Compute.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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

inline void pause()
{
#if defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A fixed set of workers that share one job at a time with the caller. Work
// is split into chunks taken in turn, so a worker the system does not
// schedule in time only leaves its share to the others: the caller waits for
// the chunks, not for every worker. Jobs are handed over without locks.
// Between jobs a worker spins for a short while (the jobs of a decoding step
// follow each other within microseconds, and waking a sleeping thread costs
// more than that), then sleeps until the next job. A caller that finds the
// pool busy (another transcription, or a job started from inside a job) runs
// its work on its own thread.
class ThreadPool {
public:
    ThreadPool()
        : m_hardware(hardwareThreads())
        , m_limit(m_hardware)
    {
        for (int i = 0; i + 1 < m_hardware; ++i)
            m_workers.emplace_back([this, i] { workerLoop(i); });
    }

    ~ThreadPool()
    {
        m_stop.store(true);
        m_generation.fetch_add(1);
        m_generation.notify_all();
        for (auto& worker : m_workers)
            worker.join();
    }

    int size() const { return m_limit.load(std::memory_order_relaxed); }

    void setLimit(int count) { m_limit.store(count <= 0 ? m_hardware : std::clamp(count, 1, m_hardware)); }

    void run(std::size_t chunks, FunctionRef<void(std::size_t)> fn)
    {
        std::unique_lock runLock(m_runMutex, std::try_to_lock);
        Job* job = runLock && chunks > 1 && size() > 1 ? freeJob() : nullptr;
        if (!job) {
            for (std::size_t i = 0; i < chunks; ++i)
                fn(i);
            return;
        }
        job->fn = &fn;
        job->chunks = chunks;
        job->next.store(0, std::memory_order_relaxed);
        job->done.store(0, std::memory_order_relaxed);
        m_current.store(job); // publishes the fields above
        m_generation.fetch_add(1);
        if (m_sleepers.load() > 0)
            m_generation.notify_all();
        work(*job);
        for (int i = 0; job->done.load(std::memory_order_acquire) != chunks; ++i) {
            // A chunk is still running on a worker.
            if (i < 4096)
                pause();
            else
                std::this_thread::yield();
        }
        m_current.store(nullptr);
    }

private:
    struct Job {
        alignas(64) std::atomic<int> pins { 0 }; // workers that may still read this job
        const FunctionRef<void(std::size_t)>* fn = nullptr;
        std::size_t chunks = 0;
        alignas(64) std::atomic<std::size_t> next { 0 };
        alignas(64) std::atomic<std::size_t> done { 0 };
    };
    static constexpr int kJobSlots = 4;

    // A slot no worker still looks at; none when a worker the system has not
    // scheduled for a long while still holds every one.
    Job* freeJob()
    {
        for (int i = 0; i < kJobSlots; ++i) {
            Job& job = m_jobs[(m_nextSlot + i) % kJobSlots];
            if (job.pins.load() == 0) {
                m_nextSlot = (m_nextSlot + i + 1) % kJobSlots;
                return &job;
            }
        }
        return nullptr;
    }

    // `fn` is only called for chunks not yet taken, so the caller is still
    // waiting and the function still alive.
    static void work(Job& job)
    {
        for (std::size_t i = job.next.fetch_add(1); i < job.chunks; i = job.next.fetch_add(1)) {
            (*job.fn)(i);
            job.done.fetch_add(1, std::memory_order_release);
        }
    }

    void workerLoop(int index)
    {
        uint32_t seen = m_generation.load();
        for (;;) {
            waitForJob(seen);
            if (m_stop.load())
                return;
            seen = m_generation.load();
            if (index + 1 >= size())
                continue;
            Job* job = m_current.load();
            if (!job)
                continue;
            // Pinned, the slot is not reused; it is still the current job
            // (or a newer one put in the same slot) only when m_current says so.
            job->pins.fetch_add(1);
            if (m_current.load() == job)
                work(*job);
            job->pins.fetch_sub(1);
        }
    }

    void waitForJob(uint32_t seen)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        for (int i = 0; m_generation.load(std::memory_order_relaxed) == seen; ++i) {
            pause();
            if ((i & 255) == 255 && std::chrono::steady_clock::now() > deadline) {
                m_sleepers.fetch_add(1);
                m_generation.wait(seen);
                m_sleepers.fetch_sub(1);
            }
        }
    }

    const int m_hardware;
    std::atomic<int> m_limit;
    std::vector<std::thread> m_workers;
    std::mutex m_runMutex;
    Job m_jobs[kJobSlots];
    int m_nextSlot = 0;
    alignas(64) std::atomic<Job*> m_current { nullptr };
    alignas(64) std::atomic<uint32_t> m_generation { 0 };
    std::atomic<int> m_sleepers { 0 };
    std::atomic<bool> m_stop { false };
};

ThreadPool& pool()
{
    static ThreadPool instance;
    return instance;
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

// Weights converted to float32 at a time, per thread, in values: about 1 MB,
// which stays in the core's cache while OpenBLAS reads it.
constexpr std::size_t kConvertedValues = std::size_t(1) << 18;

// y = x w^T + beta y, for many rows.
void gemm(const float* x, int rows, const Matrix& w, float beta, float* y)
{
    const int in = w.columns;
    const int out = w.rows;
    // Tiles of rows and columns, each a single-threaded product on one of
    // the pool's threads. Every tile packs its rows of x and of w again,
    // so the split favours the larger of the two.
    const int tasks = 2 * pool().size();
    const int rowBlocks = std::clamp(int(std::lround(std::sqrt(double(tasks) * rows / out))), 1, std::min(tasks, rows));
    const int columnBlocks = std::min((tasks + rowBlocks - 1) / rowBlocks, out);
    const int rowStep = (rows + rowBlocks - 1) / rowBlocks;
    const int columnStep = (out + columnBlocks - 1) / columnBlocks;
    parallelFor(std::size_t(rowBlocks) * std::size_t(columnBlocks), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t task = begin; task < end; ++task) {
            const int r0 = int(task / std::size_t(columnBlocks)) * rowStep;
            const int c0 = int(task % std::size_t(columnBlocks)) * columnStep;
            const int m = std::min(rowStep, rows - r0);
            const int n = std::min(columnStep, out - c0);
            if (m <= 0 || n <= 0)
                continue;
            const float* input = x + std::size_t(r0) * std::size_t(in);
            float* result = y + std::size_t(r0) * std::size_t(out);
            if (w.type == TensorType::F32) {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, in, 1.0f, input, in,
                            reinterpret_cast<const float*>(w.row(c0)), in, beta, result + c0, out);
                continue;
            }
            thread_local std::vector<float> converted;
            const int step = std::clamp(int(kConvertedValues / std::size_t(in)), 8, n);
            converted.resize(std::size_t(step) * std::size_t(in));
            for (int c = c0; c < c0 + n; c += step) {
                const int count = std::min(step, c0 + n - c);
                for (int r = 0; r < count; ++r)
                    kernels::toFloat(w.type, w.row(c + r), converted.data() + std::size_t(r) * std::size_t(in),
                                     std::size_t(in));
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, count, in, 1.0f, input, in, converted.data(),
                            in, beta, result + c, out);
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

void setThreadLimit(int count)
{
    pool().setLimit(count);
}

void parallelFor(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> fn)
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

void linear(const float* x, int rows, const Matrix& w, const float* bias, float* y)
{
    if (rows <= 4) {
        const Projection p { w, bias, y, false, false };
        project(x, rows, std::span(&p, 1));
        return;
    }
    const int out = w.rows;
    if (bias) {
        parallelFor(std::size_t(rows), 64, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r)
                std::memcpy(y + r * std::size_t(out), bias, std::size_t(out) * sizeof(float));
        });
    }
    gemm(x, rows, w, bias ? 1.0f : 0.0f, y);
}

void linearAccumulate(const float* x, int rows, const Matrix& w, const float* bias, float* y)
{
    if (rows <= 4) {
        const Projection p { w, bias, y, true, false };
        project(x, rows, std::span(&p, 1));
        return;
    }
    const int out = w.rows;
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
    gemm(x, rows, w, 1.0f, y);
}

void project(const float* x, int rows, std::span<const Projection> projections)
{
    if (projections.empty() || rows < 1)
        return;
    const int in = projections.front().weights.columns;
    if (rows > 4) {
        for (const Projection& p : projections) {
            if (p.accumulate)
                linearAccumulate(x, rows, p.weights, p.bias, p.out);
            else
                linear(x, rows, p.weights, p.bias, p.out);
            if (p.gelu)
                gelu(p.out, std::size_t(rows) * std::size_t(p.weights.rows));
        }
        return;
    }
    // Reading the weights is the whole cost: each chunk of output rows reads
    // its weight rows once for every input row.
    bool quantize = false;
    std::size_t total = 0;
    for (const Projection& p : projections) {
        quantize = quantize || isQuantized(p.weights.type);
        total += std::size_t(p.weights.rows);
    }
    thread_local std::vector<kernels::Activation> activations;
    activations.resize(std::size_t(rows));
    for (int r = 0; r < rows; ++r)
        activations[std::size_t(r)].set(x + std::size_t(r) * std::size_t(in), in, quantize);
    const std::span<const kernels::Activation> inputs(activations.data(), std::size_t(rows));
    parallelFor(total, 32, [&](std::size_t begin, std::size_t end) {
        std::size_t first = 0;
        for (const Projection& p : projections) {
            const std::size_t count = std::size_t(p.weights.rows);
            const std::size_t from = std::max(begin, first);
            const std::size_t to = std::min(end, first + count);
            if (from < to) {
                const int o = int(from - first);
                const int n = int(to - from);
                for (int r = 0; r < rows; ++r) {
                    float* result = p.out + std::size_t(r) * count + std::size_t(o);
                    if (p.accumulate) {
                        thread_local std::vector<float> products;
                        products.resize(std::size_t(n));
                        kernels::dotRows(p.weights, o, n, inputs[std::size_t(r)], products.data());
                        for (int i = 0; i < n; ++i)
                            result[i] += products[std::size_t(i)] + (p.bias ? p.bias[o + i] : 0.0f);
                    } else {
                        kernels::dotRows(p.weights, o, n, inputs[std::size_t(r)], result);
                        if (p.bias) {
                            for (int i = 0; i < n; ++i)
                                result[i] += p.bias[o + i];
                        }
                        if (p.gelu)
                            kernels::gelu(result, 0, std::size_t(n));
                    }
                }
            }
            first += count;
            if (first >= end)
                break;
        }
    });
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
    parallelFor(n, 16384, [&](std::size_t begin, std::size_t end) { kernels::gelu(x, begin, end); });
}

void attention(const float* q, int nq, const float* k, const float* v, int nk, int ld, int heads, int headDim,
               int causalBase, float* out)
{
    const float scale = 1.0f / std::sqrt(float(headDim));
    auto visibleKeys = [&](int query) { return causalBase < 0 ? nk : std::min(nk, causalBase + query + 1); };

    // One task per head and block of queries, each with its own
    // single-threaded matrix products.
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
                kernels::softmax(scores.data() + std::size_t(r) * std::size_t(keys), visibleKeys(first + r), keys);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, headDim, keys, 1.0f, scores.data(), keys,
                        v + offset, ld, 0.0f, out + rowOffset, ld);
        }
    });
}

void storeInCache(const HalfCache& cache, int position, int rows, const float* keys, const float* values)
{
    const std::size_t width = std::size_t(cache.heads) * std::size_t(cache.headDim);
    parallelFor(std::size_t(rows) * std::size_t(cache.heads), 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t task = begin; task < end; ++task) {
            const int row = int(task / std::size_t(cache.heads));
            const int head = int(task % std::size_t(cache.heads));
            const std::size_t source = std::size_t(row) * width + std::size_t(head) * std::size_t(cache.headDim);
            kernels::toHalf(keys + source, cache.keyRow(head, position + row), std::size_t(cache.headDim));
            kernels::toHalf(values + source, cache.valueRow(head, position + row), std::size_t(cache.headDim));
        }
    });
}

void attendCached(const float* q, int nq, int ld, const HalfCache& cache, int visible, int growth, float* out)
{
    const float scale = 1.0f / std::sqrt(float(cache.headDim));
    const std::size_t tasks = std::size_t(nq) * std::size_t(cache.heads);
    // Small caches (the first tokens of a window) are not worth a job.
    const std::size_t work = std::size_t(visible) * std::size_t(cache.headDim) * tasks;
    parallelFor(tasks, work >= 32768 ? 1 : tasks, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> scores;
        scores.resize(std::size_t(cache.capacity));
        for (std::size_t task = begin; task < end; ++task) {
            const int query = int(task / std::size_t(cache.heads));
            const int head = int(task % std::size_t(cache.heads));
            const std::size_t offset = std::size_t(query) * std::size_t(ld) + std::size_t(head) * std::size_t(cache.headDim);
            const int keys = std::min(cache.capacity, visible + query * growth);
            kernels::attendHalf(q + offset, cache.keyRow(head, 0), cache.valueRow(head, 0), keys, cache.headDim, scale,
                                scores.data(), out + offset);
        }
    });
}

} // namespace parlen::whisper::compute
