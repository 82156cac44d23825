#pragma once
// The storage forms of weights in the model files and the arithmetic that
// reads them as they are stored: float32, float16, and the block-quantised
// forms q8_0, q5_0 and q5_1 (blocks of 32 values that share a float16 scale).
//
//   q8_0: scale d (f16), 32 signed bytes q;               value = d * q
//   q5_0: scale d (f16), 32 high bits, 16 bytes of nibbles; value = d * (q - 16)
//   q5_1: scale d (f16), minimum m (f16), 32 high bits, 16 bytes of nibbles;
//         value = d * q + m
//   (q5: byte j holds the low four bits of value j in its low nibble and of
//   value j + 16 in its high nibble; bit j of the high bits is bit 4 of value j.)
//
// Matrix products over many rows convert stored rows to float32 a few at a
// time and leave the arithmetic to OpenBLAS. Decoding steps multiply one
// activation vector with every row, and there reading the weights is the
// cost: float16 rows are converted in registers, and the quantised rows are
// multiplied in integers with the activation quantised to 8 bits per block
// (its own scale per 32 values), so a quantised model reads only its own
// bytes. The AVX2/F16C versions are chosen at run time where the processor
// has them; the portable versions give the same results up to float rounding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parlen::whisper {

// Tensor storage types of the model files (their type ids).
enum class TensorType : int32_t {
    F32 = 0,
    F16 = 1,
    Q5_0 = 6,
    Q5_1 = 7,
    Q8_0 = 8,
};

// Values per block of the quantised types.
constexpr int kQuantBlock = 32;

// The type with this id, when the engine reads it.
std::optional<TensorType> tensorType(int32_t id);
// The ggml name of a storage form the engine does not read ("q4_0", "q6_K" …);
// nothing for an id that names no form of a model file.
std::optional<std::string> unreadFormName(int32_t id);
bool isQuantized(TensorType type);
const char* typeName(TensorType type);
// Bytes that `count` values take when stored as `type` (for the quantised
// types, `count` must be a whole number of blocks); nothing when that does
// not fit in 64 bits.
std::optional<uint64_t> storedBytes(TensorType type, uint64_t count);

// A weight matrix in its stored form: `rows` rows of `columns` values, each
// row `rowBytes` long, one after the other. Float32 matrices are aligned.
struct Matrix {
    TensorType type = TensorType::F32;
    const uint8_t* data = nullptr;
    int rows = 0;
    int columns = 0;
    std::size_t rowBytes = 0;

    const uint8_t* row(int r) const { return data + std::size_t(r) * rowBytes; }
    // A matrix of float32 values the caller owns.
    static Matrix ofFloats(const float* values, int rows, int columns)
    {
        return { TensorType::F32, reinterpret_cast<const uint8_t*>(values), rows, columns,
                 std::size_t(columns) * sizeof(float) };
    }
};

// float16 bits to float32 and back (every value, including subnormals,
// infinities and NaN; float32 to float16 rounds to nearest even).
float halfToFloat(uint16_t bits);
uint16_t floatToHalf(float value);

namespace kernels {

// Whether the AVX2/F16C versions serve on this processor.
bool hasAvx2();
// Tests: run the portable versions even where AVX2 is available.
void usePortableKernels(bool portable);

// `count` stored values (a whole number of blocks for the quantised types) as
// float32. `stored` need not be aligned.
void toFloat(TensorType type, const uint8_t* stored, float* out, std::size_t count);

// Whether every stored value is finite. For the quantised types, whose
// quantised values are small integers, that means every scale (and minimum).
bool allFinite(TensorType type, const uint8_t* stored, std::size_t count);

// An activation vector made ready for dot products with stored rows: the
// float32 values as they are, and, when asked for, blocks of 32 values as
// 8-bit integers with their scale and exact sum for the quantised rows.
// Non-finite values give non-finite products, never undefined behaviour.
class Activation {
public:
    struct Block {
        float scale = 0;
        float sum = 0;
        int8_t q[kQuantBlock] = {};
    };

    // `values` must stay valid while the activation is used; `count` must be
    // a multiple of kQuantBlock when `quantize` is true.
    void set(const float* values, int count, bool quantize);

    const float* values() const { return m_values; }
    int size() const { return m_count; }
    const Block* blocks() const { return m_blocks.data(); }
    bool isQuantized() const { return m_quantized; }

private:
    const float* m_values = nullptr;
    int m_count = 0;
    bool m_quantized = false;
    std::vector<Block> m_blocks;
};

// out[i] = the dot product of row first + i of `w` with `x`, for i < count.
// `x` must have w.columns values, quantised when `w` is.
void dotRows(const Matrix& w, int first, int count, const Activation& x, float* out);

// Float32 helpers.
float dot(const float* a, const float* b, int n);
// In place: exp(row - max) / sum over [0, n); entries [n, total) become 0.
void softmax(float* row, int n, int total);
// In place, GELU with the error function, on [begin, end).
void gelu(float* x, std::size_t begin, std::size_t end);
// log(sum(exp(x[0..n)))), -inf when every value is -inf.
double logSumExp(const float* x, int n);

// float32 to float16 bits, `count` values.
void toHalf(const float* in, uint16_t* out, std::size_t count);

// One query attending to `n` cached positions of one head: keys and values
// are float16 rows of `headDim` values, `n` of them, one after the other.
// `scores` holds at least n floats. out = softmax(scale * K q) V.
void attendHalf(const float* query, const uint16_t* keys, const uint16_t* values, int n, int headDim, float scale,
                float* scores, float* out);

} // namespace kernels
} // namespace parlen::whisper
