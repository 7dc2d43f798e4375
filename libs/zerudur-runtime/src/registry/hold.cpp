#include "zerudur_runtime/registry/hold.h"

namespace zerudur_runtime::registry {

bool HoldKind::operator==(const HoldKind& other) const
{
    if (kind != other.kind)
        return false;
    if (kind == Kind::Budget)
        return cap == other.cap;
    if (kind == Kind::Maintenance)
        return operation == other.operation;
    return true;
}

std::string_view hold_description(const HoldKind& hold)
{
    switch (hold.kind) {
    case HoldKind::Kind::OperatorPause:
        return "paused by you";
    case HoldKind::Kind::Archived:
        return "archived";
    case HoldKind::Kind::Budget:
        switch (hold.cap) {
        case BudgetCap::Project:
            return "paused at the project budget cap";
        case BudgetCap::Global:
            return "paused at the global budget cap";
        case BudgetCap::Box:
            return "paused at this box's spend cap";
        }
        break;
    case HoldKind::Kind::OutOfCredits:
        return "paused because the model provider account is out of credits";
    case HoldKind::Kind::Maintenance:
        return hold.operation == MaintenanceOperation::BoxExport ? "paused while exporting box data"
                                                                 : "paused while applying a box update";
    }
    return {};
}

std::string_view hold_hint(const HoldKind& hold)
{
    switch (hold.kind) {
    case HoldKind::Kind::OperatorPause:
        return "resume it";
    case HoldKind::Kind::Archived:
        return "unarchive it";
    case HoldKind::Kind::Budget:
        switch (hold.cap) {
        case BudgetCap::Project:
            return "raise the project cap";
        case BudgetCap::Global:
            return "raise the global cap";
        case BudgetCap::Box:
            return "raise this box's spend cap";
        }
        break;
    case HoldKind::Kind::OutOfCredits:
        return "top the account up";
    case HoldKind::Kind::Maintenance:
        return "it clears on its own when the operation finishes";
    }
    return {};
}

std::string hold_refusal(std::string_view subject, const HoldKind& hold, std::string_view closing)
{
    std::string text(subject);
    text += " is ";
    text += hold_description(hold);
    text += "; ";
    text += hold_hint(hold);
    text += closing;
    return text;
}

} // namespace zerudur_runtime::registry
