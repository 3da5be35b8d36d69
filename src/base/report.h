// Error reports and results: a failure travels up as a value carrying a chain of
// messages (outermost first) and the source location where it was first created.
// Only the entry point prints a whole report; elsewhere its outermost message is shown.
#pragma once

#include <cassert>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/backtrace.h"

struct Report {
    std::vector<std::string> chain;  // outermost context first, root cause last
    std::source_location location;
    Backtrace backtrace;  // empty unless the environment asks for backtraces

    explicit Report(std::string message,
                    std::source_location location = std::source_location::current());

    // Puts a new outermost message in front; the location stays.
    Report& context(std::string message) &;
    Report&& context(std::string message) &&;
    // Appends a cause below the current chain (an error of a lower layer).
    Report& cause(std::string message) &;
    Report&& cause(std::string message) &&;

    const std::string& outermost() const { return chain.front(); }
};

// Renders a report as the entry point prints it after "Error: " (colours always on).
std::string render_report(const Report& report);

// Prints a failure as the process ends with it: "Error: " and the rendering on stderr,
// on a line of its own after a progress update. A report that cannot be written is
// dropped.
void print_error_report(const Report& report);

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::move(value)) {}
    Result(Report error) : state_(std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Report& error() & { return std::get<1>(state_); }
    const Report& error() const& { return std::get<1>(state_); }
    Report&& error() && { return std::get<1>(std::move(state_)); }

    // Adds an outermost message when this holds an error.
    Result&& context(std::string message) && {
        if (!ok()) error().context(std::move(message));
        return std::move(*this);
    }

  private:
    std::variant<T, Report> state_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Report error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    Report& error() & { return *error_; }
    const Report& error() const& { return *error_; }
    Report&& error() && { return *std::move(error_); }

    Result&& context(std::string message) && {
        if (error_) error_->context(std::move(message));
        return std::move(*this);
    }

  private:
    std::optional<Report> error_;
};

using Status = Result<void>;

// The system's error for an errno value, as reports and crash messages show it.
std::string system_error_text(int errnum);
