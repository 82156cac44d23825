#include "platform/whisper/Vocabulary.h"

#include <algorithm>
#include <array>

namespace parlen::whisper {

namespace {

// Language codes in the order of the models' language tokens.
constexpr std::array<std::string_view, 100> kLanguages = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

const std::string kEmpty;

} // namespace

Vocabulary::Vocabulary(int size, std::vector<std::string> tokens)
    : m_size(size)
    , m_eot(size >= kMinimumSize + 1 ? 50257 : 50256)
    , m_tokens(std::move(tokens))
{
    if (m_tokens.size() > static_cast<std::size_t>(m_size))
        m_tokens.resize(static_cast<std::size_t>(m_size));
}

std::optional<int> Vocabulary::languageToken(std::string_view code) const
{
    const int count = languageCount();
    for (int i = 0; i < count && i < static_cast<int>(kLanguages.size()); ++i) {
        if (kLanguages[static_cast<std::size_t>(i)] == code)
            return startOfTranscript() + 1 + i;
    }
    return std::nullopt;
}

std::string_view Vocabulary::languageCode(int token) const
{
    const int index = token - startOfTranscript() - 1;
    if (index < 0 || index >= languageCount() || index >= static_cast<int>(kLanguages.size()))
        return {};
    return kLanguages[static_cast<std::size_t>(index)];
}

const std::string& Vocabulary::tokenBytes(int token) const
{
    if (!isText(token) || token >= static_cast<int>(m_tokens.size()))
        return kEmpty;
    return m_tokens[static_cast<std::size_t>(token)];
}

std::optional<int> Vocabulary::findToken(std::string_view bytes) const
{
    const int limit = std::min(m_eot, static_cast<int>(m_tokens.size()));
    for (int i = 0; i < limit; ++i) {
        if (m_tokens[static_cast<std::size_t>(i)] == bytes)
            return i;
    }
    return std::nullopt;
}

std::string Vocabulary::textBytes(std::span<const int> tokens) const
{
    std::string out;
    for (int token : tokens)
        out += tokenBytes(token);
    return out;
}

std::string Vocabulary::text(std::span<const int> tokens) const
{
    return toValidUtf8(textBytes(tokens));
}

std::string toValidUtf8(std::string_view bytes)
{
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        unsigned int minimum = 0;
        unsigned int codePoint = 0;
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            minimum = 0x80;
            codePoint = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            minimum = 0x800;
            codePoint = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            minimum = 0x10000;
            codePoint = lead & 0x07;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j < length && i + j < n; ++j) {
            const auto next = static_cast<unsigned char>(bytes[i + j]);
            if ((next & 0xC0) != 0x80)
                break;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        const bool complete = j == length;
        if (!complete || codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            out += kReplacement;
            i += complete ? length : j;
            continue;
        }
        out.append(bytes.substr(i, length));
        i += length;
    }
    return out;
}

} // namespace parlen::whisper
