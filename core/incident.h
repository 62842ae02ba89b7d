// The incident of a message that ended rejected, discarded or repacked, as
// KoraD receives it: the daemon's identity, the connection facts carried by
// the rule set's variables, the envelope, the Message-ID, the action and the
// reason derived from what the applied rules matched (threats first, then
// URL categories, then a spam score, else other).
#pragma once

#include "incident.pb.h"

namespace qd::rules {
class processing_task_data_t;
}

namespace qd {

// Fills `incident` (expected empty) for a task that finished without error.
void make_net_incident(qz::NetIncident& incident, const rules::processing_task_data_t& task,
                       qz::MailIncident::Action action);

} // namespace qd
