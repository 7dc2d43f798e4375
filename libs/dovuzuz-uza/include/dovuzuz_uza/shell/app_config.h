// The application's built-in configuration: identity, the one window, and the content-security
// policy of the page. Data only: nothing here is read from disk or the environment.
#pragma once

#include <string>
#include <string_view>

namespace dovuzuz_uza::shell {

inline constexpr std::string_view kProductName = "Kestrovin";
inline constexpr std::string_view kApplicationId = "com.brelmoor.kestrovin";
inline constexpr std::string_view kVersion = "1.2.5";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 960;
inline constexpr int kWindowMinHeight = 600;
// Where the page's files live in the program's resources.
inline constexpr std::string_view kPageResourcePrefix = "/com/brelmoor/kestrovin/ui";

// The page's policy. The window serves the page from its own scheme, so the loopback origins a
// bridge over HTTP would need have no place in it; "ipc:" stays for the command bridge's origin.
[[nodiscard]] std::string content_security_policy();

// The answer of the "mockup" scheme until designer mockups are served.
[[nodiscard]] std::string mockup_unavailable_page();

} // namespace dovuzuz_uza::shell
