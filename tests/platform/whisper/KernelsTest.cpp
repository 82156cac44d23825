// The weight kernels against plain double-precision arithmetic on the values
// the test model writer stores, with the AVX2 versions (where the processor
// has them) and the portable ones.
#include "platform/whisper/Kernels.h"

#include "TestModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace parlen::whisper;
using namespace whisper_test;

namespace {

// The stored bytes and values of `rows` rows of `columns` random values.
struct StoredRows {
    std::vector<uint8_t> bytes;
    std::vector<float> values;
    std::vector<float> minimums;
    Matrix matrix;
};

StoredRows storedRows(Storage storage, int rows, int columns, uint64_t seed)
{
    Random random(seed);
    TensorSpec t;
    t.name = "m";
    t.shape = { rows, columns };
    t.storage = storage;
    for (int i = 0; i < rows * columns; ++i)
        t.values.push_back(random.spread(0.3f) + (storage == Storage::Q5_1 ? 0.05f : 0.0f));
    std::vector<uint8_t> all;
    appendTensor(all, t);
    StoredRows result;
    const std::size_t header = 12 + 4 * 2 + 1;
    result.bytes.assign(all.begin() + long(header), all.end());
    result.values = t.stored;
    result.minimums = t.minimums;
    const auto type = TensorType(int32_t(storage));
    result.matrix = { type, result.bytes.data(), rows, columns, std::size_t(*storedBytes(type, uint64_t(columns))) };
    if (type == TensorType::F32) // float32 rows are read as floats: keep them aligned
        result.matrix.data = reinterpret_cast<const uint8_t*>(result.values.data());
    return result;
}

std::vector<float> randomVector(int n, uint64_t seed, float sigma = 1.0f)
{
    Random random(seed);
    std::vector<float> v(static_cast<std::size_t>(n));
    for (auto& x : v)
        x = random.spread(sigma);
    return v;
}

class WhisperKernels : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (!GetParam() && !kernels::hasAvx2())
            GTEST_SKIP() << "this processor has no AVX2";
        kernels::usePortableKernels(GetParam());
    }
    void TearDown() override { kernels::usePortableKernels(false); }
};

} // namespace

TEST(WhisperHalfFloat, ConvertsEveryHalfBackAndForthAndRoundsToNearestEven)
{
    for (uint32_t bits = 0; bits < 0x10000; ++bits) {
        const float value = halfToFloat(uint16_t(bits));
        EXPECT_EQ(std::isnan(value), std::isnan(halfValue(uint16_t(bits)))) << bits;
        if (std::isnan(value)) {
            EXPECT_TRUE(std::isnan(halfToFloat(parlen::whisper::floatToHalf(value)))) << bits;
            continue;
        }
        ASSERT_EQ(value, halfValue(uint16_t(bits))) << bits;
        ASSERT_EQ(parlen::whisper::floatToHalf(value), bits) << bits;
    }
    const struct {
        float value;
        uint16_t half;
    } rounding[] = {
        { 1.0f + 0x1.0p-11f, 0x3C00 },             // halfway between 1 and the next half: to even
        { 1.0f + 3 * 0x1.0p-11f, 0x3C02 },         // halfway above an odd mantissa: up
        { 65519.0f, 0x7BFF },                     // just below the halfway point to infinity
        { 65520.0f, 0x7C00 },                     // rounds to infinity
        { -1e9f, 0xFC00 },
        { 0x1.0p-25f, 0x0000 },                   // half the smallest subnormal: to even (zero)
        { 0x1.8p-25f, 0x0001 },
        { 3 * 0x1.0p-25f, 0x0002 },               // halfway between 1 and 2 subnormal units: to even
        { 0x1.0p-26f, 0x0000 },
        { -0x1.0p-14f, 0x8400 },                   // smallest normal
    };
    for (const auto& c : rounding)
        EXPECT_EQ(parlen::whisper::floatToHalf(c.value), c.half) << c.value;
}

TEST_P(WhisperKernels, ConvertsStoredRowsToFloats)
{
    for (Storage storage : { Storage::F32, Storage::F16, Storage::Q8_0, Storage::Q5_0, Storage::Q5_1 }) {
        SCOPED_TRACE(int(storage));
        const StoredRows rows = storedRows(storage, 3, 96, 7);
        std::vector<float> out(rows.values.size());
        kernels::toFloat(rows.matrix.type, rows.matrix.data, out.data(), out.size());
        EXPECT_EQ(out, rows.values);
    }
    // A float16 row whose length is not a multiple of 8, at an odd address (as in a mapped file).
    const StoredRows odd = storedRows(Storage::F16, 1, 75, 8);
    std::vector<uint8_t> shifted(1);
    shifted.insert(shifted.end(), odd.bytes.begin(), odd.bytes.end());
    std::vector<float> out(75);
    kernels::toFloat(TensorType::F16, shifted.data() + 1, out.data(), out.size());
    EXPECT_EQ(out, odd.values);
}

TEST_P(WhisperKernels, QuantisesActivationsPerBlockOfThirtyTwo)
{
    auto x = randomVector(64, 3);
    std::fill(x.begin(), x.begin() + 32, 0.0f);
    x[5] = -2.54f;
    kernels::Activation a;
    a.set(x.data(), 64, true);
    ASSERT_TRUE(a.isQuantized());
    for (int b = 0; b < 2; ++b) {
        SCOPED_TRACE(b);
        float amax = 0, sum = 0;
        for (int j = 0; j < 32; ++j) {
            amax = std::max(amax, std::fabs(x[std::size_t(32 * b + j)]));
            sum += x[std::size_t(32 * b + j)];
        }
        EXPECT_FLOAT_EQ(a.blocks()[b].scale, amax / 127.0f);
        EXPECT_NEAR(a.blocks()[b].sum, sum, 1e-5);
        for (int j = 0; j < 32; ++j)
            EXPECT_EQ(a.blocks()[b].q[j], int(std::nearbyint(x[std::size_t(32 * b + j)] / (amax / 127.0f)))) << j;
    }
    EXPECT_EQ(a.blocks()[0].q[5], -127);

    // All zeros; and non-finite values, which must give non-finite products.
    std::vector<float> zeros(32, 0.0f);
    a.set(zeros.data(), 32, true);
    EXPECT_EQ(a.blocks()[0].scale, 0.0f);
    for (float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() }) {
        auto y = randomVector(32, 4);
        y[9] = bad;
        a.set(y.data(), 32, true);
        for (int8_t q : a.blocks()[0].q)
            EXPECT_LE(std::abs(int(q)), 127);
        const StoredRows w = storedRows(Storage::Q8_0, 1, 32, 5);
        float out = 0;
        kernels::dotRows(w.matrix, 0, 1, a, &out);
        EXPECT_FALSE(std::isfinite(out));
    }
}

TEST_P(WhisperKernels, DotProductsOfStoredRowsAreExact)
{
    const int columns = 256;
    const auto x = randomVector(columns, 11);
    for (Storage storage : { Storage::F32, Storage::F16, Storage::Q8_0, Storage::Q5_0, Storage::Q5_1 }) {
        SCOPED_TRACE(int(storage));
        const StoredRows w = storedRows(storage, 5, columns, 12);
        const bool quantized = isQuantized(w.matrix.type);
        kernels::Activation a;
        a.set(x.data(), columns, quantized);
        std::vector<float> out(4);
        kernels::dotRows(w.matrix, 1, 4, a, out.data());
        for (int r = 1; r < 5; ++r) {
            double expected = 0, magnitude = 0;
            for (int b = 0; b < columns / 32; ++b) {
                // Float rows carry no quantised blocks.
                const auto* block = quantized ? a.blocks() + b : nullptr;
                for (int j = 32 * b; j < 32 * (b + 1); ++j) {
                    const double weight = w.values[std::size_t(r * columns + j)];
                    if (!quantized) {
                        expected += weight * x[std::size_t(j)];
                    } else if (storage == Storage::Q5_1) {
                        // (d q + m) meets the quantised value, m also the exact sum.
                        const double m = w.minimums[std::size_t(r * (columns / 32) + b)];
                        expected += (weight - m) * block->q[j - 32 * b] * block->scale + m * x[std::size_t(j)];
                    } else {
                        expected += weight * block->q[j - 32 * b] * block->scale;
                    }
                    magnitude += std::fabs(weight * x[std::size_t(j)]);
                }
            }
            EXPECT_NEAR(out[std::size_t(r - 1)], expected, 1e-5 * magnitude) << r;
        }
    }
    // Float16 rows of a length that is not a multiple of 32, at an odd address.
    StoredRows odd = storedRows(Storage::F16, 2, 75, 13);
    std::vector<uint8_t> shifted(1);
    shifted.insert(shifted.end(), odd.bytes.begin(), odd.bytes.end());
    odd.matrix.data = shifted.data() + 1;
    const auto y = randomVector(75, 14);
    kernels::Activation a;
    a.set(y.data(), 75, false);
    float out[2];
    kernels::dotRows(odd.matrix, 0, 2, a, out);
    for (int r = 0; r < 2; ++r) {
        double expected = 0;
        for (int j = 0; j < 75; ++j)
            expected += double(odd.values[std::size_t(r * 75 + j)]) * y[std::size_t(j)];
        EXPECT_NEAR(out[r], expected, 1e-5);
    }
}

TEST_P(WhisperKernels, AttendsToHalfPrecisionKeysAndValues)
{
    for (int headDim : { 64, 40 }) {
        for (int n : { 1, 3, 4, 5, 1500 }) {
            SCOPED_TRACE(std::to_string(headDim) + " x " + std::to_string(n));
            const auto q = randomVector(headDim, 20);
            const auto k = randomVector(n * headDim, 21);
            const auto v = randomVector(n * headDim, 22);
            std::vector<uint16_t> keys(k.size()), values(v.size());
            kernels::toHalf(k.data(), keys.data(), k.size());
            kernels::toHalf(v.data(), values.data(), v.size());
            std::vector<float> scores(static_cast<std::size_t>(n));
            std::vector<float> out(static_cast<std::size_t>(headDim));
            const float scale = 1.0f / std::sqrt(float(headDim));
            kernels::attendHalf(q.data(), keys.data(), values.data(), n, headDim, scale, scores.data(), out.data());

            std::vector<double> weights(static_cast<std::size_t>(n));
            double maximum = -INFINITY, sum = 0;
            for (int j = 0; j < n; ++j) {
                double dot = 0;
                for (int e = 0; e < headDim; ++e)
                    dot += double(q[std::size_t(e)]) * halfToFloat(keys[std::size_t(j * headDim + e)]);
                weights[std::size_t(j)] = dot * scale;
                maximum = std::max(maximum, weights[std::size_t(j)]);
            }
            for (auto& w : weights)
                sum += w = std::exp(w - maximum);
            for (int e = 0; e < headDim; ++e) {
                double expected = 0;
                for (int j = 0; j < n; ++j)
                    expected += weights[std::size_t(j)] / sum * halfToFloat(values[std::size_t(j * headDim + e)]);
                EXPECT_NEAR(out[std::size_t(e)], expected, 2e-5) << e;
            }
        }
    }
}

TEST_P(WhisperKernels, LogSumExpOfLogits)
{
    auto x = randomVector(51865, 30, 5.0f);
    for (std::size_t i = 0; i < x.size(); i += 7)
        x[i] = -INFINITY; // suppressed tokens
    double maximum = -INFINITY, sum = 0;
    for (float v : x)
        maximum = std::max(maximum, double(v));
    for (float v : x)
        sum += std::exp(double(v) - maximum);
    EXPECT_NEAR(kernels::logSumExp(x.data(), int(x.size())), maximum + std::log(sum), 1e-5);
    const std::vector<float> none(20, -INFINITY);
    EXPECT_EQ(kernels::logSumExp(none.data(), 20), -INFINITY);
    x[100] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(std::isfinite(kernels::logSumExp(x.data(), int(x.size())) + kernels::logSumExp(x.data() + 100, 1)));
}

TEST_P(WhisperKernels, FindsNonFiniteStoredValues)
{
    for (Storage storage : { Storage::F32, Storage::F16, Storage::Q8_0, Storage::Q5_0, Storage::Q5_1 }) {
        SCOPED_TRACE(int(storage));
        StoredRows rows = storedRows(storage, 1, 8192, 40);
        const auto type = TensorType(int32_t(storage));
        const uint8_t* data = type == TensorType::F32 ? rows.matrix.data : rows.bytes.data();
        EXPECT_TRUE(kernels::allFinite(type, data, 8192));
        // The last value (or, quantised, the last block's scale) becomes infinite.
        if (type == TensorType::F32) {
            rows.values.back() = INFINITY;
        } else if (type == TensorType::F16) {
            rows.bytes[rows.bytes.size() - 1] = 0x7C;
            rows.bytes[rows.bytes.size() - 2] = 0x00;
        } else {
            const std::size_t last = rows.bytes.size() - *storedBytes(type, 32);
            rows.bytes[last + 1] = 0x7E; // NaN
        }
        EXPECT_FALSE(kernels::allFinite(type, data, 8192));
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, WhisperKernels, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Avx2"; });
