#include "platform/whisper/Kernels.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

static_assert(std::endian::native == std::endian::little, "the weight kernels assume a little-endian machine");

namespace parlen::whisper {

namespace {

using kernels::Activation;

constexpr std::size_t kQ8BlockBytes = 2 + 32;
constexpr std::size_t kQ5_0BlockBytes = 2 + 4 + 16;
constexpr std::size_t kQ5_1BlockBytes = 2 + 2 + 4 + 16;

inline uint16_t load16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The 5-bit value j (0..31) of a q5 block.
inline int q5Value(const uint8_t* nibbles, uint32_t highBits, int j)
{
    const int low = j < 16 ? (nibbles[j] & 0x0F) : (nibbles[j - 16] >> 4);
    return low | int(((highBits >> j) & 1u) << 4);
}

inline float expApprox(float x)
{
    // exp(x) = 2^k * e^r with |r| <= ln2/2; e^r by its Taylor polynomial.
    if (!(x >= -87.0f))
        return x != x ? x : 0.0f; // NaN stays NaN; far below zero underflows
    const float clamped = std::min(x, 88.0f);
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
    return p * std::bit_cast<float>(static_cast<uint32_t>(k + 127) << 23);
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

// ---- portable versions ----

void toFloatPortable(TensorType type, const uint8_t* stored, float* out, std::size_t count)
{
    switch (type) {
    case TensorType::F32:
        std::memcpy(out, stored, count * sizeof(float));
        return;
    case TensorType::F16:
        for (std::size_t i = 0; i < count; ++i)
            out[i] = halfToFloat(load16(stored + 2 * i));
        return;
    case TensorType::Q8_0:
        for (std::size_t b = 0; b < count / kQuantBlock; ++b) {
            const uint8_t* block = stored + b * kQ8BlockBytes;
            const float d = halfToFloat(load16(block));
            for (int j = 0; j < kQuantBlock; ++j)
                out[b * kQuantBlock + std::size_t(j)] = d * float(int8_t(block[2 + j]));
        }
        return;
    case TensorType::Q5_0:
        for (std::size_t b = 0; b < count / kQuantBlock; ++b) {
            const uint8_t* block = stored + b * kQ5_0BlockBytes;
            const float d = halfToFloat(load16(block));
            const uint32_t high = load32(block + 2);
            for (int j = 0; j < kQuantBlock; ++j)
                out[b * kQuantBlock + std::size_t(j)] = d * float(q5Value(block + 6, high, j) - 16);
        }
        return;
    case TensorType::Q5_1:
        for (std::size_t b = 0; b < count / kQuantBlock; ++b) {
            const uint8_t* block = stored + b * kQ5_1BlockBytes;
            const float d = halfToFloat(load16(block));
            const float m = halfToFloat(load16(block + 2));
            const uint32_t high = load32(block + 4);
            for (int j = 0; j < kQuantBlock; ++j)
                out[b * kQuantBlock + std::size_t(j)] = d * float(q5Value(block + 8, high, j)) + m;
        }
        return;
    }
}

void quantizePortable(const float* x, int count, Activation::Block* blocks)
{
    for (int b = 0; b < count / kQuantBlock; ++b) {
        const float* v = x + std::size_t(b) * kQuantBlock;
        float amax = 0.0f;
        float sum = 0.0f;
        for (int j = 0; j < kQuantBlock; ++j) {
            amax = std::max(amax, std::fabs(v[j]));
            sum += v[j];
        }
        Activation::Block& block = blocks[b];
        const float d = amax / 127.0f;
        const float inverse = d > 0.0f ? 1.0f / d : 0.0f;
        for (int j = 0; j < kQuantBlock; ++j) {
            float q = v[j] * inverse;
            q = q >= -127.0f ? q : -127.0f; // NaN becomes a bound; the scale below carries it
            q = q <= 127.0f ? q : 127.0f;
            block.q[j] = int8_t(std::nearbyint(q));
        }
        block.sum = sum;
        block.scale = std::isfinite(sum) ? d : std::numeric_limits<float>::quiet_NaN();
    }
}

float dotRowPortable(TensorType type, const uint8_t* row, const kernels::Activation& x)
{
    const int n = x.size();
    switch (type) {
    case TensorType::F32: {
        float sum = 0.0f;
        for (int i = 0; i < n; ++i) {
            float w;
            std::memcpy(&w, row + 4 * std::size_t(i), sizeof w);
            sum += w * x.values()[i];
        }
        return sum;
    }
    case TensorType::F16: {
        float sum = 0.0f;
        for (int i = 0; i < n; ++i)
            sum += halfToFloat(load16(row + 2 * std::size_t(i))) * x.values()[i];
        return sum;
    }
    case TensorType::Q8_0: {
        float sum = 0.0f;
        for (int b = 0; b < n / kQuantBlock; ++b) {
            const uint8_t* block = row + std::size_t(b) * kQ8BlockBytes;
            const Activation::Block& a = x.blocks()[b];
            int32_t total = 0;
            for (int j = 0; j < kQuantBlock; ++j)
                total += int32_t(int8_t(block[2 + j])) * a.q[j];
            sum += halfToFloat(load16(block)) * a.scale * float(total);
        }
        return sum;
    }
    case TensorType::Q5_0: {
        float sum = 0.0f;
        for (int b = 0; b < n / kQuantBlock; ++b) {
            const uint8_t* block = row + std::size_t(b) * kQ5_0BlockBytes;
            const Activation::Block& a = x.blocks()[b];
            const uint32_t high = load32(block + 2);
            int32_t total = 0;
            for (int j = 0; j < kQuantBlock; ++j)
                total += (q5Value(block + 6, high, j) - 16) * a.q[j];
            sum += halfToFloat(load16(block)) * a.scale * float(total);
        }
        return sum;
    }
    case TensorType::Q5_1: {
        float sum = 0.0f;
        for (int b = 0; b < n / kQuantBlock; ++b) {
            const uint8_t* block = row + std::size_t(b) * kQ5_1BlockBytes;
            const Activation::Block& a = x.blocks()[b];
            const uint32_t high = load32(block + 4);
            int32_t total = 0;
            for (int j = 0; j < kQuantBlock; ++j)
                total += q5Value(block + 8, high, j) * a.q[j];
            sum += halfToFloat(load16(block)) * a.scale * float(total) + halfToFloat(load16(block + 2)) * a.sum;
        }
        return sum;
    }
    }
    return 0.0f;
}

void dotRowsPortable(const Matrix& w, int first, int count, const Activation& x, float* out)
{
    for (int r = 0; r < count; ++r)
        out[r] = dotRowPortable(w.type, w.row(first + r), x);
}

float dotPortable(const float* a, const float* b, int n)
{
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (int i = 0; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

void softmaxPortable(float* row, int n, int total)
{
    float maximum = -INFINITY;
    for (int j = 0; j < n; ++j)
        maximum = std::max(maximum, row[j]);
    float sum = 0.0f;
    for (int j = 0; j < n; ++j) {
        row[j] = expApprox(row[j] - maximum);
        sum += row[j];
    }
    const float inverse = sum > 0.0f ? 1.0f / sum : 0.0f;
    for (int j = 0; j < n; ++j)
        row[j] *= inverse;
    for (int j = n; j < total; ++j)
        row[j] = 0.0f;
}

void geluPortable(float* x, std::size_t begin, std::size_t end)
{
    for (std::size_t i = begin; i < end; ++i)
        x[i] = geluApprox(x[i]);
}

double logSumExpPortable(const float* x, int n)
{
    float maximum = -INFINITY;
    for (int i = 0; i < n; ++i)
        maximum = std::max(maximum, x[i]);
    if (!std::isfinite(maximum))
        return maximum;
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += expApprox(x[i] - maximum);
    return double(maximum) + std::log(sum);
}

void toHalfPortable(const float* in, uint16_t* out, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        out[i] = floatToHalf(in[i]);
}

void attendHalfPortable(const float* query, const uint16_t* keys, const uint16_t* values, int n, int headDim,
                        float scale, float* scores, float* out)
{
    for (int j = 0; j < n; ++j) {
        const uint16_t* key = keys + std::size_t(j) * std::size_t(headDim);
        float sum = 0.0f;
        for (int d = 0; d < headDim; ++d)
            sum += query[d] * halfToFloat(key[d]);
        scores[j] = sum * scale;
    }
    softmaxPortable(scores, n, n);
    std::fill(out, out + headDim, 0.0f);
    for (int j = 0; j < n; ++j) {
        const uint16_t* value = values + std::size_t(j) * std::size_t(headDim);
        for (int d = 0; d < headDim; ++d)
            out[d] += scores[j] * halfToFloat(value[d]);
    }
}

// ---- AVX2, FMA and F16C ----

#if defined(__x86_64__)
#define PARLEN_AVX2 __attribute__((target("avx2,fma,f16c")))

PARLEN_AVX2 inline float horizontalSum(__m256 v)
{
    const __m128 folded = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pairs = _mm_add_ps(folded, _mm_movehl_ps(folded, folded));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

PARLEN_AVX2 inline float horizontalMax(__m256 v)
{
    const __m128 folded = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pairs = _mm_max_ps(folded, _mm_movehl_ps(folded, folded));
    return _mm_cvtss_f32(_mm_max_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

PARLEN_AVX2 inline float halfScalar(const uint8_t* p)
{
    return _cvtsh_ss(load16(p));
}

PARLEN_AVX2 inline __m256 loadHalves(const void* p)
{
    return _mm256_cvtph_ps(_mm_loadu_si128(static_cast<const __m128i*>(p)));
}

// The 32 values of a q5 block as bytes 0..31, in order.
PARLEN_AVX2 inline __m256i unpackQ5(const uint8_t* nibbles, uint32_t highBits)
{
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(nibbles));
    const __m256i low = _mm256_and_si256(_mm256_set_m128i(_mm_srli_epi16(raw, 4), raw), _mm256_set1_epi8(0x0F));
    // Byte j takes byte j / 8 of the high bits, then keeps its bit j % 8.
    const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32(int(highBits)),
                                               _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202,
                                                                 0x0101010101010101, 0x0000000000000000));
    const __m256i bit = _mm256_set1_epi64x(int64_t(0x8040201008040201ull));
    const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
    return _mm256_or_si256(low, _mm256_and_si256(set, _mm256_set1_epi8(0x10)));
}

// Sum of the products of 32 signed bytes, as eight 32-bit lanes in float.
PARLEN_AVX2 inline __m256 signedProducts(__m256i w, __m256i x)
{
    const __m256i products = _mm256_maddubs_epi16(_mm256_sign_epi8(w, w), _mm256_sign_epi8(x, w));
    return _mm256_cvtepi32_ps(_mm256_madd_epi16(products, _mm256_set1_epi16(1)));
}

// The same for unsigned bytes (at most 127) times signed bytes.
PARLEN_AVX2 inline __m256 unsignedProducts(__m256i w, __m256i x)
{
    return _mm256_cvtepi32_ps(_mm256_madd_epi16(_mm256_maddubs_epi16(w, x), _mm256_set1_epi16(1)));
}

// 32 bytes as floats, times `scale`, plus `offset`.
PARLEN_AVX2 inline void storeBytesAsFloat(__m256i bytes, bool isSigned, float scale, float offset, float* out)
{
    const __m256 d = _mm256_set1_ps(scale);
    const __m256 m = _mm256_set1_ps(offset);
    const __m128i halves[2] = { _mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1) };
    for (int h = 0; h < 2; ++h) {
        const __m128i quarters[2] = { halves[h], _mm_srli_si128(halves[h], 8) };
        for (int q = 0; q < 2; ++q) {
            const __m256i wide = isSigned ? _mm256_cvtepi8_epi32(quarters[q]) : _mm256_cvtepu8_epi32(quarters[q]);
            _mm256_storeu_ps(out + 16 * h + 8 * q, _mm256_fmadd_ps(_mm256_cvtepi32_ps(wide), d, m));
        }
    }
}

PARLEN_AVX2 void toFloatAvx2(TensorType type, const uint8_t* stored, float* out, std::size_t count)
{
    switch (type) {
    case TensorType::F32:
        std::memcpy(out, stored, count * sizeof(float));
        return;
    case TensorType::F16: {
        std::size_t i = 0;
        for (; i + 8 <= count; i += 8)
            _mm256_storeu_ps(out + i, loadHalves(stored + 2 * i));
        for (; i < count; ++i)
            out[i] = halfScalar(stored + 2 * i);
        return;
    }
    case TensorType::Q8_0:
        for (std::size_t b = 0; b < count / kQuantBlock; ++b) {
            const uint8_t* block = stored + b * kQ8BlockBytes;
            const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
            storeBytesAsFloat(q, true, halfScalar(block), 0.0f, out + b * kQuantBlock);
        }
        return;
    case TensorType::Q5_0:
        for (std::size_t b = 0; b < count / kQuantBlock; ++b) {
            const uint8_t* block = stored + b * kQ5_0BlockBytes;
            const __m256i q = _mm256_sub_epi8(unpackQ5(block + 6, load32(block + 2)), _mm256_set1_epi8(16));
            storeBytesAsFloat(q, true, halfScalar(block), 0.0f, out + b * kQuantBlock);
        }
        return;
    case TensorType::Q5_1:
        for (std::size_t b = 0; b < count / kQuantBlock; ++b) {
            const uint8_t* block = stored + b * kQ5_1BlockBytes;
            const __m256i q = unpackQ5(block + 8, load32(block + 4));
            storeBytesAsFloat(q, false, halfScalar(block), halfScalar(block + 2), out + b * kQuantBlock);
        }
        return;
    }
}

PARLEN_AVX2 void quantizeAvx2(const float* x, int count, Activation::Block* blocks)
{
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    for (int b = 0; b < count / kQuantBlock; ++b) {
        const float* v = x + std::size_t(b) * kQuantBlock;
        __m256 values[4];
        __m256 maxima = _mm256_setzero_ps();
        __m256 sums = _mm256_setzero_ps();
        for (int i = 0; i < 4; ++i) {
            values[i] = _mm256_loadu_ps(v + 8 * i);
            maxima = _mm256_max_ps(maxima, _mm256_andnot_ps(signBit, values[i]));
            sums = _mm256_add_ps(sums, values[i]);
        }
        const float amax = horizontalMax(maxima);
        const float sum = horizontalSum(sums);
        const float d = amax / 127.0f;
        const __m256 inverse = _mm256_set1_ps(d > 0.0f ? 1.0f / d : 0.0f);
        __m256i q[4];
        for (int i = 0; i < 4; ++i) {
            // min/max return their second operand for NaN, so every lane ends within [-127, 127].
            const __m256 scaled = _mm256_mul_ps(values[i], inverse);
            const __m256 bounded = _mm256_max_ps(_mm256_min_ps(scaled, _mm256_set1_ps(127.0f)), _mm256_set1_ps(-127.0f));
            q[i] = _mm256_cvtps_epi32(bounded);
        }
        // Packing works within 128-bit lanes; the permutation puts the values back in order.
        const __m256i words = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
        const __m256i ordered = _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        Activation::Block& block = blocks[b];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(block.q), ordered);
        block.sum = sum;
        block.scale = std::isfinite(sum) ? d : std::numeric_limits<float>::quiet_NaN();
    }
}

PARLEN_AVX2 float dotF32Avx2(const float* a, const float* b, int n)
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

PARLEN_AVX2 inline float dotF16Avx2(const uint8_t* row, const float* v, int n)
{
    __m256 sums[4] = { _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps() };
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k)
            sums[k] = _mm256_fmadd_ps(loadHalves(row + 2 * std::size_t(i + 8 * k)), _mm256_loadu_ps(v + i + 8 * k), sums[k]);
    }
    for (; i + 8 <= n; i += 8)
        sums[0] = _mm256_fmadd_ps(loadHalves(row + 2 * std::size_t(i)), _mm256_loadu_ps(v + i), sums[0]);
    float sum = horizontalSum(_mm256_add_ps(_mm256_add_ps(sums[0], sums[1]), _mm256_add_ps(sums[2], sums[3])));
    for (; i < n; ++i)
        sum += halfScalar(row + 2 * std::size_t(i)) * v[i];
    return sum;
}

PARLEN_AVX2 inline __m256i activationBytes(const Activation::Block& a)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.q));
}

// Two accumulators, so consecutive blocks do not wait for each other's sums.
PARLEN_AVX2 inline float dotQ8Avx2(const uint8_t* row, const Activation::Block* x, int blocks)
{
    __m256 acc[2] = { _mm256_setzero_ps(), _mm256_setzero_ps() };
    for (int b = 0; b < blocks; ++b) {
        const uint8_t* block = row + std::size_t(b) * kQ8BlockBytes;
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
        acc[b & 1] = _mm256_fmadd_ps(_mm256_set1_ps(halfScalar(block) * x[b].scale), signedProducts(w, activationBytes(x[b])),
                                     acc[b & 1]);
    }
    return horizontalSum(_mm256_add_ps(acc[0], acc[1]));
}

PARLEN_AVX2 inline float dotQ5_0Avx2(const uint8_t* row, const Activation::Block* x, int blocks)
{
    __m256 acc[2] = { _mm256_setzero_ps(), _mm256_setzero_ps() };
    for (int b = 0; b < blocks; ++b) {
        const uint8_t* block = row + std::size_t(b) * kQ5_0BlockBytes;
        const __m256i w = _mm256_sub_epi8(unpackQ5(block + 6, load32(block + 2)), _mm256_set1_epi8(16));
        acc[b & 1] = _mm256_fmadd_ps(_mm256_set1_ps(halfScalar(block) * x[b].scale), signedProducts(w, activationBytes(x[b])),
                                     acc[b & 1]);
    }
    return horizontalSum(_mm256_add_ps(acc[0], acc[1]));
}

PARLEN_AVX2 inline float dotQ5_1Avx2(const uint8_t* row, const Activation::Block* x, int blocks)
{
    __m256 acc[2] = { _mm256_setzero_ps(), _mm256_setzero_ps() };
    float offsets = 0.0f;
    for (int b = 0; b < blocks; ++b) {
        const uint8_t* block = row + std::size_t(b) * kQ5_1BlockBytes;
        const __m256i w = unpackQ5(block + 8, load32(block + 4));
        acc[b & 1] = _mm256_fmadd_ps(_mm256_set1_ps(halfScalar(block) * x[b].scale), unsignedProducts(w, activationBytes(x[b])),
                                     acc[b & 1]);
        offsets += halfScalar(block + 2) * x[b].sum;
    }
    return horizontalSum(_mm256_add_ps(acc[0], acc[1])) + offsets;
}

PARLEN_AVX2 void dotRowsAvx2(const Matrix& w, int first, int count, const Activation& x, float* out)
{
    const int n = x.size();
    const int blocks = n / kQuantBlock;
    switch (w.type) {
    case TensorType::F32:
        // Float32 matrices are the loader's own aligned copies.
        for (int r = 0; r < count; ++r)
            out[r] = dotF32Avx2(reinterpret_cast<const float*>(w.row(first + r)), x.values(), n);
        return;
    case TensorType::F16:
        for (int r = 0; r < count; ++r)
            out[r] = dotF16Avx2(w.row(first + r), x.values(), n);
        return;
    case TensorType::Q8_0:
        for (int r = 0; r < count; ++r)
            out[r] = dotQ8Avx2(w.row(first + r), x.blocks(), blocks);
        return;
    case TensorType::Q5_0:
        for (int r = 0; r < count; ++r)
            out[r] = dotQ5_0Avx2(w.row(first + r), x.blocks(), blocks);
        return;
    case TensorType::Q5_1:
        for (int r = 0; r < count; ++r)
            out[r] = dotQ5_1Avx2(w.row(first + r), x.blocks(), blocks);
        return;
    }
}

// expApprox on eight values.
PARLEN_AVX2 __m256 expAvx2(__m256 x)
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
    const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    return _mm256_or_ps(_mm256_andnot_ps(underflow, result), _mm256_and_ps(nan, x));
}

PARLEN_AVX2 void softmaxAvx2(float* row, int n, int total)
{
    __m256 maxima = _mm256_set1_ps(-INFINITY);
    int j = 0;
    for (; j + 8 <= n; j += 8)
        maxima = _mm256_max_ps(maxima, _mm256_loadu_ps(row + j));
    float maximum = horizontalMax(maxima);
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

PARLEN_AVX2 void geluAvx2(float* x, std::size_t begin, std::size_t end)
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

PARLEN_AVX2 double logSumExpAvx2(const float* x, int n)
{
    __m256 maxima = _mm256_set1_ps(-INFINITY);
    int i = 0;
    for (; i + 8 <= n; i += 8)
        maxima = _mm256_max_ps(maxima, _mm256_loadu_ps(x + i));
    float maximum = horizontalMax(maxima);
    for (; i < n; ++i)
        maximum = std::max(maximum, x[i]);
    if (!std::isfinite(maximum))
        return maximum;
    const __m256 shift = _mm256_set1_ps(maximum);
    double sum = 0.0;
    i = 0;
    while (i + 8 <= n) {
        // Float lanes for a stretch, then into the double total.
        __m256 sums = _mm256_setzero_ps();
        for (int k = 0; k < 256 && i + 8 <= n; ++k, i += 8)
            sums = _mm256_add_ps(sums, expAvx2(_mm256_sub_ps(_mm256_loadu_ps(x + i), shift)));
        sum += horizontalSum(sums);
    }
    for (; i < n; ++i)
        sum += expApprox(x[i] - maximum);
    return double(maximum) + std::log(sum);
}

PARLEN_AVX2 void toHalfAvx2(const float* in, uint16_t* out, std::size_t count)
{
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    for (; i < count; ++i)
        out[i] = floatToHalf(in[i]);
}

// Keys by four, whose sums come out of one set of horizontal additions.
PARLEN_AVX2 void attendHalfAvx2(const float* query, const uint16_t* keys, const uint16_t* values, int n, int headDim,
                                float scale, float* scores, float* out)
{
    if (headDim % 8 != 0 || headDim > 256) {
        attendHalfPortable(query, keys, values, n, headDim, scale, scores, out);
        return;
    }
    const int lanes = headDim / 8;
    __m256 q[32];
    for (int k = 0; k < lanes; ++k)
        q[k] = _mm256_mul_ps(_mm256_loadu_ps(query + 8 * k), _mm256_set1_ps(scale));
    const std::size_t stride = std::size_t(headDim);
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        __m256 s[4];
        for (int r = 0; r < 4; ++r) {
            const uint16_t* key = keys + std::size_t(j + r) * stride;
            s[r] = _mm256_mul_ps(q[0], loadHalves(key));
            for (int k = 1; k < lanes; ++k)
                s[r] = _mm256_fmadd_ps(q[k], loadHalves(key + 8 * k), s[r]);
        }
        const __m256 folded = _mm256_hadd_ps(_mm256_hadd_ps(s[0], s[1]), _mm256_hadd_ps(s[2], s[3]));
        _mm_storeu_ps(scores + j, _mm_add_ps(_mm256_castps256_ps128(folded), _mm256_extractf128_ps(folded, 1)));
    }
    for (; j < n; ++j) {
        const uint16_t* key = keys + std::size_t(j) * stride;
        __m256 s = _mm256_mul_ps(q[0], loadHalves(key));
        for (int k = 1; k < lanes; ++k)
            s = _mm256_fmadd_ps(q[k], loadHalves(key + 8 * k), s);
        scores[j] = horizontalSum(s);
    }
    softmaxAvx2(scores, n, n);
    __m256 acc[32];
    for (int k = 0; k < lanes; ++k)
        acc[k] = _mm256_setzero_ps();
    for (j = 0; j < n; ++j) {
        const __m256 p = _mm256_set1_ps(scores[j]);
        const uint16_t* value = values + std::size_t(j) * stride;
        for (int k = 0; k < lanes; ++k)
            acc[k] = _mm256_fmadd_ps(p, loadHalves(value + 8 * k), acc[k]);
    }
    for (int k = 0; k < lanes; ++k)
        _mm256_storeu_ps(out + 8 * k, acc[k]);
}
#endif

struct Dispatch {
    void (*toFloat)(TensorType, const uint8_t*, float*, std::size_t) = toFloatPortable;
    void (*quantize)(const float*, int, Activation::Block*) = quantizePortable;
    void (*dotRows)(const Matrix&, int, int, const Activation&, float*) = dotRowsPortable;
    float (*dot)(const float*, const float*, int) = dotPortable;
    void (*softmax)(float*, int, int) = softmaxPortable;
    void (*gelu)(float*, std::size_t, std::size_t) = geluPortable;
    double (*logSumExp)(const float*, int) = logSumExpPortable;
    void (*toHalf)(const float*, uint16_t*, std::size_t) = toHalfPortable;
    void (*attendHalf)(const float*, const uint16_t*, const uint16_t*, int, int, float, float*, float*) = attendHalfPortable;
};

const Dispatch& best()
{
    static const Dispatch chosen = [] {
        Dispatch d;
#if defined(__x86_64__)
        __builtin_cpu_init();
        // F16C asked of cpuid directly: not every compiler knows "f16c" as a feature name.
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C);
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c) {
            d.toFloat = toFloatAvx2;
            d.quantize = quantizeAvx2;
            d.dotRows = dotRowsAvx2;
            d.dot = dotF32Avx2;
            d.softmax = softmaxAvx2;
            d.gelu = geluAvx2;
            d.logSumExp = logSumExpAvx2;
            d.toHalf = toHalfAvx2;
            d.attendHalf = attendHalfAvx2;
        }
#endif
        return d;
    }();
    return chosen;
}

std::atomic<bool> portableOnly { false };

const Dispatch& dispatch()
{
    static const Dispatch portable;
    return portableOnly.load(std::memory_order_relaxed) ? portable : best();
}

} // namespace

std::optional<TensorType> tensorType(int32_t id)
{
    switch (static_cast<TensorType>(id)) {
    case TensorType::F32:
    case TensorType::F16:
    case TensorType::Q5_0:
    case TensorType::Q5_1:
    case TensorType::Q8_0:
        return static_cast<TensorType>(id);
    }
    return std::nullopt;
}

std::optional<std::string> unreadFormName(int32_t id)
{
    // The ggml type ids of the other quantised forms converters write.
    switch (id) {
    case 2:
        return "q4_0";
    case 3:
        return "q4_1";
    case 9:
        return "q8_1";
    case 10:
        return "q2_K";
    case 11:
        return "q3_K";
    case 12:
        return "q4_K";
    case 13:
        return "q5_K";
    case 14:
        return "q6_K";
    case 15:
        return "q8_K";
    default:
        return std::nullopt;
    }
}

bool isQuantized(TensorType type)
{
    return type == TensorType::Q5_0 || type == TensorType::Q5_1 || type == TensorType::Q8_0;
}

const char* typeName(TensorType type)
{
    switch (type) {
    case TensorType::F32:
        return "f32";
    case TensorType::F16:
        return "f16";
    case TensorType::Q5_0:
        return "q5_0";
    case TensorType::Q5_1:
        return "q5_1";
    case TensorType::Q8_0:
        return "q8_0";
    }
    return "?";
}

std::optional<uint64_t> storedBytes(TensorType type, uint64_t count)
{
    uint64_t unit = 0;
    uint64_t units = count;
    switch (type) {
    case TensorType::F32:
        unit = 4;
        break;
    case TensorType::F16:
        unit = 2;
        break;
    case TensorType::Q5_0:
        unit = kQ5_0BlockBytes;
        units = count / kQuantBlock;
        break;
    case TensorType::Q5_1:
        unit = kQ5_1BlockBytes;
        units = count / kQuantBlock;
        break;
    case TensorType::Q8_0:
        unit = kQ8BlockBytes;
        units = count / kQuantBlock;
        break;
    }
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(units, unit, &bytes))
        return std::nullopt;
    return bytes;
}

float halfToFloat(uint16_t bits)
{
    const uint32_t sign = uint32_t(bits & 0x8000u) << 16;
    const uint32_t exponent = (bits >> 10) & 0x1Fu;
    const uint32_t mantissa = bits & 0x3FFu;
    if (exponent == 0) {
        const float magnitude = float(mantissa) * 5.9604644775390625e-8f; // 2^-24
        return sign ? -magnitude : magnitude;
    }
    if (exponent == 31)
        return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

uint16_t floatToHalf(float value)
{
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint16_t sign = uint16_t((bits >> 16) & 0x8000u);
    const uint32_t magnitude = bits & 0x7FFFFFFFu;
    if (magnitude > 0x7F800000u)
        return sign | 0x7E00u; // NaN
    if (magnitude >= 0x477FF000u)
        return sign | 0x7C00u; // 65520 and above round to infinity
    const uint32_t exponent = magnitude >> 23;
    if (exponent < 113) {
        // Below 2^-14: a subnormal half, in units of 2^-24, rounded to nearest even.
        if (magnitude < 0x33000000u)
            return sign; // below 2^-25
        const uint32_t mantissa = (magnitude & 0x7FFFFFu) | 0x800000u;
        const uint32_t shift = 126 - exponent;
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (half & 1u)))
            ++half;
        return uint16_t(sign | half);
    }
    uint32_t half = ((exponent - 112) << 10) | ((magnitude >> 13) & 0x3FFu);
    const uint32_t rest = magnitude & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u)))
        ++half; // a carry into the exponent is the right result
    return uint16_t(sign | half);
}

namespace kernels {

bool hasAvx2()
{
    return best().dotRows != dotRowsPortable;
}

void usePortableKernels(bool portable)
{
    portableOnly.store(portable, std::memory_order_relaxed);
}

void toFloat(TensorType type, const uint8_t* stored, float* out, std::size_t count)
{
    dispatch().toFloat(type, stored, out, count);
}

bool allFinite(TensorType type, const uint8_t* stored, std::size_t count)
{
    auto finiteHalf = [](uint16_t bits) { return (bits & 0x7C00u) != 0x7C00u; };
    switch (type) {
    case TensorType::F32:
        for (std::size_t i = 0; i < count; ++i) {
            if ((load32(stored + 4 * i) & 0x7F800000u) == 0x7F800000u)
                return false;
        }
        return true;
    case TensorType::F16: {
        // In stretches without an early exit, so the loop vectorises.
        for (std::size_t begin = 0; begin < count; begin += 4096) {
            const std::size_t end = std::min(count, begin + 4096);
            bool bad = false;
            for (std::size_t i = begin; i < end; ++i)
                bad |= !finiteHalf(load16(stored + 2 * i));
            if (bad)
                return false;
        }
        return true;
    }
    case TensorType::Q8_0:
    case TensorType::Q5_0:
    case TensorType::Q5_1: {
        const std::size_t blockBytes = *storedBytes(type, kQuantBlock);
        for (std::size_t b = 0; b < count / kQuantBlock; ++b) {
            const uint8_t* block = stored + b * blockBytes;
            if (!finiteHalf(load16(block)) || (type == TensorType::Q5_1 && !finiteHalf(load16(block + 2))))
                return false;
        }
        return true;
    }
    }
    return false;
}

void Activation::set(const float* values, int count, bool quantize)
{
    m_values = values;
    m_count = count;
    m_quantized = quantize;
    if (!quantize)
        return;
    m_blocks.resize(std::size_t(count / kQuantBlock));
    dispatch().quantize(values, count, m_blocks.data());
}

void dotRows(const Matrix& w, int first, int count, const Activation& x, float* out)
{
    dispatch().dotRows(w, first, count, x, out);
}

float dot(const float* a, const float* b, int n)
{
    return dispatch().dot(a, b, n);
}

void softmax(float* row, int n, int total)
{
    dispatch().softmax(row, n, total);
}

void gelu(float* x, std::size_t begin, std::size_t end)
{
    dispatch().gelu(x, begin, end);
}

double logSumExp(const float* x, int n)
{
    return dispatch().logSumExp(x, n);
}

void toHalf(const float* in, uint16_t* out, std::size_t count)
{
    dispatch().toHalf(in, out, count);
}

void attendHalf(const float* query, const uint16_t* keys, const uint16_t* values, int n, int headDim, float scale,
                float* scores, float* out)
{
    dispatch().attendHalf(query, keys, values, n, headDim, scale, scores, out);
}

} // namespace kernels
} // namespace parlen::whisper
