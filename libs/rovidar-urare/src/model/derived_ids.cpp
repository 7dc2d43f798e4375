#include "rovidar_urare/model/derived_ids.h"

#include <string>

namespace rovidar_urare::model {

std::string_view cloud_id_origin()
{
    // The build setting is the site's root URL ("https://host/"); ids are derived over the origin.
    static constexpr std::string_view kSite = KESTROVIN_SITE_URL;
    return kSite.ends_with('/') ? kSite.substr(0, kSite.size() - 1) : kSite;
}

platform::Uuid operation_event_id(const platform::Uuid& operation_id, std::uint32_t step)
{
    std::string name(cloud_id_origin());
    name += "/cloud/operation-event/v1/";
    name += operation_id.to_string();
    name += "/step/";
    name += std::to_string(step);
    return platform::uuid_v5(platform::kUuidNamespaceUrl, name);
}

} // namespace rovidar_urare::model
