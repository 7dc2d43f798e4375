#include "vudivir_iduz/state/pairing_owner_slot.h"

#include <nlohmann/json.hpp>

namespace vudivir_iduz::state {

std::string_view relay_ipc_code_name(RelayIpcCode code)
{
    switch (code) {
    case RelayIpcCode::NotConfigured:
        return "not_configured";
    case RelayIpcCode::PairingBusy:
        return "pairing_busy";
    }
    return "not_configured";
}

RelayCommandError RelayCommandError::not_configured()
{
    return RelayCommandError {.code = RelayIpcCode::NotConfigured, .message = "the relay client isn't running"};
}

RelayCommandError RelayCommandError::pairing_busy()
{
    return RelayCommandError {.code = RelayIpcCode::PairingBusy, .message = "Another device-pairing flow is already in progress."};
}

std::string RelayCommandError::to_json_text() const
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["code"] = std::string(relay_ipc_code_name(code));
    object["message"] = message;
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace vudivir_iduz::state
