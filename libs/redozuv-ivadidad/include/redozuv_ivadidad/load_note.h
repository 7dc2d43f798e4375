// One entry that loading the settings dropped, kept so start-up can tell the operator what went.
#pragma once

#include <string>

namespace redozuv_ivadidad {

struct LoadNote {
    std::string subject {}; // what was dropped: a label, a name or the entry's JSON text
    std::string message {}; // why
    bool operator==(const LoadNote&) const = default;
};

} // namespace redozuv_ivadidad
