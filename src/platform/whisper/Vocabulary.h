#pragma once
// The token table of a Whisper model. Ordinary tokens are byte strings of the
// byte-level BPE vocabulary; the special tokens follow them in the fixed order
// of the real models (end of text, start of transcript, the language tokens,
// translate, transcribe, start of LM, start of previous text, no speech,
// no timestamps, then 1501 timestamp tokens of 20 ms each). Their ids are
// derived from the vocabulary size, as the real models' tokenizers do.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlen::whisper {

class Vocabulary {
public:
    static constexpr int kTimestampCount = 1501;
    // The smallest vocabulary with the real layout (the English-only models).
    static constexpr int kMinimumSize = 51864;
    static constexpr int kMaximumSize = 65536;

    // `tokens` holds the byte strings of the first `tokens.size()` ids, which
    // must not exceed `size`. Ids without a string decode to nothing.
    Vocabulary(int size, std::vector<std::string> tokens);

    int size() const { return m_size; }
    bool isMultilingual() const { return m_size >= kMinimumSize + 1; }

    int endOfText() const { return m_eot; }
    int startOfTranscript() const { return m_eot + 1; }
    int translate() const { return timestampBegin() - 6; }
    int transcribe() const { return timestampBegin() - 5; }
    int startOfLm() const { return timestampBegin() - 4; }
    int startOfPrevious() const { return timestampBegin() - 3; }
    int noSpeech() const { return timestampBegin() - 2; }
    int noTimestamps() const { return timestampBegin() - 1; }
    int timestampBegin() const { return m_size - kTimestampCount; }

    bool isText(int token) const { return token >= 0 && token < m_eot; }
    bool isTimestamp(int token) const { return token >= timestampBegin() && token < m_size; }

    // Languages this model knows (99 or 100 for the multilingual models).
    int languageCount() const { return translate() - startOfTranscript() - 1; }
    // The language token of a code such as "cs" or "en", when the model has it.
    std::optional<int> languageToken(std::string_view code) const;
    // The code of a language token, or an empty view for any other token.
    std::string_view languageCode(int token) const;

    // The byte string of an ordinary token; empty for special tokens.
    const std::string& tokenBytes(int token) const;
    // The id of the ordinary token whose bytes are exactly `bytes`.
    std::optional<int> findToken(std::string_view bytes) const;

    // The raw bytes of the ordinary tokens among `tokens`, in order.
    std::string textBytes(std::span<const int> tokens) const;
    // Like `textBytes`, as valid UTF-8: broken sequences become U+FFFD.
    std::string text(std::span<const int> tokens) const;

private:
    int m_size;
    int m_eot;
    std::vector<std::string> m_tokens;
};

// Replaces every invalid UTF-8 sequence of `bytes` with U+FFFD.
std::string toValidUtf8(std::string_view bytes);

} // namespace parlen::whisper
