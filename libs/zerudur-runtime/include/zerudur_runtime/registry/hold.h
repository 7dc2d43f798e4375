// What can fence a scope off, and the words every refusal on a pause or hold is built from.
//
// Each hold kind has a description (its display text) and a hint that tells the operator what to do.
// A refusal joins its subject, " is ", the description, "; ", the hint and the refusing operation's
// closing words: "project <id> is paused by you; resume it before routing work".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zerudur_runtime::registry {

enum class BudgetCap : std::uint8_t { Project, Global, Box };
enum class MaintenanceOperation : std::uint8_t { BoxExport, BoxUpdate };

struct HoldKind {
    enum class Kind : std::uint8_t { OperatorPause, Archived, Budget, OutOfCredits, Maintenance };
    Kind kind = Kind::OperatorPause;
    BudgetCap cap = BudgetCap::Project;                               // Budget only
    MaintenanceOperation operation = MaintenanceOperation::BoxExport; // Maintenance only

    [[nodiscard]] static HoldKind operator_pause() { return {Kind::OperatorPause}; }
    [[nodiscard]] static HoldKind archived() { return {Kind::Archived}; }
    [[nodiscard]] static HoldKind budget(BudgetCap cap) { return {Kind::Budget, cap}; }
    [[nodiscard]] static HoldKind out_of_credits() { return {Kind::OutOfCredits}; }
    [[nodiscard]] static HoldKind maintenance(MaintenanceOperation operation)
    {
        return {Kind::Maintenance, BudgetCap::Project, operation};
    }

    [[nodiscard]] bool is_operator_pause() const { return kind == Kind::OperatorPause; }
    bool operator==(const HoldKind& other) const;
};

// "paused by you", "archived", "paused at the project budget cap", …
[[nodiscard]] std::string_view hold_description(const HoldKind& hold);
// "resume it", "unarchive it", "raise the project cap", …
[[nodiscard]] std::string_view hold_hint(const HoldKind& hold);
// subject + " is " + description + "; " + hint + closing.
[[nodiscard]] std::string hold_refusal(std::string_view subject, const HoldKind& hold, std::string_view closing);

} // namespace zerudur_runtime::registry
