// The one logging facade of the system.
//
// A record is a level, a target (the module path of the code that logs, such as
// "zerudur_events::writer::worker"), a lower-case message and key=value fields:
//
//     platform::log::info("zerudur_events::writer::worker", "log opened", {{"path", path}, {"seq", 3}});
//
// Until `install_file_logging` runs, records go to stderr only (no colour, filter "info"). Once
// installed, a background thread writes them to a file rotated by date in the given folder and to
// stderr; the calling thread only formats and queues, and a full queue drops the oldest record
// rather than blocking the caller. `shutdown_logging` writes out what is queued and returns to
// stderr-only output (the filter stays); main calls it before exit.
//
// The facade reads no environment variables: main gets the filter text and the colour decision
// from `logging_options_from_environment` and passes them in. A text filter (the redaction rules,
// owned by the settings layer) can be installed; it sees the message and every text field value
// before any output does (numbers and booleans cannot carry a secret). All functions are safe to call from any thread.
#pragma once

#include "platform/cause.h"

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

// Ordered from least to most verbose: a filter admits a level and everything before it.
enum class Level : std::uint8_t { Error, Warn, Info, Debug };

// "ERROR", "WARN", "INFO", "DEBUG", as written in records.
[[nodiscard]] std::string_view level_name(Level level);

// A field value, formatted when the record is made. Text is quoted in the record when it is empty
// or holds white space, control characters, quotes or backslashes; numbers and booleans never are.
class FieldValue {
public:
    FieldValue(std::string_view text);
    FieldValue(const std::string& text);
    FieldValue(const char* text);
    FieldValue(const std::filesystem::path& path);
    FieldValue(bool value);
    FieldValue(double value);
    template <std::signed_integral T>
    FieldValue(T value)
        : FieldValue(static_cast<long long>(value), Signed {})
    {
    }
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    FieldValue(T value)
        : FieldValue(static_cast<unsigned long long>(value), Unsigned {})
    {
    }

    [[nodiscard]] const std::string& text() const { return m_text; }
    [[nodiscard]] bool is_text() const { return m_is_text; }

private:
    struct Signed {};
    struct Unsigned {};
    FieldValue(long long value, Signed);
    FieldValue(unsigned long long value, Unsigned);

    std::string m_text;
    bool m_is_text = false;
};

struct Field {
    std::string_view key;
    FieldValue value;
};

using Fields = std::initializer_list<Field>;

// "message key=value key2=\"two words\"": the part of a record after level and target.
[[nodiscard]] std::string format_fields(std::string_view message, Fields fields);

// Which records pass: a default level, and per-target levels where the longest target that is a
// prefix of the record's target (on a "::" boundary) wins.
struct Directive {
    std::string target {};
    Level level = Level::Info;
    bool operator==(const Directive&) const = default;
};

struct Filter {
    Level default_level = Level::Info;
    std::vector<Directive> directives {};
    // Directives that could not be read ("nonsense", "x=loud"), for main to report once logging runs.
    std::vector<std::string> rejected {};

    [[nodiscard]] bool allows(Level level, std::string_view target) const;
};

// Comma-separated directives: a bare level sets the default ("warn"), "target=level" sets a target
// ("warn,zerudur_events=debug"). Level names are case-insensitive; empty text means "info".
[[nodiscard]] Filter parse_filter(std::string_view text);

enum class ColorMode : std::uint8_t {
    Auto,  // colour on stderr when it is a terminal
    Never, // the operator set NO_COLOR
};

struct LoggingOptions {
    std::string filter = "info";
    ColorMode color = ColorMode::Auto;
    // The base name; the file on disk carries the date ("kestrovin.log.2025-03-14").
    std::string file_name = "kestrovin.log";
};

// The filter from KESTROVIN_LOG and ColorMode::Never when NO_COLOR is set and not empty. For main.
[[nodiscard]] LoggingOptions logging_options_from_environment();

enum class LogErrorKind : std::uint8_t { CreateFolder, OpenFile };

[[nodiscard]] std::string_view display_text(LogErrorKind kind);

struct LogError {
    LogErrorKind kind = LogErrorKind::OpenFile;
    std::string detail {};
    Cause cause {};

    [[nodiscard]] std::string to_string() const;
};

// Creates `folder` (private to the user) when missing and starts writing records there and to
// stderr. A second call replaces the first installation.
[[nodiscard]] std::expected<void, LogError> install_file_logging(
    const std::filesystem::path& folder, const LoggingOptions& options = {});

// Writes out every queued record, stops the writer thread and returns to stderr-only logging.
void shutdown_logging();

// Replaces the text filter applied to messages and field values; an empty function removes it.
using TextFilter = std::function<std::string(std::string_view)>;
void set_text_filter(TextFilter filter);

// True when a record of this level and target would be written, to skip costly field building.
[[nodiscard]] bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view target, std::string_view message, Fields fields = {})
{
    write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {})
{
    write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {})
{
    write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {})
{
    write(Level::Debug, target, message, fields);
}

} // namespace platform::log
