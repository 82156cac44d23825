#pragma once
// The result of an operation that can fail: its value (nothing for
// `Outcome<void>`), or the failure's user-readable description. Dropping one
// unread is a warning: a failure must be handled or passed on.

#include <QString>

#include <optional>
#include <utility>

namespace parlen {

template <typename T = void>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : m_value(std::move(value)) { }
    static Outcome failure(QString description)
    {
        Outcome outcome;
        outcome.m_error = std::move(description);
        return outcome;
    }

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    // Only when ok().
    const T& value() const& { return *m_value; }
    T&& value() && { return std::move(*m_value); }
    // The description of the failure; empty on success.
    const QString& error() const { return m_error; }

private:
    Outcome() = default;
    std::optional<T> m_value;
    QString m_error;
};

template <>
class [[nodiscard]] Outcome<void> {
public:
    static Outcome success() { return Outcome(true, {}); }
    static Outcome failure(QString description) { return Outcome(false, std::move(description)); }

    bool ok() const { return m_ok; }
    explicit operator bool() const { return ok(); }
    const QString& error() const { return m_error; }

private:
    Outcome(bool ok, QString error) : m_ok(ok), m_error(std::move(error)) { }
    bool m_ok;
    QString m_error;
};

} // namespace parlen
