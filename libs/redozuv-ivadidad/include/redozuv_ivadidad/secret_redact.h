// Redaction of credential-shaped text: API keys, bearer tokens, authorization headers and
// key = value assignments of passwords, secrets and tokens.
//
// Every text that comes back from an outside service passes through here before it is logged,
// stored in an event log or shown to the operator. The words around a credential stay, so the text
// still says what went wrong. The rules are compiled once per process and shared by all threads;
// calling from any thread is safe.
#pragma once

#include <string>
#include <string_view>

namespace redozuv_ivadidad::secret_redact {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// The text with every credential-shaped value replaced by "[REDACTED]".
[[nodiscard]] std::string redact_secrets(std::string_view text);

// Makes the logging facade pass every message and field value through `redact_secrets`; start-up
// calls it once, before the first record that could carry provider text.
void install_log_redaction();

} // namespace redozuv_ivadidad::secret_redact
