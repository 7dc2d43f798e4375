#include "platform/log.h"
#include "platform/log_file_name.h"

#include "platform/ascii.h"
#include "platform/guarded.h"
#include "platform/utf8.h"

#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>

namespace platform::log {

std::string dated_log_file_name(std::string_view base_name, int year, unsigned month, unsigned day)
{
    return fmt::format("{}.{:04}-{:02}-{:02}", base_name, year, month, day);
}

namespace {

// spdlog's own daily name puts the date between the stem and the extension ("kestrovin_<date>.log"),
// which the retention sweep would not recognise; every day's file keeps the whole base name instead.
struct DatedFileName {
    static spdlog::filename_t calc_filename(const spdlog::filename_t& base, const std::tm& now)
    {
        const std::filesystem::path path(base);
        return (path.parent_path()
                / dated_log_file_name(path.filename().string(), now.tm_year + 1900, static_cast<unsigned>(now.tm_mon + 1),
                                      static_cast<unsigned>(now.tm_mday)))
            .string();
    }
};

constexpr std::string_view kTarget = "platform::log";
// Records waiting for the writer thread; past this the oldest are dropped so callers never block.
constexpr std::size_t kQueuedRecords = 8192;
constexpr std::string_view kFilterVariable = "KESTROVIN_LOG";

struct LevelInfo {
    Level level;
    std::string_view name;
    std::string_view filter_name;
    spdlog::level::level_enum spdlog_level;
};

constexpr std::array<LevelInfo, 4> kLevels = {{
    {Level::Error, "ERROR", "error", spdlog::level::err},
    {Level::Warn, "WARN", "warn", spdlog::level::warn},
    {Level::Info, "INFO", "info", spdlog::level::info},
    {Level::Debug, "DEBUG", "debug", spdlog::level::debug},
}};

const LevelInfo& info_of(Level level)
{
    return kLevels[static_cast<std::size_t>(level)];
}

// Writes our level names rather than spdlog's ("WARN", not "warning").
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& message, const std::tm&, spdlog::memory_buf_t& dest) override
    {
        std::string_view name = "INFO";
        for (const auto& entry : kLevels) {
            if (entry.spdlog_level == message.level)
                name = entry.name;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

constexpr std::string_view kPattern = "%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %v";

// The logger holds its thread pool only weakly, so the pool is kept here beside it. Members are
// destroyed in reverse order: the logger goes first, then the pool, whose destructor writes out what
// is queued and joins the writer thread. Whoever drops the last reference (normally
// shutdown_logging, or a thread still inside `write` at that moment) does that wait.
struct Installed {
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<spdlog::logger> logger;
};

struct State {
    Filter filter;
    std::shared_ptr<Installed> installed;
    std::shared_ptr<const TextFilter> text_filter;
};

// Constant-initialised, so records logged by other static initialisers find it ready.
constinit Guarded<State> g_state;

bool needs_quotes(std::string_view text)
{
    if (text.empty())
        return true;
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f || c == '"' || c == '\\';
    });
}

// Quoted values escape line breaks and other control characters, so one record stays one line.
void append_value(std::string& out, const FieldValue& value)
{
    const std::string& text = value.text();
    if (!value.is_text() || !needs_quotes(text)) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
            else
                out += c;
        }
    }
    out += '"';
}

template <typename FieldRange>
std::string render(std::string_view message, const FieldRange& fields)
{
    std::string out(message);
    for (const Field& field : fields) {
        out += ' ';
        out += field.key;
        out += '=';
        append_value(out, field.value);
    }
    return out;
}

// The pieces of a filter text are trimmed of spaces, tabs and line ends, and of nothing else.
std::string_view trim(std::string_view text)
{
    return trim_ascii(text, " \t\r\n");
}

std::optional<Level> parse_level(std::string_view text)
{
    for (const auto& entry : kLevels) {
        if (ascii_equals_ignoring_case(text, entry.filter_name))
            return entry.level;
    }
    return std::nullopt;
}

bool target_matches(std::string_view target, std::string_view prefix)
{
    if (!target.starts_with(prefix))
        return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::string utc_timestamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts {};
    ::gmtime_r(&seconds, &parts);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900, parts.tm_mon + 1,
        parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
}

std::expected<std::shared_ptr<Installed>, LogError> build_logger(
    const std::filesystem::path& folder, const LoggingOptions& options)
{
    std::error_code error;
    if (std::filesystem::create_directories(folder, error))
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    if (error)
        return std::unexpected(LogError {LogErrorKind::CreateFolder, fmt::format("{}: {}", folder.string(), error.message()), nullptr});

    spdlog::file_event_handlers handlers;
    // Records may carry paths and names of the operator's work: the file is private to the user.
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) { ::fchmod(::fileno(file), 0600); };

    std::vector<spdlog::sink_ptr> sinks;
    try {
        sinks.push_back(std::make_shared<spdlog::sinks::daily_file_sink<std::mutex, DatedFileName>>(
            (folder / options.file_name).string(), 0, 0, false, 0, handlers));
    } catch (const spdlog::spdlog_ex& failure) {
        return std::unexpected(LogError {LogErrorKind::OpenFile, failure.what(), nullptr});
    }
    // The colour decision is ours, not spdlog's, which would also consult TERM.
    if (options.color == ColorMode::Auto && ::isatty(STDERR_FILENO) == 1)
        sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::always));
    else
        sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());

    auto installed = std::make_shared<Installed>();
    installed->pool = std::make_shared<spdlog::details::thread_pool>(
        kQueuedRecords, 1, [] { ::pthread_setname_np(::pthread_self(), "log-writer"); });
    installed->logger = std::make_shared<spdlog::async_logger>(
        "kestrovin", sinks.begin(), sinks.end(), installed->pool, spdlog::async_overflow_policy::overrun_oldest);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').set_pattern(std::string(kPattern));
    installed->logger->set_formatter(std::move(formatter));
    installed->logger->set_level(spdlog::level::debug);
    // Flushing happens on the writer thread, so every record reaches the file without slowing the
    // caller, and a crash loses at most what was still queued.
    installed->logger->flush_on(spdlog::level::debug);
    return installed;
}

// Never resets the members in place: another thread may be logging through its own reference.
void stop(std::shared_ptr<Installed> installed)
{
    if (installed)
        installed->logger->flush();
}

} // namespace

std::string_view level_name(Level level)
{
    return info_of(level).name;
}

FieldValue::FieldValue(std::string_view text)
    : m_text(text)
    , m_is_text(true)
{
}

FieldValue::FieldValue(const std::string& text)
    : m_text(text)
    , m_is_text(true)
{
}

FieldValue::FieldValue(const char* text)
    : m_text(text == nullptr ? "" : text)
    , m_is_text(true)
{
}

FieldValue::FieldValue(const std::filesystem::path& path)
    : m_text(path.string())
    , m_is_text(true)
{
}

FieldValue::FieldValue(bool value)
    : m_text(value ? "true" : "false")
{
}

FieldValue::FieldValue(double value)
    : m_text(fmt::format("{}", value))
{
}

FieldValue::FieldValue(long long value, Signed)
    : m_text(fmt::format("{}", value))
{
}

FieldValue::FieldValue(unsigned long long value, Unsigned)
    : m_text(fmt::format("{}", value))
{
}

std::string format_fields(std::string_view message, Fields fields)
{
    return render(message, fields);
}

bool Filter::allows(Level level, std::string_view target) const
{
    Level limit = default_level;
    std::size_t best = 0;
    bool matched = false;
    for (const auto& directive : directives) {
        if (target_matches(target, directive.target) && (!matched || directive.target.size() >= best)) {
            limit = directive.level;
            best = directive.target.size();
            matched = true;
        }
    }
    return level <= limit;
}

Filter parse_filter(std::string_view text)
{
    Filter filter;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        const std::string_view piece = trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (!piece.empty()) {
            const auto equals = piece.find('=');
            if (equals == std::string_view::npos) {
                if (auto level = parse_level(piece))
                    filter.default_level = *level;
                else
                    filter.rejected.emplace_back(piece);
            } else {
                const std::string_view target = trim(piece.substr(0, equals));
                const auto level = parse_level(trim(piece.substr(equals + 1)));
                if (!target.empty() && level)
                    filter.directives.push_back(Directive {std::string(target), *level});
                else
                    filter.rejected.emplace_back(piece);
            }
        }
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return filter;
}

LoggingOptions logging_options_from_environment()
{
    LoggingOptions options;
    if (const char* filter = std::getenv(std::string(kFilterVariable).c_str()); filter != nullptr)
        options.filter = filter;
    if (const char* no_color = std::getenv("NO_COLOR"); no_color != nullptr && *no_color != '\0')
        options.color = ColorMode::Never;
    return options;
}

std::string_view display_text(LogErrorKind kind)
{
    switch (kind) {
    case LogErrorKind::CreateFolder:
        return "could not create the log folder";
    case LogErrorKind::OpenFile:
        return "could not open the log file";
    }
    return "logging error";
}

std::string LogError::to_string() const
{
    if (detail.empty())
        return std::string(display_text(kind));
    return fmt::format("{}: {}", display_text(kind), detail);
}

std::expected<void, LogError> install_file_logging(const std::filesystem::path& folder, const LoggingOptions& options)
{
    auto installed = build_logger(folder, options);
    if (!installed)
        return std::unexpected(std::move(installed).error());
    Filter filter = parse_filter(options.filter);
    const std::vector<std::string> rejected = filter.rejected;
    auto previous = g_state.with_lock([&](State& state) {
        state.filter = std::move(filter);
        return std::exchange(state.installed, std::move(*installed));
    });
    stop(std::move(previous));
    for (const auto& directive : rejected)
        warn(kTarget, "ignoring a log filter directive that could not be read", {{"directive", directive}});
    return {};
}

void shutdown_logging()
{
    stop(g_state.with_lock([](State& state) { return std::exchange(state.installed, nullptr); }));
}

void set_text_filter(TextFilter filter)
{
    auto shared = filter ? std::make_shared<const TextFilter>(std::move(filter)) : nullptr;
    g_state.with_lock([&](State& state) { state.text_filter = std::move(shared); });
}

bool enabled(Level level, std::string_view target)
{
    return g_state.with_lock([&](const State& state) { return state.filter.allows(level, target); });
}

void write(Level level, std::string_view target, std::string_view message, Fields fields)
{
    struct Snapshot {
        bool allowed = false;
        std::shared_ptr<Installed> installed;
        std::shared_ptr<const TextFilter> text_filter;
    };
    Snapshot snapshot = g_state.with_lock([&](const State& state) {
        return Snapshot {state.filter.allows(level, target), state.installed, state.text_filter};
    });
    if (!snapshot.allowed)
        return;

    std::string body;
    if (snapshot.text_filter) {
        const TextFilter& redact = *snapshot.text_filter;
        std::vector<Field> filtered;
        filtered.reserve(fields.size());
        for (const auto& field : fields)
            filtered.push_back(Field {field.key, field.value.is_text() ? FieldValue(redact(field.value.text())) : field.value});
        body = render(redact(message), filtered);
    } else {
        body = render(message, fields);
    }

    if (snapshot.installed) {
        snapshot.installed->logger->log(info_of(level).spdlog_level, fmt::format("{}: {}", target, body));
        return;
    }
    const std::string line = fmt::format("{} {} {}: {}\n", utc_timestamp(), level_name(level), target, body);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace platform::log
