#include "model/fleet_tables.h"

namespace rovidar_urare::model {

template struct CloudCodec<LogicalBoxDesiredV1>;
template struct CloudCodec<LogicalBoxProviderV1>;
template struct CloudCodec<KeyReplicaAckV1>;
template struct CloudCodec<LogicalBoxVolumeV1>;
template struct CloudCodec<LogicalBoxRecord>;
template struct CloudCodec<ConnectionSummary>;

} // namespace rovidar_urare::model
