#pragma once
// Errors of the on-device Whisper engine, and a small value-or-error holder
// returned by its fallible operations.

#include <optional>
#include <string>
#include <utility>

namespace parlen::whisper {

enum class ErrorCode {
    InvalidModel,   // the model file is missing, unreadable, malformed or truncated
    UnsupportedForm, // a well-formed model stored in a form the engine does not read (`form`: "q4_0" …)
    InvalidAudio,   // the audio file cannot be opened or decoded
    InvalidOptions, // the decoding options cannot be honoured (unknown language, bad numbers)
    Cancelled,      // the caller's cancellation flag was raised
    Internal,       // the engine reached a state it cannot continue from
};

struct Error {
    ErrorCode code = ErrorCode::Internal;
    std::string message;
    std::string form; // for UnsupportedForm
};

// Either a value or an `Error`.
template<typename T>
class Expected {
public:
    Expected(T value) : m_value(std::move(value)) { }
    Expected(Error error) : m_error(std::move(error)) { }

    bool hasValue() const { return m_value.has_value(); }
    explicit operator bool() const { return hasValue(); }

    T& value() & { return *m_value; }
    const T& value() const& { return *m_value; }
    T&& value() && { return std::move(*m_value); }
    T* operator->() { return &*m_value; }
    const T* operator->() const { return &*m_value; }

    // Meaningful only when there is no value.
    const Error& error() const { return m_error; }

private:
    std::optional<T> m_value;
    Error m_error;
};

} // namespace parlen::whisper
